// engine.cc: the client engine: lifecycle, networks and paths, adapter I/O
// and the status record.
//
// Outbound: adapter -> readTUN (reused batch buffers, IPv4 only) ->
//           Session::SendIP -> clientPath::Send -> path socket; with the send
//           queue, bulk packets that must wait leave from the pacer's thread:
//           Session::ReleaseDue -> clientPath::SendBatch (one sendmmsg).
// Inbound:  path socket -> readPath (reused buffers for a batch of up to 32
//           datagrams per path; checks the sender) -> type 2: hsReply
//           (connect) | type 3: header, session number -> Session::Receive ->
//           reorder -> deliver (copies into writeQ, under the session lock) ->
//           tunWriter (batches of up to 64) -> adapter.
// Lifecycle: Run -> resolve -> refreshNetworks + watcher -> loop { connect ->
//           waitSessionDead (silence, a close from the server, or a failed
//           adapter read) } -> shutdown (reverse order of set-up).
// Sessions send through pathSlot, one per path number, which forwards to
// the open path that holds the number now.
#include "client/engine.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "core/log.h"

namespace kestrune::client {

using namespace engine_limits;

namespace {

const SteadyClock kSteadyClock;

// Waits for d on clock or until stop; true when the whole time passed.
bool sleepFor(const Clock& clock, std::stop_token stop, Duration d) {
  return clock.SleepUntil(std::move(stop), clock.Now() + d);
}

// A decimal integer as a number, with an optional sign; anything else is 0.
int portNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

// A port list entry as a UDP port; entries outside 1..65535 give 0, which no
// send reaches.
std::uint16_t udpPort(int port) {
  return port >= 1 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

std::string portsText(const std::vector<int>& ports) {
  std::string s = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) s += ' ';
    s += std::to_string(ports[i]);
  }
  return s + "]";
}

std::string hex8(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// "2s" for whole seconds, "40ms" otherwise.
std::string durationText(Duration d) {
  using namespace std::chrono;
  if (d % seconds(1) == Duration::zero())
    return std::to_string(duration_cast<seconds>(d).count()) + "s";
  return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
}

}  // namespace

// ---- Small records -------------------------------------------------------------

json::Ordered ToJson(const Status& s) {
  json::Ordered o = json::Ordered::object();
  o["state"] = s.State;
  if (!s.Error.empty()) o["error"] = s.Error;
  o["server"] = s.Server;
  if (!s.Address.empty()) o["address"] = s.Address;
  o["mode"] = s.Mode;
  o["uptimeSec"] = s.UptimeSec;
  if (s.Networks.empty()) {
    o["networks"] = nullptr;
  } else {
    json::Ordered nets = json::Ordered::array();
    for (const Network& n : s.Networks) nets.push_back(ToJson(n));
    o["networks"] = std::move(nets);
  }
  if (s.Session) o["session"] = core::ToJson(*s.Session);
  return o;
}

ServerPorts splitEndpoint(std::string_view endpoint, std::span<const int> extraPorts) {
  // host:port or [host]:port; anything else is all host.
  std::string_view host = endpoint;
  std::string_view port = kDefaultPort;
  if (endpoint.starts_with('[')) {
    const std::size_t close = endpoint.find(']');
    if (close != std::string_view::npos && close + 1 < endpoint.size() &&
        endpoint[close + 1] == ':') {
      host = endpoint.substr(1, close - 1);
      port = endpoint.substr(close + 2);
    }
  } else if (const std::size_t colon = endpoint.rfind(':'); colon != std::string_view::npos) {
    const std::string_view h = endpoint.substr(0, colon);
    if (h.find_first_of(":[]") == std::string_view::npos) {
      host = h;
      port = endpoint.substr(colon + 1);
    }
  }
  ServerPorts out{std::string(host), {portNumber(port)}};
  out.ports.insert(out.ports.end(), extraPorts.begin(), extraPorts.end());
  return out;
}

Result<> checkWelcome(const core::WelcomePayload& w) {
  if (!w.Address.empty()) {
    auto prefix = ParsePrefix4(w.Address);
    if (!prefix) return std::unexpected(prefix.error());
    const IPv4 a = prefix->addr;
    if (prefix->bits == 0 || a.IsUnspecified() || a.IsLoopback() || a.IsMulticast() ||
        a.IsBroadcast())
      return Fail("tunnel address " + Quote(w.Address) + " is not a host address");
  }
  if (w.MTU >= 1 && (w.MTU < platform_limits::kMinTunMTU || w.MTU > platform_limits::kMaxTunMTU))
    return Fail("MTU " + std::to_string(w.MTU) + " is outside " +
                std::to_string(platform_limits::kMinTunMTU) + " to " +
                std::to_string(platform_limits::kMaxTunMTU));
  return {};
}

// ---- writeQ --------------------------------------------------------------------

PacketQueue::PacketQueue(std::size_t capacity, const Clock& clock)
    : clock_(clock), ring_(capacity) {}

bool PacketQueue::Offer(core::ByteView packet) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || count_ == ring_.size()) return false;
    std::vector<std::uint8_t>& b = ring_[(head_ + count_) % ring_.size()];
    // resize to the headroom, then append: no zero-filling, no allocation
    // once the buffer has held a packet this large.
    b.resize(platform_limits::kTunHeadroom);
    b.insert(b.end(), packet.begin(), packet.end());
    wasEmpty = count_++ == 0;
  }
  if (wasEmpty) ready_.notify_one();
  return true;
}

std::size_t PacketQueue::Take(std::span<std::vector<std::uint8_t>> out, std::stop_token stop) {
  std::unique_lock lock(mu_);
  clock_.WaitUntil(ready_, lock, stop, kNever, [this] { return count_ > 0 || closed_; });
  if (closed_ || stop.stop_requested()) return 0;
  const std::size_t n = std::min(count_, out.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::uint8_t>& slot = ring_[head_];
    if (out[i].capacity() > kRetainedBufferBytes) out[i] = {};
    slot.swap(out[i]);
    head_ = (head_ + 1) % ring_.size();
  }
  count_ -= n;
  return n;
}

void PacketQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::size_t PacketQueue::Size() {
  std::lock_guard lock(mu_);
  return count_;
}

// ---- Paths ---------------------------------------------------------------------

// One open path: the session's transport on one network.
class clientPath final : public core::Transport {
 public:
  clientPath(std::uint8_t number, Network network, std::unique_ptr<UdpSocket> socket, Endpoint to)
      : id(number), net(std::move(network)), remote(to), conn_(std::move(socket)) {}

  Result<> Send(core::ByteView datagram) override {
    if (closed.load(std::memory_order_acquire)) return std::unexpected(ClosedError());
    return conn_->SendTo(datagram, remote);
  }
  Result<> SendBatch(std::span<const core::ByteView> datagrams) override {
    if (closed.load(std::memory_order_acquire)) return std::unexpected(ClosedError());
    return conn_->SendBatchTo(datagrams, remote);
  }

  // Marks the path closed, then closes the socket: its reader ends quietly.
  void close() {
    closed.store(true, std::memory_order_release);
    conn_->Close();
  }

  UdpSocket& conn() { return *conn_; }

  const std::uint8_t id;
  const Network net;
  const Endpoint remote;
  std::atomic<bool> closed{false};  // set before the socket is closed; never cleared
  std::jthread reader;              // readPath; joined by whoever closed the path

 private:
  const std::unique_ptr<UdpSocket> conn_;
};

// The transport that sessions hold for one path number. Send forwards to the
// open path that has the number now; detach takes that path away and waits
// until no send is inside it, after which it may be freed. Counting the sends
// in flight keeps the per-packet cost at two atomic operations.
class pathSlot final : public core::Transport {
 public:
  Result<> Send(core::ByteView datagram) override {
    return through([&](clientPath& p) { return p.Send(datagram); });
  }
  Result<> SendBatch(std::span<const core::ByteView> datagrams) override {
    return through([&](clientPath& p) { return p.SendBatch(datagrams); });
  }

  void attach(clientPath* p) { path_.store(p); }

  // Sequentially consistent, with detach: either this load sees the path
  // taken away, or detach sees this send in flight and waits for it.
  template <class Fn>
  Result<> through(Fn send) {
    sending_.fetch_add(1);
    Result<> r;
    if (clientPath* p = path_.load(); p != nullptr)
      r = send(*p);
    else
      r = std::unexpected(ClosedError());
    sending_.fetch_sub(1);
    return r;
  }

  // Sends in flight finish quickly: the path's socket is closed by now.
  void detach() {
    path_.store(nullptr);
    while (sending_.load() != 0) std::this_thread::yield();
  }

 private:
  std::atomic<clientPath*> path_{nullptr};
  std::atomic<int> sending_{0};  // Send calls running now
};

// A task's view of the current session: reloads only when it was replaced, so
// the per-packet cost is one atomic load.
class sessionView {
 public:
  explicit sessionView(const Client& c) : c_(c) {}
  core::Session* get() {
    const std::uint64_t gen = c_.sessionGen_.load(std::memory_order_acquire);
    if (gen != gen_) {
      s_ = c_.currentSession();
      gen_ = gen;
    }
    return s_.get();
  }

 private:
  const Client& c_;
  std::uint64_t gen_ = 0;
  std::shared_ptr<core::Session> s_;
};

struct Client::taskScope {
  explicit taskScope(std::atomic<int>& n) : n_(n) { n_.fetch_add(1); }
  ~taskScope() { n_.fetch_sub(1); }
  taskScope(const taskScope&) = delete;
  taskScope& operator=(const taskScope&) = delete;
  std::atomic<int>& n_;
};

// ---- Client record -------------------------------------------------------------

Client::Client(Platform& sys, core::Mode mode, core::ClientConfig cfg, ClientOptions opts)
    : cfg_(std::move(cfg)),
      sys_(sys),
      clock_(opts.clock != nullptr ? *opts.clock : kSteadyClock),
      timings_(opts.timings),
      lookup_(opts.lookup ? std::move(opts.lookup) : LookupFn(systemLookupIPv4)),
      interfaceAddrs_(opts.interfaceAddrs
                          ? std::move(opts.interfaceAddrs)
                          : std::function<std::vector<IPv4>()>(systemInterfaceAddrs)),
      device_(opts.device ? std::move(*opts.device) : systemHostName()),
      started_(clock_.Now()),
      slots_(std::make_unique<pathSlot[]>(kPathNumbers + 1)),
      mode_(mode) {
  for (int n = 1; n <= kPathNumbers; ++n) freeIDs_.push_back(static_cast<std::uint8_t>(n));
}

Client::~Client() {
  std::jthread refresher;
  {
    std::lock_guard lock(tasksMu_);
    tasksStopped_ = true;
    refresher = std::move(refresher_);
  }
}

std::unique_ptr<Client> NewClient(Platform& sys, core::Mode mode, core::ClientConfig cfg,
                                  ClientOptions opts) {
  return std::make_unique<Client>(sys, mode, std::move(cfg), std::move(opts));
}

std::shared_ptr<core::Session> Client::currentSession() const {
  std::lock_guard lock(sessionMu_);
  return session_;
}

void Client::setState(std::string_view state, std::string_view err) {
  std::lock_guard lock(mu_);
  state_ = state;
  lastErr_ = err;
}

// ---- Lifecycle -----------------------------------------------------------------

Result<> Client::Run(std::stop_token stop) {
  if (ran_.load()) return Fail(std::string(engine_errors::kRanBefore));
  if (auto r = resolve(stop); !r) return r;
  if (ran_.exchange(true)) return Fail(std::string(engine_errors::kRanBefore));
  core::Mode mode;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
  }
  Log("server " + cfg_.Endpoint + " (" + server_.String() + "), ports " + portsText(ports_) +
      ", mode " + std::string(core::String(mode)));

  refreshNetworks();
  watcher_ = std::jthread([this, stop] { watchNetworks(stop); });
  while (!stop.stop_requested()) {
    if (auto r = connect(stop); !r) {
      setState(client_states::kConnecting, r.error().text);
      Log("connect: " + r.error().text);
      sleepFor(clock_, stop, timings_.retryPause);
      continue;
    }
    setState(client_states::kConnected, "");
    const sessionEnd end = waitSessionDead(stop);
    if (end == sessionEnd::stopped) break;
    if (end == sessionEnd::silent) {
      Log("server silent, reconnecting");
      setState(client_states::kReconnecting, engine_errors::kSilent);
    } else if (end == sessionEnd::serverClosed) {
      afterServerClose(stop);
    } else {
      std::string err;
      {
        std::lock_guard lock(mu_);
        err = adapterErr_;
      }
      Log("adapter failed, reconnecting");
      setState(client_states::kReconnecting, "reading the Kestrune adapter: " + err);
    }
  }
  shutdown();
  return {};
}

Result<> Client::resolve(std::stop_token stop) {
  ServerPorts sp = splitEndpoint(cfg_.Endpoint, cfg_.Ports);
  IPv4 addr;
  if (auto literal = ParseIPv4(sp.host)) {
    addr = *literal;
  } else {
    auto found = lookup_(sp.host, timings_.resolveLimit, stop);
    if (!found) return Fail("cannot resolve " + sp.host + ": " + found.error().text);
    if (found->empty())
      return Fail("cannot resolve " + sp.host + ": " + std::string(engine_errors::kNoSuchHost));
    addr = found->front();
  }
  server_ = addr;
  ports_ = std::move(sp.ports);
  resolved_.store(true);
  return {};
}

// Checks the session's silence every liveness period; a close from the
// server and a failed adapter read end the wait at once.
Client::sessionEnd Client::waitSessionDead(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    clock_.WaitUntil(runWake_, lock, stop, clock_.Now() + timings_.livenessPeriod,
                     [this] { return serverClosed_ || !adapterErr_.empty(); });
    if (stop.stop_requested()) return sessionEnd::stopped;
    if (!adapterErr_.empty()) return sessionEnd::adapterFailed;
    if (serverClosed_) return sessionEnd::serverClosed;
    const std::shared_ptr<core::Session> s = currentSession();
    if (!s || clock_.Now() - s->LastRecv() > kSilenceBeforeReconnect) return sessionEnd::silent;
  }
}

// The server closed the session: it restarted, dropped this device, or gave
// the device link to another device that connected with it. The first close
// reconnects at once; a close of a session younger than closeRepeatWindow
// after that waits closeBackoff, doubled for each such close in a row, at
// most closeBackoffCap, so two devices that share a link do not replace each
// other in a tight loop.
void Client::afterServerClose(std::stop_token stop) {
  constexpr int kMaxStreak = 32;  // far past the cap; keeps the count bounded
  if (clock_.Now() - sessionStart_ >= timings_.closeRepeatWindow) closeStreak_ = 0;
  Duration wait = Duration::zero();
  if (closeStreak_ > 0) {
    wait = timings_.closeBackoff;
    for (int i = 1; i < closeStreak_ && wait < timings_.closeBackoffCap; ++i) wait *= 2;
    wait = std::min(wait, timings_.closeBackoffCap);
  }
  closeStreak_ = std::min(closeStreak_ + 1, kMaxStreak);
  setState(client_states::kReconnecting, engine_errors::kServerClosed);
  if (wait == Duration::zero()) {
    Log("server closed the session, reconnecting");
    return;
  }
  Log("server closed the session again, reconnecting in " + durationText(wait));
  sleepFor(clock_, stop, wait);
}

// The OnClose of every session: s received a close from the server.
void Client::serverClosed(const core::Session* s) {
  {
    std::lock_guard lock(mu_);
    if (currentSession().get() != s) return;  // a replaced session: already done with
    serverClosed_ = true;
  }
  runWake_.notify_all();
}

Result<> Client::connect(std::stop_token stop) {
  std::size_t open = 0;
  {
    std::lock_guard lock(mu_);
    open = paths_.size();
  }
  if (open == 0) return Fail(std::string(engine_errors::kNoNetwork));

  const std::string hello =
      core::Encode(core::MakeHello(device_, std::chrono::system_clock::now()));
  auto start = core::NewClientHandshake(
      core::ByteView(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()),
      cfg_.PrivateKey, cfg_.ServerKey);
  if (!start) return std::unexpected(start.error());

  core::Bytes datagram(core::wire::kHandshakeFrameBytes + start->message.size());
  datagram[0] = core::TypeHello;
  std::copy(start->message.begin(), start->message.end(),
            datagram.begin() + core::wire::kHandshakeFrameBytes);
  {
    std::lock_guard lock(mu_);
    {
      std::lock_guard hs(hsMu_);
      hsReply_.clear();
    }
    for (const auto& [id, p] : paths_) {
      datagram[1] = p->id;
      (void)p->Send(datagram);
    }
  }

  auto finished = awaitAnswer(stop, start->handshake);
  if (!finished) return std::unexpected(finished.error());
  auto welcome = core::DecodeWelcome(std::string_view(
      reinterpret_cast<const char*>(finished->payload.data()), finished->payload.size()));
  if (!welcome) return std::unexpected(welcome.error());
  if (!welcome->Error.empty()) return Fail(welcome->Error);
  if (auto r = checkWelcome(*welcome); !r)
    return Wrap("configuring the Kestrune adapter", r.error());
  // Larger packets would arrive cut short and fail to authenticate, silently;
  // a smaller MTU keeps the tunnel working.
  if (welcome->MTU > kMaxTunnelMTU) {
    Log("welcome MTU " + std::to_string(welcome->MTU) + " does not fit the " +
        std::to_string(kPathReadBufferBytes) + "-byte path buffers, using " +
        std::to_string(kMaxTunnelMTU));
    welcome->MTU = kMaxTunnelMTU;
  }

  auto made = core::NewSession(
      welcome->Session, false, [this](core::ByteView packet) { deliver(packet); }, finished->keys,
      clock_);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<core::Session> s = std::move(*made);
  s->OnClose = [this, self = s.get()] { serverClosed(self); };
  // Each path finds its own MTU, up to the tunnel's. A packet that fits none
  // is answered from the tunnel's gateway, as a router on a smaller link
  // would, so the sending program shrinks its packets.
  s->SetTunnelMtu(
      static_cast<std::size_t>(welcome->MTU >= 1 ? welcome->MTU : platform_limits::kDefaultTunMTU));
  if (const auto gw = ParseIPv4(welcome->Gateway)) {
    s->OnTooBig = [this, gw = gw->Uint()](core::ByteView packet, std::size_t mtu) {
      if (const core::Bytes icmp = core::FragNeeded(packet, gw, mtu); !icmp.empty()) deliver(icmp);
    };
  }

  if (const std::shared_ptr<core::Session> old = currentSession()) old->Close();
  if (auto r = configureAdapter(*welcome); !r) return r;

  {
    std::lock_guard lock(mu_);
    welcome_ = *welcome;
    // The mode is set here rather than at creation so that a SetMode racing
    // with this attempt cannot be lost.
    s->SetMode(mode_);
    s->SetSendOptions(sendOpts_);
    s->SetPacer(&pacer_);
    for (const auto& [id, p] : paths_) s->AddPath(p->id, p->net.Name, &slot(p->id));
    {
      std::lock_guard current(sessionMu_);
      session_ = s;
    }
    sessionGen_.fetch_add(1, std::memory_order_release);
    serverClosed_ = false;  // a close of the replaced session is no news any more
  }
  sessionStart_ = clock_.Now();
  tick_.Wake();  // its first pings go out now, not after a quiet wait
  Log("connected: session " + hex8(welcome->Session) + ", address " + welcome->Address + ", " +
      std::to_string(open) + " networks");
  return {};
}

// Waits for the first answer that completes the handshake. Any other
// type-2 datagram (stray, forged, corrupt) is skipped, so that no third party
// can fail the attempt; if the time runs out after such datagrams, the error
// is the last one's.
Result<core::HandshakeResult> Client::awaitAnswer(std::stop_token stop, core::ClientHandshake& hs) {
  const TimePoint deadline = clock_.Now() + timings_.handshakeWait;
  std::optional<Error> skipped;
  for (;;) {
    core::Bytes reply;
    {
      std::unique_lock lock(hsMu_);
      if (!clock_.WaitUntil(hsReady_, lock, stop, deadline, [this] { return !hsReply_.empty(); })) {
        if (stop.stop_requested()) return Fail(std::string(engine_errors::kCanceled));
        if (skipped) return Wrap("handshake", *skipped);
        return Fail(std::string(engine_errors::kNoAnswer));
      }
      reply = std::move(hsReply_.front());
      hsReply_.pop_front();
    }
    auto finished = hs.Finish(reply);  // a reply that fails leaves hs as it was
    if (finished) return finished;
    skipped = finished.error();
    // A steady stream of such datagrams must not hold the attempt past its time.
    if (clock_.Now() >= deadline) return Wrap("handshake", *skipped);
  }
}

// Creates the adapter on the first success, and again after its reader
// failed; configures it when it is new or the welcome brings another address
// or MTU.
Result<> Client::configureAdapter(const core::WelcomePayload& w) {
  bool failed = false;
  {
    std::lock_guard lock(mu_);
    failed = !adapterErr_.empty();
  }
  if (dev_ && failed) dropAdapter();
  if (!dev_) {
    auto dev = sys_.CreateTUN(w.MTU);
    if (!dev) return Wrap("creating the Kestrune adapter", dev.error());
    dev_ = std::move(*dev);
    tunConfigured_ = {};
    TunDevice& d = *dev_;
    tunWriter_ = std::jthread([this, &d](std::stop_token st) { tunWriter(d, st); });
    tunReader_ = std::jthread([this, &d] { readTUN(d); });
  }
  if (w.Address == tunConfigured_.address && w.MTU == tunConfigured_.mtu) return {};
  if (auto r = sys_.ConfigureTUN(*dev_, w); !r)
    return Wrap("configuring the Kestrune adapter", r.error());
  tunConfigured_ = {w.Address, w.MTU};
  return {};
}

// Takes down an adapter whose reader failed. It is kept until then, so that
// the system's traffic does not leave the tunnel while the client reconnects.
void Client::dropAdapter() {
  dev_->Close();
  tunReader_ = {};  // ended with its error
  tunWriter_ = {};  // asks the writer to stop; what waits in writeQ goes to the new adapter
  dev_.reset();
  std::lock_guard lock(mu_);
  adapterErr_.clear();
}

void Client::shutdown() {
  {
    std::lock_guard lock(refreshMu_);
    done_ = true;
  }
  writeQ_.Close();  // the writer ends with done
  std::jthread refresher;
  {
    std::lock_guard lock(tasksMu_);
    tasksStopped_ = true;
    refresher = std::move(refresher_);
  }
  refresher = {};
  watcher_ = {};  // ends with the run's stop; a refresh it started has finished

  if (const std::shared_ptr<core::Session> s = currentSession()) s->Close();
  pacer_.Stop();

  std::vector<clientPath*> open;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, p] : paths_) open.push_back(p.get());
  }
  for (clientPath* p : open) closePath(*p);
  for (clientPath* p : open) p->reader = {};

  for (const auto& [id, net] : routes_) sys_.RemoveServerRoute(net, server_);

  if (dev_) dev_->Close();
  tunReader_ = {};
  tunWriter_ = {};
  sys_.Cleanup();
  Log("disconnected, network settings restored");
}

// ---- Networks and paths --------------------------------------------------------

bool Client::isLocalAddr(IPv4 addr) const {
  if (addr.IsLoopback()) return true;
  const std::vector<IPv4> own = interfaceAddrs_();
  return std::find(own.begin(), own.end(), addr) != own.end();
}

pathSlot& Client::slot(std::uint8_t number) const { return slots_[number]; }

std::optional<std::uint8_t> Client::numberForLocked(const std::string& networkID) const {
  // A remembered number is free: it is forgotten when another network takes it.
  if (const auto known = pathIDs_.find(networkID); known != pathIDs_.end()) return known->second;
  if (freeIDs_.empty()) return std::nullopt;
  return freeIDs_.front();
}

void Client::takeNumberLocked(const std::string& networkID, std::uint8_t number) {
  std::erase(freeIDs_, number);
  std::erase_if(pathIDs_, [&](const auto& e) { return e.second == number; });
  pathIDs_[networkID] = number;
}

// Closes the path's socket (its reader ends) and takes it from its number,
// so that no session sends through it any more.
void Client::closePath(clientPath& p) {
  p.close();
  slot(p.id).detach();
}

Endpoint Client::remoteFor(const Network& net, std::uint8_t number) const {
  if (net.Remote.IsValid()) return net.Remote;
  const std::size_t at = static_cast<std::uint8_t>(number - 1) % ports_.size();
  return Endpoint{server_, udpPort(ports_[at])};
}

void Client::refreshNetworks() {
  std::lock_guard refresh(refreshMu_);
  // Before resolve there is no server to route to: Run refreshes first thing after it.
  if (done_ || !resolved_.load()) return;
  auto listed = sys_.Networks();
  if (!listed) {
    Log("listing networks: " + listed.error().text);
    return;
  }

  std::vector<std::unique_ptr<clientPath>> gone;
  std::vector<Network> fresh;
  std::shared_ptr<core::Session> s;
  {
    std::lock_guard lock(mu_);
    std::map<std::string, const Network*> wanted;
    for (const Network& n : *listed) {
      if (!excluded_.contains(n.ID)) wanted.emplace(n.ID, &n);
    }
    nets_ = *listed;
    for (auto it = paths_.begin(); it != paths_.end();) {
      const auto w = wanted.find(it->first);
      const Network& had = it->second->net;
      if (w == wanted.end() || w->second->IP != had.IP || w->second->Gateway != had.Gateway) {
        gone.push_back(std::move(it->second));
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [id, n] : wanted) {
      if (!paths_.contains(id)) fresh.push_back(*n);
    }
    s = currentSession();
  }

  for (std::unique_ptr<clientPath>& p : gone) {
    Log("network gone: " + p->net.Name + " (" + p->net.IP.String() + ")");
    closePath(*p);
    if (s) s->RemovePath(p->id);
    if (auto r = routes_.find(p->net.ID); r != routes_.end()) {
      sys_.RemoveServerRoute(r->second, server_);
      routes_.erase(r);
    }
    p->reader = {};
    const std::uint8_t number = p->id;
    p.reset();  // nothing refers to it any more
    std::lock_guard lock(mu_);
    freeIDs_.push_back(number);
  }

  std::erase_if(unnumbered_, [&](const std::string& id) {
    return std::none_of(fresh.begin(), fresh.end(), [&](const Network& n) { return n.ID == id; });
  });
  const bool local = !fresh.empty() && isLocalAddr(server_);
  for (const Network& net : fresh) {
    bool numbered = false;
    {
      std::lock_guard lock(mu_);
      numbered = numberForLocked(net.ID).has_value();
    }
    // Without a number the network is not used (no route, no socket) until a path goes.
    if (!numbered) {
      if (unnumbered_.insert(net.ID).second)
        Log("cannot use " + net.Name + " (" + net.IP.String() + "): all " +
            std::to_string(kPathNumbers) + " path numbers are in use");
      continue;
    }
    unnumbered_.erase(net.ID);
    if (!local) {
      if (auto r = sys_.AddServerRoute(net, server_); !r)
        Log("route to server via " + net.Name + ": " + r.error().text);
      else
        routes_.insert_or_assign(net.ID, net);
    }
    auto socket = sys_.Bind(net);
    if (!socket) {
      Log("cannot use " + net.Name + " (" + net.IP.String() + "): " + socket.error().text);
      continue;
    }
    (void)(*socket)->SetReadBuffer(platform_limits::kSocketBufferBytes);
    (void)(*socket)->SetWriteBuffer(platform_limits::kSocketBufferBytes);

    // Refreshes run one at a time and only they hand out numbers: the number
    // found above is still free.
    clientPath* p = nullptr;
    {
      std::lock_guard lock(mu_);
      const std::uint8_t number = *numberForLocked(net.ID);
      takeNumberLocked(net.ID, number);
      auto made =
          std::make_unique<clientPath>(number, net, std::move(*socket), remoteFor(net, number));
      p = made.get();
      paths_[net.ID] = std::move(made);
      slot(number).attach(p);
      s = currentSession();
    }
    Log("network up: " + net.Name + " [" + net.Kind + "] " + net.IP.String() + " via " +
        net.Gateway.String() + " -> path " + std::to_string(p->id) + " to " + p->remote.String());
    p->reader = std::jthread([this, p] { readPath(*p); });
    if (s) s->AddPath(p->id, net.Name, &slot(p->id));
  }
}

void Client::watchNetworks(std::stop_token stop) {
  taskScope task(tasks_);
  while (sleepFor(clock_, stop, timings_.watchPeriod)) refreshNetworks();
}

void Client::refreshTask(std::stop_token stop) {
  taskScope task(tasks_);
  for (;;) {
    {
      std::unique_lock lock(tasksMu_);
      if (!clock_.WaitUntil(refreshWanted_, lock, stop, kNever, [this] { return refreshPending_; }))
        return;
      refreshPending_ = false;
    }
    refreshNetworks();
  }
}

void Client::SetExcluded(const std::map<std::string, bool>& excluded) {
  {
    std::lock_guard lock(mu_);
    excluded_.clear();
    for (const auto& [id, off] : excluded) {
      if (off) excluded_.insert(id);
    }
  }
  if (!resolved_.load()) return;  // Run's first refresh reads the set
  {
    std::lock_guard lock(tasksMu_);
    if (tasksStopped_) return;
    refreshPending_ = true;
    if (!refresher_.joinable())
      refresher_ = std::jthread([this](std::stop_token st) { refreshTask(st); });
  }
  refreshWanted_.notify_one();
}

std::optional<std::uint8_t> Client::PathFor(const std::string& networkID) {
  std::lock_guard lock(mu_);
  const auto it = paths_.find(networkID);
  if (it == paths_.end()) return std::nullopt;
  return it->second->id;
}

void Client::offerReply(core::ByteView reply) {
  {
    std::lock_guard lock(hsMu_);
    if (hsReply_.size() >= kHandshakeReplies) return;
    hsReply_.emplace_back(reply.begin(), reply.end());
  }
  hsReady_.notify_one();
}

void Client::readPath(clientPath& p) {
  taskScope task(tasks_);
  sessionView view(*this);
  DatagramBatch<kPathReadBatch> batch(kPathReadBufferBytes);
  for (;;) {
    auto got = p.conn().RecvBatch(batch.msgs);
    if (!got) {
      if (p.closed.load(std::memory_order_acquire) || IsClosed(got.error())) return;
      continue;
    }
    for (const Datagram& m : std::span(batch.msgs).first(std::min(*got, batch.msgs.size()))) {
      const std::span<std::uint8_t> datagram = m.data();
      if (m.from.addr != p.remote.addr || datagram.size() < core::wire::kHandshakeFrameBytes)
        continue;
      if (datagram[0] == core::TypeWelcome) {
        offerReply(datagram.subspan(core::wire::kHandshakeFrameBytes));
      } else if (datagram[0] == core::TypeSealed) {
        const auto h = core::ParseHeader(datagram);
        if (!h) continue;
        core::Session* s = view.get();
        if (s != nullptr && s->ID == h->session)
          (void)s->Receive(datagram, h->session, h->path, h->counter, &slot(p.id));
      }
    }
  }
}

// ---- Adapter and timers --------------------------------------------------------

void Client::readTUN(TunDevice& dev) {
  taskScope task(tasks_);
  sessionView view(*this);
  const std::size_t batch = static_cast<std::size_t>(std::max(1, dev.BatchSize()));
  std::vector<std::vector<std::uint8_t>> bufs(batch,
                                              std::vector<std::uint8_t>(kTunReadBufferBytes));
  std::vector<std::size_t> sizes(batch);
  constexpr std::size_t kOffset = platform_limits::kTunHeadroom;
  for (;;) {
    auto got = dev.Read(bufs, sizes, kOffset);
    if (!got) {
      if (IsRecoverable(got.error())) continue;
      if (IsClosed(got.error())) return;  // this client closed it
      // Nothing goes out through the tunnel any more: the run task ends the
      // session and makes a new adapter with the next one.
      Log("adapter read: " + got.error().text);
      {
        std::lock_guard lock(mu_);
        adapterErr_ = got.error().text;
      }
      runWake_.notify_all();
      return;
    }
    core::Session* s = view.get();
    if (s == nullptr) continue;
    const std::size_t n = std::min(static_cast<std::size_t>(std::max(0, *got)), batch);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t len = std::min(sizes[i], bufs[i].size() - kOffset);
      const std::uint8_t* pkt = bufs[i].data() + kOffset;
      if (len >= kMinIPv4Bytes && (pkt[0] >> 4) == 4) {
        s->SendIP(core::ByteView(pkt, len));
        tick_.Wake();
      }
    }
  }
}

void Client::tunWriter(TunDevice& dev, std::stop_token stop) {
  taskScope task(tasks_);
  std::vector<std::vector<std::uint8_t>> batch(kWriteBatchPackets);
  for (;;) {
    const std::size_t n = writeQ_.Take(batch, stop);
    if (n == 0) return;
    auto r = dev.Write(std::span<const std::vector<std::uint8_t>>(batch.data(), n),
                       platform_limits::kTunHeadroom);
    if (!r && !IsClosed(r.error())) Log("adapter write: " + r.error().text);
  }
}

void Client::deliver(core::ByteView packet) {
  (void)writeQ_.Offer(packet);
  tick_.Wake();
}

void Client::Timers(std::stop_token stop) {
  taskScope task(tasks_);
  sessionView view(*this);
  TimePoint next = clock_.Now() + timings_.tickPeriod;
  bool quiet = false;
  for (;;) {
    tick_.WaitUntil(clock_, stop, next);
    if (stop.stop_requested()) return;
    const TimePoint now = clock_.Now();
    const bool wasQuiet = quiet;
    core::Session* s = view.get();
    if (s != nullptr) s->Tick(now);
    // A quiet session still needs its pings, but not every 5 ms: it sleeps
    // until the next one is due. Without a session there is nothing to time
    // (connect wakes the loop when it installs one). The view is read again
    // once the gate is armed, so a session installed just before is seen.
    quiet = tick_.Settle([&] {
      s = view.get();
      return s == nullptr || s->Quiet(now, timings_.quietAfter);
    });
    if (quiet || wasQuiet || next + timings_.tickPeriod <= now) {
      Duration wait = timings_.tickPeriod;
      if (quiet) {
        wait = s == nullptr
                   ? timings_.quietTickPeriod
                   : std::clamp(s->QuietWait(now), timings_.tickPeriod, timings_.quietTickPeriod);
      }
      next = now + wait;
    } else {
      next += timings_.tickPeriod;  // ticks missed while Tick ran are dropped, not made up
    }
  }
}

void Client::SetMode(core::Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
  if (const std::shared_ptr<core::Session> s = currentSession()) s->SetMode(mode);
}

void Client::SetSendOptions(core::SendOptions o) {
  std::lock_guard lock(mu_);
  sendOpts_ = o;
  if (const std::shared_ptr<core::Session> s = currentSession()) s->SetSendOptions(o);
}

client::Status Client::Status() {
  client::Status st;
  {
    std::lock_guard lock(mu_);
    st.State = state_;
    st.Error = lastErr_;
    st.Server = cfg_.Endpoint;
    st.Address = welcome_.Address;
    st.Mode = std::string(core::String(mode_));
    st.UptimeSec = Seconds(clock_.Now() - started_);
    st.Networks = nets_;
  }
  if (const std::shared_ptr<core::Session> s = currentSession()) st.Session = s->Stats();
  return st;
}

}  // namespace kestrune::client
