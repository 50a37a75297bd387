// fake_server.cc: the test server and its sockets. Every datagram crosses a
// SimLink, framed with the server port in front (the link carries bytes
// only); Pump hands over what has arrived, outside every lock, so the
// handlers may send again.
#include "tests/fakes/fake_server.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/wire.h"

namespace kestrune::fakes {

using net::Endpoint;
using net::IPv4;

namespace {

std::vector<std::uint8_t> frame(std::uint16_t port, std::span<const std::uint8_t> datagram) {
  std::vector<std::uint8_t> out(2 + datagram.size());
  core::PutU16(out.data(), port);
  std::copy(datagram.begin(), datagram.end(), out.begin() + 2);
  return out;
}

}  // namespace

// ---- FakeSocket ---------------------------------------------------------------------

FakeSocket::FakeSocket(FakeServer* server, os::Network net, Endpoint local,
                       std::function<void(FakeSocket*)> onClose, std::function<void()> onDestroy)
    : server_(server),
      net_(std::move(net)),
      local_(local),
      onClose_(std::move(onClose)),
      onDestroy_(std::move(onDestroy)) {
  if (server_ != nullptr) id_ = server_->attach(this);
}

FakeSocket::~FakeSocket() {
  if (server_ != nullptr) server_->detach(id_);
  if (onDestroy_) onDestroy_();
}

bool FakeSocket::Inject(const Endpoint& from, std::vector<std::uint8_t> datagram) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || inbox_.size() >= fake_net_limits::kInboxDatagrams) return false;
    inbox_.push_back({from, std::move(datagram)});
  }
  changed_.notify_all();
  return true;
}

bool FakeSocket::Idle() {
  std::lock_guard lock(mu_);
  return closed_ || (inbox_.empty() && readers_ > 0);
}

int FakeSocket::ReadBuffer() {
  std::lock_guard lock(mu_);
  return readBuffer_;
}

std::uint64_t FakeSocket::Sent() {
  std::lock_guard lock(mu_);
  return sent_;
}

Result<> FakeSocket::SendTo(std::span<const std::uint8_t> datagram, const Endpoint& to) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(net::ClosedError());
    ++sent_;
  }
  if (server_ != nullptr) server_->fromDevice(id_, to, datagram);
  return {};
}

Result<std::size_t> FakeSocket::RecvFrom(std::span<std::uint8_t> buf, Endpoint& from) {
  std::unique_lock lock(mu_);
  ++readers_;
  changed_.wait(lock, [this] { return closed_ || !inbox_.empty(); });
  --readers_;
  if (closed_) return std::unexpected(net::ClosedError());
  inbound d = std::move(inbox_.front());
  inbox_.pop_front();
  const std::size_t n = std::min(d.bytes.size(), buf.size());
  std::memcpy(buf.data(), d.bytes.data(), n);
  from = d.from;
  return n;
}

Result<> FakeSocket::SetReadBuffer(int bytes) {
  std::lock_guard lock(mu_);
  readBuffer_ = bytes;
  return {};
}

Result<> FakeSocket::SetWriteBuffer(int) { return {}; }

void FakeSocket::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  changed_.notify_all();
  if (onClose_) onClose_(this);
}

// ---- FakeServer ---------------------------------------------------------------------

// Sends from a server session back to one socket, from the port the device used.
class FakeServer::replyTransport final : public core::Transport {
 public:
  replyTransport(FakeServer& server, int id) : server_(server), id_(id) {}
  Result<> Send(core::ByteView datagram) override {
    server_.toDevice(id_, port.load(), datagram);
    return {};
  }
  std::atomic<std::uint16_t> port{0};

 private:
  FakeServer& server_;
  const int id_;
};

FakeServer::FakeServer(const Clock& clock, core::Key serverPrivate, core::Key devicePublic,
                       IPv4 address)
    : clock_(clock), private_(serverPrivate), devicePublic_(devicePublic), address_(address) {
  welcome_.Address = "10.7.0.2/24";
  welcome_.Gateway = "10.7.0.1";
  welcome_.DNS = {"10.7.0.1"};
  welcome_.MTU = 1400;
}

FakeServer::~FakeServer() = default;

void FakeServer::SetWelcome(core::WelcomePayload w) {
  std::lock_guard lock(mu_);
  welcome_ = std::move(w);
}

void FakeServer::SetWelcomeText(std::string text) {
  std::lock_guard lock(mu_);
  welcomeText_ = std::move(text);
}

void FakeServer::SetCorruptWelcome(bool corrupt) {
  std::lock_guard lock(mu_);
  corrupt_ = corrupt;
}

void FakeServer::SetForgedFirst(bool forged) {
  std::lock_guard lock(mu_);
  forgedFirst_ = forged;
}

void FakeServer::SetCorruptFirst(bool corrupt) {
  std::lock_guard lock(mu_);
  corruptFirst_ = corrupt;
}

void FakeServer::SetSilent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

void FakeServer::SetDeaf(const std::string& networkID, bool deaf) {
  std::lock_guard lock(mu_);
  if (deaf)
    deaf_.insert(networkID);
  else
    deaf_.erase(networkID);
}

void FakeServer::SetLink(const std::string& networkID, SimLinkParams params) {
  std::lock_guard lock(mu_);
  linkParams_[networkID] = std::move(params);
}

std::vector<FakeServer::Hello> FakeServer::Hellos() {
  std::lock_guard lock(obsMu_);
  return hellos_;
}

std::vector<std::vector<std::uint8_t>> FakeServer::TakeReceived() {
  std::lock_guard lock(obsMu_);
  return std::exchange(received_, {});
}

int FakeServer::Closes() {
  std::lock_guard lock(obsMu_);
  return closes_;
}

std::uint32_t FakeServer::LastSession() {
  std::lock_guard lock(mu_);
  return lastSession_;
}

std::size_t FakeServer::PathsOf(std::uint32_t session) {
  std::shared_ptr<core::Session> s;
  {
    std::lock_guard lock(mu_);
    const auto it = sessions_.find(session);
    if (it == sessions_.end()) return 0;
    s = it->second;
  }
  return s->Stats().Paths.size();
}

void FakeServer::CloseSession(std::uint32_t session) {
  std::shared_ptr<core::Session> s;
  {
    std::lock_guard lock(mu_);
    const auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    s = it->second;
  }
  s->Close();
}

void FakeServer::SendIP(std::uint32_t session, std::span<const std::uint8_t> packet) {
  std::shared_ptr<core::Session> s;
  {
    std::lock_guard lock(mu_);
    const auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    s = it->second;
  }
  s->SendIP(packet);
}

void FakeServer::GoDown(bool goodbye) {
  std::map<std::uint32_t, std::shared_ptr<core::Session>> gone;
  {
    std::lock_guard lock(mu_);
    down_ = true;
    gone = std::exchange(sessions_, {});
  }
  if (goodbye) {
    for (const auto& [id, s] : gone) s->Close();
  }
}

void FakeServer::ComeUp() {
  std::lock_guard lock(mu_);
  down_ = false;
}

void FakeServer::Tick() {
  std::vector<std::shared_ptr<core::Session>> live;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) live.push_back(s);
  }
  const TimePoint now = clock_.Now();
  for (const auto& s : live) s->Tick(now);
}

TimePoint FakeServer::NextArrival() {
  std::lock_guard lock(mu_);
  TimePoint next = kUnsetTime;
  for (const auto& [id, l] : links_) {
    for (const TimePoint t : {l.up->NextEvent(), l.down->NextEvent()}) {
      if (IsSet(t) && (!IsSet(next) || t < next)) next = t;
    }
  }
  return next;
}

int FakeServer::attach(FakeSocket* s) {
  std::lock_guard lock(mu_);
  const int id = nextId_++;
  socketLinks& l = links_[id];
  l.socket = s;
  l.network = s->Net().ID;
  const auto p = linkParams_.find(l.network);
  const SimLinkParams params = p == linkParams_.end() ? SimLinkParams{} : p->second;
  l.up = std::make_unique<SimLink>(params, seed_++);
  l.down = std::make_unique<SimLink>(params, seed_++);
  l.reply = std::make_unique<replyTransport>(*this, id);
  return id;
}

void FakeServer::detach(int id) {
  std::lock_guard lock(mu_);
  if (auto it = links_.find(id); it != links_.end()) it->second.socket = nullptr;
}

void FakeServer::fromDevice(int id, const Endpoint& to, std::span<const std::uint8_t> datagram) {
  {
    std::lock_guard lock(mu_);
    if (to.addr != address_) return;
    const auto it = links_.find(id);
    if (it == links_.end()) return;
    it->second.up->Send(clock_.Now(), frame(to.port, datagram));
  }
  Pump();
}

void FakeServer::toDevice(int id, std::uint16_t port, std::span<const std::uint8_t> datagram) {
  {
    std::lock_guard lock(mu_);
    const auto it = links_.find(id);
    if (it == links_.end()) return;
    it->second.down->Send(clock_.Now(), frame(port, datagram));
  }
  Pump();
}

void FakeServer::Pump() {
  struct arrival {
    bool up;
    int id;
    std::vector<std::uint8_t> framed;
  };
  {
    std::lock_guard lock(mu_);
    if (pumping_) return;  // the thread that pumps now picks this up in its next round
    pumping_ = true;
  }
  for (;;) {
    std::vector<arrival> ready;
    {
      std::lock_guard lock(mu_);
      const TimePoint now = clock_.Now();
      for (auto& [id, l] : links_) {
        l.up->Deliver(now, [&](std::vector<std::uint8_t>& d) {
          ready.push_back({true, id, std::move(d)});
        });
        l.down->Deliver(now, [&](std::vector<std::uint8_t>& d) {
          ready.push_back({false, id, std::move(d)});
        });
      }
      if (ready.empty()) {
        pumping_ = false;
        return;
      }
    }
    for (arrival& a : ready) {
      const std::uint16_t port = core::GetU16(a.framed.data());
      if (a.up) {
        std::vector<std::uint8_t> datagram(a.framed.begin() + 2, a.framed.end());
        handle(a.id, port, datagram);
      } else {
        // Under mu_, so that a socket being destroyed (it detaches under mu_) is never used.
        std::lock_guard lock(mu_);
        const auto it = links_.find(a.id);
        if (!silent_ && it != links_.end() && it->second.socket != nullptr)
          it->second.socket->Inject(
              Endpoint{address_, port},
              std::vector<std::uint8_t>(a.framed.begin() + 2, a.framed.end()));
      }
    }
  }
}

void FakeServer::handle(int id, std::uint16_t port, std::vector<std::uint8_t>& datagram) {
  replyTransport* reply = nullptr;
  bool deaf = false;
  {
    std::lock_guard lock(mu_);
    const auto it = links_.find(id);
    if (silent_ || down_ || it == links_.end()) return;
    reply = it->second.reply.get();
    deaf = deaf_.contains(it->second.network);
  }
  reply->port.store(port);
  if (datagram.size() < core::wire::kHandshakeFrameBytes) return;
  if (datagram[0] == core::TypeHello) {
    if (!deaf) handleHello(id, port, datagram);
    return;
  }
  if (datagram[0] != core::TypeSealed) return;
  const auto h = core::ParseHeader(datagram);
  if (!h) return;
  std::shared_ptr<core::Session> s;
  {
    std::lock_guard lock(mu_);
    const auto it = sessions_.find(h->session);
    if (it == sessions_.end()) return;
    s = it->second;
  }
  (void)s->Receive(datagram, h->session, h->path, h->counter, reply);
}

void FakeServer::handleHello(int id, std::uint16_t port, std::span<const std::uint8_t> datagram) {
  auto hello = core::ReadHello(datagram.subspan(core::wire::kHandshakeFrameBytes), private_);
  if (!hello || !(hello->peer == devicePublic_)) return;
  core::HelloPayload payload;
  if (auto decoded = core::DecodeHello(std::string_view(
          reinterpret_cast<const char*>(hello->payload.data()), hello->payload.size())))
    payload = *decoded;

  core::WelcomePayload w;
  std::string text;
  std::string network;
  bool corrupt = false;
  bool forged = false;
  bool corruptFirst = false;
  {
    std::lock_guard lock(mu_);
    w = welcome_;
    if (w.Error.empty()) w.Session = nextSession_++;
    text = welcomeText_.empty() ? core::Encode(w) : welcomeText_;
    corrupt = corrupt_;
    forged = forgedFirst_;
    corruptFirst = corruptFirst_;
    network = links_[id].network;
  }
  {
    std::lock_guard lock(obsMu_);
    hellos_.push_back({network, port, datagram[1], payload});
  }
  auto written = hello->handshake.WriteWelcome(
      core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written) return;
  if (w.Error.empty()) {
    auto s = core::NewSession(
        w.Session, true,
        [this](core::ByteView packet) {
          std::lock_guard lock(obsMu_);
          if (received_.size() < fake_net_limits::kReceivedPackets)
            received_.emplace_back(packet.begin(), packet.end());
        },
        written->keys, clock_);
    if (!s) return;
    std::shared_ptr<core::Session> session = std::move(*s);
    session->OnClose = [this] {
      std::lock_guard lock(obsMu_);
      ++closes_;
    };
    std::lock_guard lock(mu_);
    sessions_[w.Session] = session;
    lastSession_ = w.Session;
  }
  std::vector<std::uint8_t> answer(core::wire::kHandshakeFrameBytes + written->payload.size());
  answer[0] = core::TypeWelcome;
  std::copy(written->payload.begin(), written->payload.end(),
            answer.begin() + core::wire::kHandshakeFrameBytes);
  if (corrupt) answer.back() ^= 1;
  if (forged) {
    std::vector<std::uint8_t> fake(answer.size(), 0x5a);
    fake[0] = core::TypeWelcome;
    toDevice(id, port, fake);
  }
  if (corruptFirst) {
    std::vector<std::uint8_t> bad = answer;
    bad.back() ^= 1;
    toDevice(id, port, bad);
  }
  toDevice(id, port, answer);
}

}  // namespace kestrune::fakes
