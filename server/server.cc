// server.cc: the server's packet flow.
//
// Hello:   receiver -> HandleDatagram (an unknown source while its budget
//          is spent: dropped) -> handshake queue (known sources in a lane of
//          their own; when full, unknown sources are dropped first) ->
//          handshake worker -> AnswerHellos -> handleHello:
//          [hsMu_: source bucket, caches (a copy gets the cached reply),
//          global bucket (known sources have their own), ReadHello, device
//          key, hello JSON, replay check, WriteWelcome, NewSession, publish
//          under sessionsMu_] -> reply on the same socket -> close the
//          device's previous session. A probe hello (its "probe" key) stops
//          after WriteWelcome: it gets the same answer and changes nothing
//          but the probe replay state and the probe cache.
// Sealed:  receiver -> HandleDatagram -> handleSealed: ParseHeader ->
//          [sessionsMu_ shared: session by ID] -> the path's transport takes
//          the source when it has none -> Session::Receive -> deliver (source
//          address check) -> TUN queue -> tunWriter. Once the packet proved
//          authentic, the path's transport moves to its source.
// TUN:     tunReader -> HandleTunPacket -> [sessionsMu_ shared: session by
//          destination address] -> Session::SendIP -> pathTransport::Send;
//          with the send queue (the run command's default), bulk packets
//          that must wait leave from the pacer's one thread for all sessions:
//          Session::ReleaseDue -> pathTransport::SendBatch (one sendmmsg).
// The receivers never do Diffie-Hellman work, so a flood of hellos delays
// no data packet; the worker logs a flood once a second.
// Timers:  Run's loop -> Tick (every session, every 5 ms) and Housekeeping
//          (every second: ended and silent sessions, the hello cache).
#include "server/server.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/log.h"
#include "core/noise.h"
#include "core/primitives.h"
#include "os/platform.h"
#include "os/server_host.h"

namespace kestrune::server {

using net::Endpoint;
using net::IPv4;
using namespace server_limits;

namespace {

constexpr std::size_t kIPv4HeaderBytes = 20;
constexpr std::size_t kIPv4SourceOffset = 12;
constexpr std::size_t kIPv4DestinationOffset = 16;
constexpr std::size_t kMaxLoggedHostBytes = 64;  // of the host name a hello carries
// Log lines about refused hellos, and about probes (each their own bucket):
// a burst, then one per second at most.
constexpr double kHelloLogBurst = 20;
constexpr double kHelloLogPerSecond = 1;

std::string hex8(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

bool isIPv4(core::ByteView p) { return p.size() >= kIPv4HeaderBytes && (p[0] >> 4) == 4; }

IPv4 addressAt(core::ByteView p, std::size_t offset) {
  return IPv4::FromBytes(std::span<const std::uint8_t, 4>(p.data() + offset, 4));
}

// Set by deliver on the receiving thread: the packet just opened carried data
// (pings, pongs and feedback do not wake the timer).
thread_local bool tDelivered = false;

std::uint64_t packEndpoint(const Endpoint& e) {
  return (std::uint64_t{e.port} << 32) | e.addr.Uint();
}

Endpoint unpackEndpoint(std::uint64_t v) {
  return Endpoint{IPv4::FromUint(static_cast<std::uint32_t>(v)),
                  static_cast<std::uint16_t>(v >> 32)};
}

core::ByteView bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string_view textOf(core::ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

// ---- pathTransport -------------------------------------------------------------

std::uint64_t pathTransport::pack(std::size_t sock, const Endpoint& to) {
  return (std::uint64_t{1} << 63) | (std::uint64_t{sock & 0xff} << 48) |
         (std::uint64_t{to.port} << 32) | to.addr.Uint();
}

bool pathTransport::where(std::size_t& sock, Endpoint& to) const {
  const std::uint64_t w = where_.load(std::memory_order_acquire);
  if (w == 0 || sockets_ == nullptr) return false;
  sock = (w >> 48) & 0xff;
  to = Endpoint{IPv4::FromUint(static_cast<std::uint32_t>(w)), static_cast<std::uint16_t>(w >> 32)};
  return true;
}

Result<> pathTransport::Send(core::ByteView datagram) {
  std::size_t sock = 0;
  Endpoint to;
  if (!where(sock, to)) return Fail("no address for this path yet");
  return (*sockets_)[sock]->SendTo(datagram, to);
}

Result<> pathTransport::SendBatch(std::span<const core::ByteView> datagrams) {
  std::size_t sock = 0;
  Endpoint to;
  if (!where(sock, to)) return Fail("no address for this path yet");
  return (*sockets_)[sock]->SendBatchTo(datagrams, to);
}

void pathTransport::Set(std::size_t sock, const Endpoint& to) {
  where_.store(pack(sock, to), std::memory_order_release);
}

void pathTransport::SetIfUnset(std::size_t sock, const Endpoint& to) {
  std::uint64_t unset = 0;
  where_.compare_exchange_strong(unset, pack(sock, to), std::memory_order_acq_rel);
}

// ---- Server ----------------------------------------------------------------------

Server::Server(ServerConfig cfg, std::vector<net::UdpSocket*> sockets, net::TunDevice* tun,
               const Clock& clock)
    : cfg_(std::move(cfg)),
      sockets_(std::move(sockets)),
      tun_(tun),
      clock_(clock),
      refusalLog_(kHelloLogBurst, kHelloLogPerSecond),
      probeLog_(kHelloLogBurst, kHelloLogPerSecond) {}

Server::~Server() { core::crypto::Wipe(cfg_.privateKey.bytes); }

void Server::SetDevices(const std::vector<Device>& devices) {
  std::vector<liveRef> gone;
  {
    std::lock_guard lock(hsMu_);
    std::map<std::array<std::uint8_t, 32>, deviceState> next;
    std::map<std::uint32_t, std::string> ips;
    for (const Device& d : devices) {
      if (!cfg_.net.HoldsDevice(d.IP)) {
        Log("device " + Quote(d.Name) + " skipped: " + d.IP.String() + " is outside " +
            cfg_.net.String());
        continue;
      }
      if (auto [it, fresh] = ips.emplace(d.IP.Uint(), d.Name); !fresh) {
        Log("device " + Quote(d.Name) + " skipped: " + d.IP.String() + " belongs to " +
            Quote(it->second));
        continue;
      }
      deviceState st{d.Name, d.IP};
      if (auto old = devices_.find(d.Key.bytes); old != devices_.end() && old->second.ip == d.IP) {
        st.helloSeen = old->second.helloSeen;
        st.lastTS = old->second.lastTS;
        st.lastDigest = old->second.lastDigest;
        st.probeSeen = old->second.probeSeen;
        st.lastProbeTS = old->second.lastProbeTS;
        st.lastProbeDigest = old->second.lastProbeDigest;
      }
      next[d.Key.bytes] = std::move(st);
    }
    devices_.swap(next);
    // Welcomes given to devices that are gone must not be handed out again.
    cache_ = HelloCache();
    probeCache_ = HelloCache(hello_limits::kProbeCacheEntries);
    std::shared_lock r(sessionsMu_);
    for (const auto& [addr, s] : byAddr_) {
      const auto it = devices_.find(s->key.bytes);
      if (it == devices_.end() || it->second.ip != s->address) gone.push_back(s);
    }
  }
  for (const liveRef& s : gone) dropSession(s, "the device was removed or its address changed");
}

void Server::HandleDatagram(std::size_t sock, const Endpoint& from,
                            std::span<std::uint8_t> datagram) {
  if (datagram.size() < core::wire::kHandshakeFrameBytes || sock >= sockets_.size()) {
    count(cDropped);
    return;
  }
  switch (datagram[0]) {
    case core::TypeHello: {
      count(cHellos);
      const TimePoint now = clock_.Now();
      const bool known = known_.Known(from.addr, now);
      // While the unknown sources' budget is spent, their hellos go at once,
      // without a copy, a place in the queue or the worker's time.
      if (!known &&
          now.time_since_epoch().count() < unknownClosedUntil_.load(std::memory_order_relaxed)) {
        count(cLimited);
        return;
      }
      const auto message = datagram.subspan(core::wire::kHandshakeFrameBytes);
      QueuedHello h{sock, from, datagram[1], core::Bytes(message.begin(), message.end()), known};
      switch (hellos_.Push(std::move(h))) {
        case HandshakeQueue::Pushed::Queued:
          break;
        case HandshakeQueue::Pushed::QueuedDisplacing:
          count(cDisplaced);
          break;
        case HandshakeQueue::Pushed::Dropped:
          count(cQueueDropped);
          break;
      }
      return;
    }
    case core::TypeSealed:
      handleSealed(sock, from, datagram);
      return;
    default:
      count(cDropped);
      return;
  }
}

std::size_t Server::AnswerHellos() {
  std::size_t n = 0;
  while (auto h = hellos_.TryPop()) {
    answerQueued(*h);
    ++n;
  }
  return n;
}

void Server::answerQueued(const QueuedHello& h) {
  helloOutcome out = handleHello(h.from, h.message, h.known);
  if (!out.reply.empty()) {
    core::Bytes frame;
    frame.reserve(core::wire::kHandshakeFrameBytes + out.reply.size());
    frame.push_back(core::TypeWelcome);
    frame.push_back(h.pathByte);  // the device does not read it; it names the path asked on
    frame.insert(frame.end(), out.reply.begin(), out.reply.end());
    (void)sockets_[h.sock]->SendTo(frame, h.from);
  }
  if (out.replaced) out.replaced->session->Close();
}

Server::helloOutcome Server::handleHello(const Endpoint& from, core::ByteView message, bool known) {
  if (message.size() < core::noise::kMessage1Overhead) {
    count(cBadHellos);
    return {};
  }
  const TimePoint now = clock_.Now();
  std::lock_guard lock(hsMu_);
  if (!sources_.Take(from.addr.Uint(), now)) {
    count(cLimited);
    return {};
  }
  const Digest digest = HelloDigest(message);
  bool welcomed = false;
  const core::Bytes* cached = cache_.Find(digest, now, &welcomed);
  if (cached == nullptr) cached = probeCache_.Find(digest, now, &welcomed);
  if (cached != nullptr) {
    count(cCopies);
    // Every path of a device that got in is known, not only the first.
    if (welcomed) known_.Welcomed(from.addr, now);
    return {*cached, nullptr};
  }
  if (!(known ? knownBudget_ : global_).Take(now)) {
    count(cLimited);
    if (!known) {
      unknownClosedUntil_.store((now + kUnknownRefill).time_since_epoch().count(),
                                std::memory_order_relaxed);
    }
    return {};
  }
  return answerLocked(from, digest, message, now);
}

Server::helloOutcome Server::answerLocked(const Endpoint& from, const Digest& digest,
                                          core::ByteView message, TimePoint now) {
  auto hello = core::ReadHello(message, cfg_.privateKey);
  if (!hello) {
    count(cBadHellos);
    return {};
  }
  // From here on the hello is known to come from the holder of hello->peer's
  // private key; whether that key may join is ours to decide.
  std::string_view refusal;
  deviceState* dev = nullptr;
  core::HelloPayload hp;
  if (const auto it = devices_.find(hello->peer.bytes); it == devices_.end()) {
    refusal = refusals::kUnknownDevice;
  } else if (auto decoded = core::DecodeHello(textOf(hello->payload)); !decoded) {
    dev = &it->second;
    refusal = refusals::kBadHello;
  } else {
    dev = &it->second;
    hp = std::move(*decoded);
    if (dev->helloSeen && hp.TS <= dev->lastTS) {
      if (hp.TS == dev->lastTS && digest == dev->lastDigest) {
        count(cLateCopies);  // its session exists; the device has its reply
        return {};
      }
      refusal = refusals::kStaleHello;
    } else if (hp.Probe && dev->probeSeen && hp.TS <= dev->lastProbeTS) {
      // A probe sent again after the probe cache forgot it, or an older
      // one: the probe had its answer, and a copy gets none.
      if (hp.TS == dev->lastProbeTS && digest == dev->lastProbeDigest) {
        count(cLateCopies);
        return {};
      }
      refusal = refusals::kStaleHello;
    }
  }

  core::WelcomePayload welcome;
  if (refusal.empty()) {
    welcome.Session = newSessionIDLocked();
    welcome.Address = dev->ip.String() + "/" + std::to_string(cfg_.net.bits);
    welcome.Gateway = cfg_.net.Gateway().String();
    welcome.DNS = cfg_.dns;
    welcome.MTU = cfg_.mtu;
  } else {
    welcome.Error = std::string(refusal);
  }
  auto done = hello->handshake.WriteWelcome(bytesOf(core::Encode(welcome)));
  if (!done) {
    count(cBadHellos);
    return {};
  }

  const std::string who =
      dev != nullptr ? "device " + Quote(dev->name) : "unknown device key " + hello->peer.String();
  if (!refusal.empty()) {
    count(cRefusals);
    cache_.Insert(digest, done->payload, now);
    if (refusalLog_.Take(now))
      Log("refused " + who + " from " + from.String() + ": " + std::string(refusal));
    return {std::move(done->payload), nullptr};
  }
  const std::string host = hp.Device.substr(0, kMaxLoggedHostBytes);
  const std::string version = hp.Version.substr(0, kMaxLoggedHostBytes);
  if (hp.Probe) {
    // The device only asks whether it would be let in. Its session and the
    // replay state of its hellos stay as they are, so neither a probe nor a
    // copy of one sent again can end a session or hold back the device's
    // next hello. Probes have replay state and a cache of their own: a copy
    // gets the cached answer, and once that is forgotten, none, so copies
    // cost no Diffie-Hellman work. The welcome's session number names no
    // session.
    core::crypto::Wipe(done->keys);
    dev->probeSeen = true;
    dev->lastProbeTS = hp.TS;
    dev->lastProbeDigest = digest;
    probeCache_.Insert(digest, done->payload, now, true);
    known_.Welcomed(from.addr, now);
    count(cProbes);
    if (probeLog_.Take(now))
      Log(who + " probed from " + from.String() + " (host " + Quote(host) + ", version " +
          Quote(version) + "): answered, session left alone");
    return {std::move(done->payload), nullptr};
  }

  auto live = std::make_shared<liveSession>();
  live->device = dev->name;
  live->key = hello->peer;
  live->address = dev->ip;
  live->since = now;
  live->lastFrom.store(packEndpoint(from), std::memory_order_relaxed);
  for (pathTransport& p : live->paths) p.Bind(&sockets_);
  const IPv4 addr = dev->ip;
  auto session = core::NewSession(
      welcome.Session, true, [this, addr](core::ByteView pkt) { deliver(addr, pkt); }, done->keys,
      clock_);
  core::crypto::Wipe(done->keys);
  if (!session) {
    Log("session for " + who + ": " + session.error().text);
    return {};
  }
  live->session = std::move(*session);
  live->session->SetSendOptions(cfg_.send);
  live->session->SetTunnelMtu(static_cast<std::size_t>(cfg_.mtu));
  live->session->OnTooBig = [this](core::ByteView packet, std::size_t mtu) { tooBig(packet, mtu); };
  live->session->SetPacer(&pacer_);
  liveSession* raw = live.get();
  live->session->OnClose = [raw] { raw->closedByPeer.store(true); };

  dev->helloSeen = true;
  dev->lastTS = hp.TS;
  dev->lastDigest = digest;
  liveRef replaced;
  {
    std::unique_lock w(sessionsMu_);
    if (const auto old = byAddr_.find(addr.Uint()); old != byAddr_.end()) {
      replaced = old->second;
      byID_.erase(replaced->session->ID);
    }
    byAddr_[addr.Uint()] = live;
    byID_[welcome.Session] = live;
  }
  wakeTimer(live);
  cache_.Insert(digest, done->payload, now, true);
  known_.Welcomed(from.addr, now);
  count(cWelcomes);
  // A device that closed its session and connects again at once gets here
  // before housekeeping has seen the close: that session ended normally, and
  // it is not told again that it ended.
  if (replaced && replaced->closedByPeer.load()) {
    logEnd(replaced, "closed by the device");
    replaced = nullptr;
  }
  Log(who + " connected: session " + hex8(welcome.Session) + ", address " + welcome.Address +
      ", from " + from.String() + " (host " + Quote(host) + ", version " + Quote(version) + ")" +
      (replaced ? ", replacing session " + hex8(replaced->session->ID) : ""));
  return {std::move(done->payload), std::move(replaced)};
}

std::uint32_t Server::newSessionIDLocked() {
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    core::crypto::RandomBytes(b);
    const std::uint32_t id = core::GetU32(b.data());
    if (id == 0) continue;
    std::shared_lock r(sessionsMu_);
    if (!byID_.contains(id)) return id;
  }
}

void Server::handleSealed(std::size_t sock, const Endpoint& from,
                          std::span<std::uint8_t> datagram) {
  const auto h = core::ParseHeader(datagram);
  if (!h) {
    count(cDropped);
    return;
  }
  liveRef live;
  {
    std::shared_lock r(sessionsMu_);
    if (const auto it = byID_.find(h->session); it != byID_.end()) live = it->second;
  }
  if (!live) {
    count(cUnknownSession);
    return;
  }
  pathTransport& t = live->paths[h->path];
  // A path's first packet gives it somewhere to answer (the pong of a first
  // ping); only an authentic packet moves a path that has an address.
  t.SetIfUnset(sock, from);
  tDelivered = false;
  if (auto r = live->session->Receive(datagram, h->session, h->path, h->counter, &t); !r) {
    count(cRejected);
    return;
  }
  t.Set(sock, from);
  live->lastFrom.store(packEndpoint(from), std::memory_order_relaxed);
  if (tDelivered) markBusy(live);
}

void Server::deliver(IPv4 device, core::ByteView packet) {
  tDelivered = true;
  if (!isIPv4(packet) || addressAt(packet, kIPv4SourceOffset) != device) {
    count(cSpoofed);
    return;
  }
  queueTun(packet);
}

// A packet for a device that fits none of its paths: the tunnel's gateway
// answers its sender, as a router on a smaller link would.
void Server::tooBig(core::ByteView packet, std::size_t mtu) {
  const core::Bytes icmp = core::FragNeeded(packet, cfg_.net.Gateway().Uint(), mtu);
  if (!icmp.empty()) queueTun(icmp);
}

void Server::queueTun(core::ByteView packet) {
  std::lock_guard lock(tunMu_);
  if (tunQueue_.size() >= kTunQueuePackets) {
    count(cTunQueueFull);
    return;
  }
  core::Bytes b;
  if (!tunFree_.empty()) {
    b = std::move(tunFree_.back());
    tunFree_.pop_back();
  }
  b.resize(os::platform_limits::kTunHeadroom + packet.size());
  std::memcpy(b.data() + os::platform_limits::kTunHeadroom, packet.data(), packet.size());
  tunQueue_.push_back(std::move(b));
  tunReady_.notify_one();
}

void Server::HandleTunPacket(core::ByteView packet) {
  if (!isIPv4(packet)) {
    count(cNoRoute);
    return;
  }
  const IPv4 dst = addressAt(packet, kIPv4DestinationOffset);
  liveRef live;
  {
    std::shared_lock r(sessionsMu_);
    if (const auto it = byAddr_.find(dst.Uint()); it != byAddr_.end()) live = it->second;
  }
  if (!live) {
    count(cNoRoute);
    return;
  }
  live->session->SendIP(packet);
  markBusy(live);
}

std::size_t Server::FlushTun() {
  std::size_t total = 0;
  std::vector<core::Bytes> batch;
  for (;;) {
    {
      std::lock_guard lock(tunMu_);
      for (core::Bytes& spent : batch) {
        if (tunFree_.size() < kTunQueuePackets) tunFree_.push_back(std::move(spent));
      }
      batch.clear();
      while (!tunQueue_.empty() && batch.size() < kTunWriteBatch) {
        batch.push_back(std::move(tunQueue_.front()));
        tunQueue_.pop_front();
      }
    }
    if (batch.empty()) return total;
    if (tun_ != nullptr) (void)tun_->Write(batch, os::platform_limits::kTunHeadroom);
    total += batch.size();
  }
}

std::vector<core::Bytes> Server::TakeTunQueue() {
  std::vector<core::Bytes> out;
  std::lock_guard lock(tunMu_);
  for (core::Bytes& b : tunQueue_) {
    out.emplace_back(b.begin() + os::platform_limits::kTunHeadroom, b.end());
  }
  tunQueue_.clear();
  return out;
}

std::vector<Server::liveRef> Server::snapshot() {
  std::shared_lock r(sessionsMu_);
  std::vector<liveRef> all;
  all.reserve(byID_.size());
  for (const auto& [id, s] : byID_) all.push_back(s);
  return all;
}

void Server::markBusy(const liveRef& s) {
  // One relaxed load per packet while the session is busy.
  if (s->busy.load(std::memory_order_relaxed) || s->busy.exchange(true)) return;
  wakeTimer(s);
}

void Server::wakeTimer(liveRef s) {
  std::lock_guard lock(wokenMu_);
  woken_.push_back(std::move(s));
  wokenReady_.notify_one();
}

TimePoint Server::tickOne(const liveRef& s, TimePoint now) {
  s->session->Tick(now);
  // Cleared before the check: a packet after it sets it again and wakes the
  // timer; a packet before it makes the session not quiet.
  s->busy.store(false);
  if (s->session->Quiet(now, kQuietAfter))
    return now + std::clamp(s->session->QuietWait(now), kTickPeriod, kQuietTickPeriod);
  s->busy.store(true);
  return now + kTickPeriod;
}

Duration Server::Tick(TimePoint now) {
  const auto later = [](const timerEntry& a, const timerEntry& b) { return a.due > b.due; };
  std::vector<liveRef> fresh;
  {
    std::lock_guard lock(wokenMu_);
    fresh.swap(woken_);
  }
  for (liveRef& s : fresh) {
    if (s->nextDue == now) continue;  // its entry is due now already
    s->nextDue = now;
    timers_.push_back({now, std::move(s)});
    std::push_heap(timers_.begin(), timers_.end(), later);
  }
  while (!timers_.empty() && timers_.front().due <= now) {
    std::pop_heap(timers_.begin(), timers_.end(), later);
    timerEntry e = std::move(timers_.back());
    timers_.pop_back();
    if (e.s->gone.load() || e.due != e.s->nextDue) continue;
    e.s->nextDue = tickOne(e.s, now);
    timers_.push_back({e.s->nextDue, std::move(e.s)});
    std::push_heap(timers_.begin(), timers_.end(), later);
  }
  return timers_.empty() ? kQuietTickPeriod : timers_.front().due - now;
}

void Server::Housekeeping(TimePoint now) {
  {
    std::lock_guard lock(hsMu_);
    cache_.Expire(now);
    probeCache_.Expire(now);
  }
  for (const liveRef& s : snapshot()) {
    if (s->closedByPeer.load()) {
      if (unpublish(s)) logEnd(s, "closed by the device");
    } else if (now - s->session->LastRecv() > kSessionIdle) {
      if (unpublish(s))
        logEnd(s, "ended after " +
                      std::to_string(
                          std::chrono::duration_cast<std::chrono::seconds>(kSessionIdle).count()) +
                      " s of silence");
    }
  }
}

bool Server::unpublish(const liveRef& s) {
  bool found = false;
  s->gone.store(true);
  std::unique_lock w(sessionsMu_);
  if (const auto it = byID_.find(s->session->ID); it != byID_.end() && it->second == s) {
    byID_.erase(it);
    found = true;
  }
  if (const auto it = byAddr_.find(s->address.Uint()); it != byAddr_.end() && it->second == s) {
    byAddr_.erase(it);
    found = true;
  }
  return found;
}

void Server::dropSession(const liveRef& s, std::string_view why) {
  if (!unpublish(s)) return;
  logEnd(s, "closed (" + std::string(why) + ")");
  s->session->Close();
}

void Server::logEnd(const liveRef& s, std::string_view how) {
  Log("device " + Quote(s->device) + ": session " + hex8(s->session->ID) + " " + std::string(how));
}

std::vector<SessionInfo> Server::Sessions() {
  std::vector<SessionInfo> out;
  for (const liveRef& s : snapshot())
    out.push_back({s->device, s->session->ID, s->address, s->since,
                   unpackEndpoint(s->lastFrom.load(std::memory_order_relaxed))});
  std::sort(out.begin(), out.end(),
            [](const SessionInfo& a, const SessionInfo& b) { return a.address < b.address; });
  return out;
}

std::vector<SessionDetail> Server::Details() {
  std::vector<SessionDetail> out;
  for (const liveRef& s : snapshot()) {
    out.push_back({{s->device, s->session->ID, s->address, s->since,
                    unpackEndpoint(s->lastFrom.load(std::memory_order_relaxed))},
                   s->session->Stats(),
                   s->session->QueuedPackets()});
  }
  std::sort(out.begin(), out.end(), [](const SessionDetail& a, const SessionDetail& b) {
    return a.info.address < b.info.address;
  });
  return out;
}

std::vector<std::string> Server::DeviceNames() {
  std::lock_guard lock(hsMu_);
  std::vector<std::string> names;
  names.reserve(devices_.size());
  for (const auto& [key, d] : devices_) names.push_back(d.name);
  return names;
}

ServerCounters Server::Counters() {
  const auto v = [&](ctr c) { return counts_[c].load(std::memory_order_relaxed); };
  ServerCounters c;
  c.hellos = v(cHellos);
  c.welcomes = v(cWelcomes);
  c.probes = v(cProbes);
  c.refusals = v(cRefusals);
  c.copies = v(cCopies);
  c.lateCopies = v(cLateCopies);
  c.limited = v(cLimited);
  c.queueDropped = v(cQueueDropped);
  c.displaced = v(cDisplaced);
  c.badHellos = v(cBadHellos);
  c.unknownSession = v(cUnknownSession);
  c.rejected = v(cRejected);
  c.dropped = v(cDropped);
  c.spoofed = v(cSpoofed);
  c.noRoute = v(cNoRoute);
  c.tunQueueFull = v(cTunQueueFull);
  return c;
}

// ---- Tasks -------------------------------------------------------------------------

void Server::handshakeWorker(std::stop_token stop) {
  // On a host short of CPU, the data threads go first; the hellos wait.
  os::LowerThreadPriority();
  ServerCounters logged = Counters();
  TimePoint nextLog = clock_.Now() + kFloodLogPeriod;
  while (!stop.stop_requested()) {
    // Once awake, the worker empties the queue without waiting again, with
    // a look at the clock between batches. Then it naps: under a flood it
    // wakes kWorkerNap apart instead of once for every hello, since each
    // wake-up costs more than turning a junk hello away.
    if (auto h = hellos_.Pop(clock_, stop, nextLog)) {
      answerQueued(*h);
      for (std::size_t i = 0; i < kWorkerBatch; ++i) {
        h = hellos_.TryPop();
        if (!h) break;
        answerQueued(*h);
      }
      clock_.SleepUntil(stop, clock_.Now() + kWorkerNap);
    }
    if (const TimePoint now = clock_.Now(); now >= nextLog) {
      const ServerCounters is = Counters();
      logFlood(logged, is);
      logged = is;
      nextLog = now + kFloodLogPeriod;
    }
  }
}

// One line for a second in which hellos were turned away, with what became
// of every hello of that second.
void Server::logFlood(const ServerCounters& was, const ServerCounters& is) {
  const auto d = [](std::uint64_t a, std::uint64_t b) { return std::to_string(b - a); };
  if (is.limited == was.limited && is.queueDropped == was.queueDropped &&
      is.displaced == was.displaced)
    return;
  Log("hello flood: " + d(was.hellos, is.hellos) +
      " hellos in the last second: " + d(was.welcomes + was.probes, is.welcomes + is.probes) +
      " welcomed, " + d(was.refusals, is.refusals) + " refused, " + d(was.copies, is.copies) +
      " answered from the cache, " + d(was.badHellos, is.badHellos) + " unreadable, " +
      d(was.limited, is.limited) + " over the rate limits, " +
      d(was.queueDropped, is.queueDropped) + " dropped at the full queue, " +
      d(was.displaced, is.displaced) + " unknown ones displaced by known sources; " +
      std::to_string(known_.Size()) + " known sources");
}

void Server::receiver(std::size_t sock) {
  net::DatagramBatch<kReceiveBatch> batch(core::wire::kMaxDatagramBytes);
  for (;;) {
    auto n = sockets_[sock]->RecvBatch(batch.msgs);
    if (!n) {
      if (net::IsClosed(n.error())) return;
      continue;  // a passing error (an ICMP report about an earlier send)
    }
    for (const net::Datagram& m : std::span(batch.msgs).first(std::min(*n, batch.msgs.size())))
      HandleDatagram(sock, m.from, m.data());
  }
}

void Server::tunReader() {
  const std::size_t headroom = os::platform_limits::kTunHeadroom;
  const int batch = std::max(1, tun_->BatchSize());
  std::vector<std::vector<std::uint8_t>> bufs(
      static_cast<std::size_t>(batch),
      std::vector<std::uint8_t>(headroom + os::platform_limits::kMaxTunMTU));
  std::vector<std::size_t> sizes(bufs.size());
  for (;;) {
    auto n = tun_->Read(bufs, sizes, headroom);
    if (!n) {
      if (net::IsRecoverable(n.error())) continue;
      return;  // closed
    }
    for (int i = 0; i < *n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      HandleTunPacket(core::ByteView(bufs[k].data() + headroom, sizes[k]));
    }
  }
}

void Server::tunWriter(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(tunMu_);
      if (!tunReady_.wait(lock, stop, [&] { return !tunQueue_.empty(); })) return;
    }
    FlushTun();
  }
}

void Server::Run(std::stop_token stop) {
  std::jthread handshakes([this](std::stop_token st) { handshakeWorker(st); });
  std::vector<std::jthread> tasks;
  for (std::size_t i = 0; i < sockets_.size(); ++i) tasks.emplace_back([this, i] { receiver(i); });
  if (tun_ != nullptr) {
    tasks.emplace_back([this] { tunReader(); });
    tasks.emplace_back([this](std::stop_token st) { tunWriter(st); });
  }

  TimePoint nextHousekeeping = clock_.Now();
  while (!stop.stop_requested()) {
    const TimePoint now = clock_.Now();
    lastTick_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    const Duration wait = Tick(now);
    if (now >= nextHousekeeping) {
      Housekeeping(now);
      nextHousekeeping = now + kHousekeepingPeriod;
    }
    // Until the next session is due, or data wakes one.
    std::unique_lock lock(wokenMu_);
    clock_.WaitUntil(wokenReady_, lock, stop, std::min(now + wait, nextHousekeeping),
                     [this] { return !woken_.empty(); });
  }

  // No new sessions from here on. Tell every device, then end the tasks:
  // closed sockets and TUN wake their readers; the writer's jthread is
  // stopped when tasks is destroyed.
  handshakes.request_stop();
  handshakes.join();
  for (const liveRef& s : snapshot()) {
    if (unpublish(s)) s->session->Close();
  }
  pacer_.Stop();
  for (net::UdpSocket* s : sockets_) s->Close();
  if (tun_ != nullptr) tun_->Close();
  tasks.clear();
}

}  // namespace kestrune::server
