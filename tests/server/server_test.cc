// server_test.cc: the server's hello handling and forwarding on a fake clock.
// Fake sockets record what the server sends; a device made of the core's
// ClientHandshake and a client-role Session talks to it through them. Last,
// the read loops on devices whose errors are worded unlike Linux's.
#include "server/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/noise.h"
#include "core/primitives.h"
#include "tests/fakes/fake_clock.h"
#include "tests/support/support.h"

namespace kestrune::server {
namespace {

using namespace std::chrono_literals;
using core::Bytes;
using core::ByteView;
using net::Endpoint;
using net::IPv4;

// A socket that records every datagram sent on it.
class RecordingSocket final : public net::UdpSocket {
 public:
  struct sent {
    Endpoint to;
    Bytes bytes;
  };
  Result<> SendTo(std::span<const std::uint8_t> d, const Endpoint& to) override {
    out.push_back({to, Bytes(d.begin(), d.end())});
    return {};
  }
  Result<std::size_t> RecvFrom(std::span<std::uint8_t>, Endpoint&) override {
    return std::unexpected(net::ClosedError());
  }
  Result<> SetReadBuffer(int) override { return {}; }
  Result<> SetWriteBuffer(int) override { return {}; }
  Endpoint LocalAddr() const override { return {}; }
  void Close() override {}

  std::deque<sent> out;
};

core::Key keyFrom(std::uint8_t seed) {
  core::Key k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i)
    k.bytes[i] = static_cast<std::uint8_t>(seed + i * 3);
  return k;
}

ByteView bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An IPv4 packet of len bytes from src to dst with protocol proto.
Bytes ipPacket(IPv4 src, IPv4 dst, std::uint8_t proto = 1, std::size_t len = 84) {
  Bytes p(len, 0);
  p[0] = 0x45;
  core::PutU16(p.data() + 2, static_cast<std::uint16_t>(len));
  p[8] = 64;
  p[9] = proto;
  const auto s = src.Bytes(), d = dst.Bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  return p;
}

const Endpoint kWifi{IPv4(198, 51, 100, 7), 40001};
const Endpoint kLte{IPv4(203, 0, 113, 9), 50002};
const Endpoint kRebound{IPv4(203, 0, 113, 9), 50999};  // the LTE path after a NAT rebinding
const Endpoint kStranger{IPv4(192, 0, 2, 66), 6666};

constexpr std::int64_t kT0 = 1'700'000'000'000'000'000;  // a "ts" in nanoseconds

class ServerTest : public ::testing::Test {
 public:
  ServerTest() {
    EXPECT_TRUE(core::crypto::Init());
    SetLogSink([this](std::string_view line) { logs.emplace_back(line); });
    net = *ParseTunnelNet("10.77.0.0/24");
    server = std::make_unique<Server>(ServerConfig{serverKey, net, {"10.77.0.1"}, 1400},
                                      std::vector<net::UdpSocket*>{&sock0, &sock1}, nullptr, clock);
    server->SetDevices({laptop, phone});
  }
  ~ServerTest() override {
    server.reset();
    SetLogSink(nullptr);
    for (const std::string& line : logs) {
      EXPECT_EQ(line.find(serverKey.String()), std::string::npos) << "the server's key in " << line;
    }
  }

  struct hello {
    core::ClientHandshake hs;
    Bytes datagram;  // type 1, path byte, Noise message 1
  };

  hello makeHello(const core::Key& devicePrivate, std::int64_t ts, std::uint8_t path = 1) {
    return helloOf(devicePrivate, core::HelloPayload{ts, "pc-1", "0.1.0"}, path);
  }
  hello helloOf(const core::Key& devicePrivate, const core::HelloPayload& payload,
                std::uint8_t path = 1) {
    const std::string json = core::Encode(payload);
    auto start = core::NewClientHandshake(bytesOf(json), devicePrivate, core::PublicKey(serverKey));
    EXPECT_TRUE(start);
    Bytes d{core::TypeHello, path};
    d.insert(d.end(), start->message.begin(), start->message.end());
    return {std::move(start->handshake), std::move(d)};
  }

  // Hands a datagram to the server as if it arrived on socket sock from
  // from, and lets the handshake worker answer it if it is a hello.
  void deliver(std::size_t sock, const Endpoint& from, Bytes d) {
    server->HandleDatagram(sock, from, d);
    server->AnswerHellos();
  }

  // The last datagram the server sent on sock; fails the test when there is none.
  RecordingSocket::sent lastSent(RecordingSocket& s) {
    EXPECT_FALSE(s.out.empty());
    if (s.out.empty()) return {};
    auto d = s.out.back();
    s.out.clear();
    return d;
  }

  // Takes the welcome out of what the server sent on sock; the rest stays.
  Bytes takeWelcome(RecordingSocket& s) {
    const auto it = std::find_if(s.out.begin(), s.out.end(), [](const auto& d) {
      return !d.bytes.empty() && d.bytes[0] == core::TypeWelcome;
    });
    EXPECT_NE(it, s.out.end()) << "no welcome";
    if (it == s.out.end()) return {};
    Bytes w = it->bytes;
    s.out.erase(it);
    return w;
  }

  struct finished {
    core::WelcomePayload welcome;
    core::SessionKeys keys{};
  };
  finished finish(hello& h, const Bytes& reply) {
    EXPECT_GE(reply.size(), 2u);
    EXPECT_EQ(reply[0], core::TypeWelcome);
    auto r = h.hs.Finish(ByteView(reply).subspan(2));
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    if (!r) return {};
    auto w = core::DecodeWelcome(
        std::string_view(reinterpret_cast<const char*>(r->payload.data()), r->payload.size()));
    EXPECT_TRUE(w);
    return {w ? *w : core::WelcomePayload{}, r->keys};
  }

  core::Key serverKey = keyFrom(1);
  core::Key laptopKey = keyFrom(40);
  core::Key phoneKey = keyFrom(80);
  core::Key strangerKey = keyFrom(120);
  TunnelNet net;
  Device laptop{"laptop", core::PublicKey(laptopKey), IPv4(10, 77, 0, 2)};
  Device phone{"phone", core::PublicKey(phoneKey), IPv4(10, 77, 0, 3)};
  fakes::FakeClock clock;
  RecordingSocket sock0, sock1;
  std::vector<std::string> logs;
  std::unique_ptr<Server> server;
};

TEST_F(ServerTest, WelcomesARegisteredDeviceWithItsTunnelSettings) {
  auto h = makeHello(laptopKey, kT0);
  deliver(0, kWifi, h.datagram);
  const auto reply = lastSent(sock0);
  EXPECT_EQ(reply.to, kWifi);
  EXPECT_EQ(reply.bytes[1], 1) << "the reply names the path it answers";
  const auto f = finish(h, reply.bytes);
  EXPECT_TRUE(f.welcome.Error.empty());
  EXPECT_NE(f.welcome.Session, 0u);
  EXPECT_EQ(f.welcome.Address, "10.77.0.2/24");
  EXPECT_EQ(f.welcome.Gateway, "10.77.0.1");
  EXPECT_EQ(f.welcome.DNS, std::vector<std::string>{"10.77.0.1"});
  EXPECT_EQ(f.welcome.MTU, 1400);
  const auto sessions = server->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].device, "laptop");
  EXPECT_EQ(sessions[0].id, f.welcome.Session);
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs.back().find("device \"laptop\" connected: session "), std::string::npos)
      << logs.back();
}

TEST_F(ServerTest, RefusesAnUnknownKeyWithAnErrText) {
  auto h = makeHello(strangerKey, kT0);
  deliver(0, kStranger, h.datagram);
  const auto f = finish(h, lastSent(sock0).bytes);
  EXPECT_EQ(f.welcome.Error, refusals::kUnknownDevice);
  EXPECT_EQ(f.welcome.Session, 0u);
  EXPECT_TRUE(server->Sessions().empty());
  EXPECT_EQ(server->Counters().refusals, 1u);
}

TEST_F(ServerTest, CopiesOfOneHelloOnEveryPathGetTheSameReplyAndOneSession) {
  auto h = makeHello(laptopKey, kT0, 1);
  Bytes copy2 = h.datagram, copy3 = h.datagram;
  copy2[1] = 2;
  copy3[1] = 3;
  deliver(0, kWifi, h.datagram);
  deliver(1, kLte, copy2);
  clock.Advance(2s);  // a slow path, still inside the device's wait
  deliver(0, kRebound, copy3);

  const auto r1 = sock0.out.at(0), r3 = sock0.out.at(1), r2 = sock1.out.at(0);
  EXPECT_EQ(r2.to, kLte);
  EXPECT_EQ(r3.to, kRebound);
  EXPECT_EQ(r2.bytes[1], 2);
  EXPECT_EQ(ByteView(r1.bytes).subspan(2).size(), ByteView(r2.bytes).subspan(2).size());
  EXPECT_TRUE(
      std::equal(r1.bytes.begin() + 2, r1.bytes.end(), r2.bytes.begin() + 2, r2.bytes.end()));
  EXPECT_TRUE(
      std::equal(r1.bytes.begin() + 2, r1.bytes.end(), r3.bytes.begin() + 2, r3.bytes.end()));
  EXPECT_EQ(server->Sessions().size(), 1u);
  const auto c = server->Counters();
  EXPECT_EQ(c.welcomes, 1u);
  EXPECT_EQ(c.copies, 2u);
  EXPECT_TRUE(finish(h, r2.bytes).welcome.Error.empty())
      << "any copy's reply completes the handshake";
}

// The replay rule across the cache's lifetime: a copy is answered from the
// cache, then recognised and ignored; an older or different hello with a ts
// that is not newer is refused; a newer one makes a new session.
TEST_F(ServerTest, RefusesHellosThatAreNotNewerThanTheLastAccepted) {
  auto first = makeHello(laptopKey, kT0);
  deliver(0, kWifi, first.datagram);
  const std::uint32_t firstID = finish(first, lastSent(sock0).bytes).welcome.Session;

  auto second = makeHello(laptopKey, kT0 + 5'000'000'000);
  deliver(0, kWifi, second.datagram);
  const std::uint32_t secondID = finish(second, lastSent(sock0).bytes).welcome.Session;
  ASSERT_NE(secondID, firstID);

  clock.Advance(hello_limits::kCacheLifetime + 1s);
  auto sameTS = makeHello(laptopKey, kT0 + 5'000'000'000);
  struct replayCase {
    const char* what;
    hello* h;
    bool answered;
    std::string_view err;  // checked where the test can read the reply
  };
  const replayCase cases[] = {
      {"capture of the first hello", &first, true, {}},
      {"another hello with the accepted ts", &sameTS, true, refusals::kStaleHello},
      {"late copy of the accepted hello", &second, false, {}},
  };
  for (const auto& c : cases) {
    deliver(0, kStranger, c.h->datagram);
    EXPECT_EQ(!sock0.out.empty(), c.answered) << c.what;
    if (c.answered && !c.err.empty()) {
      EXPECT_EQ(finish(*c.h, lastSent(sock0).bytes).welcome.Error, c.err) << c.what;
    }
    sock0.out.clear();
    const auto sessions = server->Sessions();
    ASSERT_EQ(sessions.size(), 1u) << c.what;
    EXPECT_EQ(sessions[0].id, secondID) << c.what;
  }
}

// The device side of one session: a client-role Session whose paths deliver
// into the server, and the server's answers pumped back into it.
class DeviceSide final {
 public:
  struct path final : core::Transport {
    DeviceSide* owner = nullptr;
    std::size_t sock = 0;
    Endpoint from;
    Result<> Send(ByteView d) override {
      owner->test->deliver(sock, from, Bytes(d.begin(), d.end()));
      return {};
    }
  };

  DeviceSide(ServerTest* t, const core::SessionKeys& keys, std::uint32_t id) : test(t) {
    session = std::move(*core::NewSession(
        id, false, [this](ByteView p) { received.emplace_back(p.begin(), p.end()); }, keys,
        t->clock));
  }
  void addPath(std::uint8_t id, std::size_t sock, const Endpoint& from) {
    auto p = std::make_unique<path>();
    p->owner = this;
    p->sock = sock;
    p->from = from;
    session->AddPath(id, "net" + std::to_string(id), p.get());
    paths.push_back(std::move(p));
  }
  // Hands everything the server sent to the device's session; returns the count.
  std::size_t pump(RecordingSocket& s) {
    std::size_t n = 0;
    for (auto& d : s.out) {
      auto h = core::ParseHeader(d.bytes);
      if (!h) continue;
      if (session->Receive(d.bytes, h->session, h->path, h->counter, nullptr)) ++n;
    }
    s.out.clear();
    return n;
  }

  ServerTest* test;
  std::unique_ptr<core::Session> session;
  std::vector<std::unique_ptr<path>> paths;
  std::vector<Bytes> received;
};

TEST_F(ServerTest, ForwardsBetweenTheTunAndTheDeviceAndKeepsThePathsAlive) {
  auto h = makeHello(laptopKey, kT0);
  deliver(0, kWifi, h.datagram);
  const auto f = finish(h, lastSent(sock0).bytes);
  DeviceSide dev(this, f.keys, f.welcome.Session);
  dev.addPath(1, 0, kWifi);

  // Device to server: its own packets reach the TUN, forged sources do not.
  const IPv4 me(10, 77, 0, 2), outside(192, 0, 2, 1);
  dev.session->SendIP(ipPacket(me, outside));
  dev.session->SendIP(ipPacket(IPv4(10, 77, 0, 3), outside));
  auto tun = server->TakeTunQueue();
  ASSERT_EQ(tun.size(), 1u);
  EXPECT_EQ(tun[0], ipPacket(me, outside));
  EXPECT_EQ(server->Counters().spoofed, 1u);

  // Server to device, by destination address; nothing for an address without a session.
  sock0.out.clear();
  server->HandleTunPacket(ipPacket(outside, me));
  server->HandleTunPacket(ipPacket(outside, IPv4(10, 77, 0, 3)));
  EXPECT_EQ(dev.pump(sock0), 1u);
  ASSERT_EQ(dev.received.size(), 1u);
  EXPECT_EQ(dev.received[0], ipPacket(outside, me));
  EXPECT_EQ(server->Counters().noRoute, 1u);

  // The server's timers ping the device's path well within its 8 s of patience.
  for (int i = 0; i < 40; ++i) {
    clock.Advance(200ms);
    server->Tick(clock.Now());
    ASSERT_GE(dev.pump(sock0), 1u) << "tick " << i;
  }
}

TEST_F(ServerTest, APathFollowsItsSourceOnlyOnceAPacketProvesAuthentic) {
  auto h = makeHello(laptopKey, kT0);
  deliver(0, kWifi, h.datagram);
  const auto f = finish(h, lastSent(sock0).bytes);
  DeviceSide dev(this, f.keys, f.welcome.Session);
  dev.addPath(1, 1, kLte);
  const IPv4 me(10, 77, 0, 2), outside(192, 0, 2, 1);
  dev.session->SendIP(ipPacket(me, outside));
  sock1.out.clear();

  // A forged packet with the session's number from elsewhere changes nothing.
  Bytes forged(64, 0xee);
  forged[0] = core::TypeSealed;
  core::PutU32(forged.data() + 1, f.welcome.Session);
  forged[5] = 1;
  core::PutU64(forged.data() + 6, 999);
  deliver(0, kStranger, forged);
  EXPECT_EQ(server->Counters().rejected, 1u);
  server->HandleTunPacket(ipPacket(outside, me));
  ASSERT_EQ(sock1.out.size(), 1u);
  EXPECT_EQ(sock1.out.back().to, kLte);
  sock1.out.clear();

  // The device's NAT moves the path: its next packet moves the answers too.
  dev.paths[0]->from = kRebound;
  dev.session->SendIP(ipPacket(me, outside));
  sock1.out.clear();
  server->HandleTunPacket(ipPacket(outside, me));
  ASSERT_EQ(sock1.out.size(), 1u);
  EXPECT_EQ(sock1.out.back().to, kRebound);
}

TEST_F(ServerTest, AReconnectingDeviceGetsAFreshSessionAndTheOldOneCloses) {
  auto first = makeHello(laptopKey, kT0);
  deliver(0, kWifi, first.datagram);
  const auto f1 = finish(first, takeWelcome(sock0));
  DeviceSide old(this, f1.keys, f1.welcome.Session);
  old.addPath(1, 0, kWifi);
  old.session->SendIP(ipPacket(IPv4(10, 77, 0, 2), IPv4(192, 0, 2, 1)));
  sock0.out.clear();

  bool oldClosed = false;
  old.session->OnClose = [&] { oldClosed = true; };

  auto second = makeHello(laptopKey, kT0 + 1);
  deliver(0, kWifi, second.datagram);
  const auto f2 = finish(second, takeWelcome(sock0));
  ASSERT_NE(f2.welcome.Session, f1.welcome.Session);
  EXPECT_EQ(f2.welcome.Address, f1.welcome.Address) << "the address stays with the device";
  const auto sessions = server->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, f2.welcome.Session);

  // The old session told the device it ended, on the path it knew.
  EXPECT_GE(old.pump(sock0), 1u);
  EXPECT_TRUE(oldClosed);

  // Packets of the old session now go nowhere.
  const auto before = server->Counters().unknownSession;
  old.session->SendIP(ipPacket(IPv4(10, 77, 0, 2), IPv4(192, 0, 2, 1)));
  EXPECT_EQ(server->Counters().unknownSession, before + 1);
}

// A probe gets the welcome the device's own hello would get, and the live
// session stays. The server knows a probe by its "probe" key only: a device
// whose host is called "probe" reconnects like any other.
TEST_F(ServerTest, AProbeIsWelcomedAndTheLiveSessionStays) {
  struct probeCase {
    const char* what;
    std::string host;
    bool probe;
  };
  const probeCase cases[] = {
      {"probe", "probe", true},
      {"the device's own hello from a host called probe", "probe", false},
  };
  const IPv4 me(10, 77, 0, 2), outside(192, 0, 2, 1);
  std::int64_t ts = kT0;
  for (const auto& c : cases) {
    auto first = makeHello(laptopKey, ts += 10);
    deliver(0, kWifi, first.datagram);
    const auto f1 = finish(first, takeWelcome(sock0));
    DeviceSide live(this, f1.keys, f1.welcome.Session);
    live.addPath(1, 0, kWifi);
    live.session->Tick(clock.Now());  // its first pings: the server learns the path
    sock0.out.clear();
    server->TakeTunQueue();
    logs.clear();

    auto h = helloOf(laptopKey, core::HelloPayload{ts + 1, c.host, "0.1.0", c.probe});
    deliver(1, kLte, h.datagram);
    const auto f2 = finish(h, takeWelcome(sock1));
    EXPECT_EQ(f2.welcome.Error, "") << c.what;
    EXPECT_EQ(f2.welcome.Address, f1.welcome.Address) << c.what;
    EXPECT_EQ(f2.welcome.Gateway, f1.welcome.Gateway) << c.what;
    EXPECT_EQ(f2.welcome.DNS, f1.welcome.DNS) << c.what;
    EXPECT_EQ(f2.welcome.MTU, f1.welcome.MTU) << c.what;
    EXPECT_NE(f2.welcome.Session, 0u) << c.what;

    const auto sessions = server->Sessions();
    ASSERT_EQ(sessions.size(), 1u) << c.what;
    EXPECT_EQ(sessions[0].id, c.probe ? f1.welcome.Session : f2.welcome.Session) << c.what;
    const bool replacedLine = std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
      return l.find("replacing session") != std::string::npos;
    });
    EXPECT_EQ(replacedLine, !c.probe) << c.what;

    // The live session still carries data both ways, or no longer at all.
    live.session->SendIP(ipPacket(me, outside));
    EXPECT_EQ(server->TakeTunQueue().size(), c.probe ? 1u : 0u) << c.what;
    sock0.out.clear();
    server->HandleTunPacket(ipPacket(outside, me));
    live.pump(sock0);
    EXPECT_EQ(live.received.size(), c.probe ? 1u : 0u) << c.what;
  }
}

// A probe creates nothing and leaves the replay state alone: a probe
// captured and sent again changes nothing, and the device's next hello is
// judged against its last real one. A probe that is not newer than that
// gets the refusal that hello would.
TEST_F(ServerTest, AProbeCreatesNothingAndLeavesTheReplayStateAlone) {
  const auto probeAt = [&](std::int64_t ts) {
    return helloOf(laptopKey, core::HelloPayload{ts, "pc-1", "0.1.0", true});
  };
  const auto liveID = [&] {
    const auto sessions = server->Sessions();
    return sessions.size() == 1 ? sessions[0].id : 0;
  };
  auto early = probeAt(kT0 - 1);
  deliver(0, kWifi, early.datagram);
  EXPECT_EQ(finish(early, takeWelcome(sock0)).welcome.Error, "");
  EXPECT_TRUE(server->Sessions().empty());

  auto first = makeHello(laptopKey, kT0);
  deliver(0, kWifi, first.datagram);
  const std::uint32_t firstID = finish(first, takeWelcome(sock0)).welcome.Session;

  auto ahead = probeAt(kT0 + 10'000'000'000);
  deliver(0, kWifi, ahead.datagram);
  EXPECT_EQ(finish(ahead, takeWelcome(sock0)).welcome.Error, "");
  for (const Duration later : {Duration(0s), hello_limits::kCacheLifetime + 1s}) {
    clock.Advance(later);
    deliver(0, kStranger, ahead.datagram);
    EXPECT_EQ(liveID(), firstID) << "probe sent again " << Seconds(later) << " s later";
    sock0.out.clear();
  }
  EXPECT_EQ(server->Counters().welcomes, 1u);

  auto stale = probeAt(kT0);
  deliver(0, kWifi, stale.datagram);
  EXPECT_EQ(finish(stale, takeWelcome(sock0)).welcome.Error, refusals::kStaleHello);
  EXPECT_EQ(liveID(), firstID);

  // Older than the probe, newer than the last real hello: the device reconnects.
  auto next = makeHello(laptopKey, kT0 + 5'000'000'000);
  deliver(0, kWifi, next.datagram);
  const auto f = finish(next, takeWelcome(sock0));
  EXPECT_EQ(f.welcome.Error, "");
  EXPECT_NE(f.welcome.Session, firstID);
  EXPECT_EQ(liveID(), f.welcome.Session);
}

// A probe sent again, from anywhere, gets the first answer from the probe
// cache without new handshake work; once the cache forgot it, no answer at
// all. Neither touches the live session or the hellos' replay state.
TEST_F(ServerTest, ACopiedProbeGetsTheCachedAnswerThenNone) {
  auto live = makeHello(laptopKey, kT0);
  deliver(0, kWifi, live.datagram);
  const std::uint32_t liveID = finish(live, takeWelcome(sock0)).welcome.Session;
  auto probe = helloOf(laptopKey, core::HelloPayload{kT0 + 1, "pc-1", "0.1.0", true});
  deliver(0, kWifi, probe.datagram);
  const Bytes answer = takeWelcome(sock0);
  EXPECT_EQ(finish(probe, answer).welcome.Error, "");

  struct copyCase {
    const char* what;
    Duration after;
    Endpoint from;
    bool answered;
  };
  const copyCase cases[] = {
      {"at once, from the probe's source", 0s, kWifi, true},
      {"from a source the copy claims", 1s, kStranger, true},
      {"once the cache forgot it", hello_limits::kCacheLifetime, kStranger, false},
      {"an hour later", 1h, kWifi, false},
  };
  for (const copyCase& c : cases) {
    clock.Advance(c.after);
    deliver(0, c.from, probe.datagram);
    if (c.answered) {
      const auto sent = lastSent(sock0);
      EXPECT_EQ(sent.to, c.from) << c.what;
      EXPECT_EQ(sent.bytes, answer) << c.what;
    } else {
      EXPECT_TRUE(sock0.out.empty()) << c.what;
    }
    sock0.out.clear();
  }
  const auto counters = server->Counters();
  EXPECT_EQ(counters.probes, 1u) << "one handshake for the probe and all its copies";
  EXPECT_EQ(counters.copies, 2u);
  EXPECT_EQ(counters.lateCopies, 2u);
  ASSERT_EQ(server->Sessions().size(), 1u);
  EXPECT_EQ(server->Sessions()[0].id, liveID);

  // The device's next probe and its next hello are answered as ever.
  auto nextProbe = helloOf(laptopKey, core::HelloPayload{kT0 + 2, "pc-1", "0.1.0", true});
  deliver(0, kWifi, nextProbe.datagram);
  EXPECT_EQ(finish(nextProbe, takeWelcome(sock0)).welcome.Error, "");
  auto next = makeHello(laptopKey, kT0 + 2);
  deliver(0, kWifi, next.datagram);
  EXPECT_NE(finish(next, takeWelcome(sock0)).welcome.Session, liveID);
}

// Junk hellos from many sources fill the handshake queue. Unknown sources
// are dropped at the full queue; a source welcomed before takes the place
// of one of them and is answered first.
TEST_F(ServerTest, AKnownSourceGetsAheadOfAFloodThatFillsTheQueue) {
  auto first = makeHello(laptopKey, kT0);
  deliver(0, kWifi, first.datagram);  // kWifi's address is known from here on
  sock0.out.clear();
  Bytes junk(core::wire::kHandshakeFrameBytes + core::noise::kMessage1Overhead + 40, 0x5a);
  junk[0] = core::TypeHello;
  const std::size_t extra = 10;
  for (std::uint32_t i = 0; i < handshake_limits::kQueueHellos + extra; ++i)
    server->HandleDatagram(0, Endpoint{IPv4::FromUint(0x0a000000 + i), 1000}, junk);
  EXPECT_EQ(server->Counters().queueDropped, extra);

  auto again = makeHello(laptopKey, kT0 + 1);
  server->HandleDatagram(0, kWifi, again.datagram);
  auto stranger = makeHello(phoneKey, kT0);  // registered, but never welcomed from kLte
  server->HandleDatagram(1, kLte, stranger.datagram);
  auto c = server->Counters();
  EXPECT_EQ(c.displaced, 1u);
  EXPECT_EQ(c.queueDropped, extra + 1);

  EXPECT_EQ(server->AnswerHellos(), handshake_limits::kQueueHellos);
  ASSERT_FALSE(sock0.out.empty());
  EXPECT_EQ(sock0.out.front().to, kWifi) << "the known source was answered first";
  const auto f = finish(again, sock0.out.front().bytes);
  EXPECT_EQ(f.welcome.Error, "");
  ASSERT_EQ(server->Sessions().size(), 1u);
  EXPECT_EQ(server->Sessions()[0].id, f.welcome.Session);
  EXPECT_TRUE(sock1.out.empty());
}

// Junk from many sources spends the unknown sources' budget: an unknown
// device waits like everyone else, a device welcomed before from the same
// address spends a budget of its own.
TEST_F(ServerTest, AFloodThatSpendsTheBudgetLeavesKnownSourcesTheirOwn) {
  auto first = makeHello(laptopKey, kT0);
  deliver(0, kWifi, first.datagram);
  sock0.out.clear();
  Bytes junk(core::wire::kHandshakeFrameBytes + core::noise::kMessage1Overhead + 40, 0x5a);
  junk[0] = core::TypeHello;
  const int over = 5;
  // The laptop's first hello, from a source unknown then, spent one token.
  for (std::uint32_t i = 0; i < hello_limits::kGlobalBurst - 1 + over; ++i)
    deliver(0, Endpoint{IPv4::FromUint(0x0a000000 + i), 1000}, junk);
  EXPECT_EQ(server->Counters().limited, static_cast<std::uint64_t>(over));

  auto phone1 = makeHello(phoneKey, kT0);
  deliver(1, kLte, phone1.datagram);
  EXPECT_TRUE(sock1.out.empty()) << "an unknown source waits for the budget";
  auto again = makeHello(laptopKey, kT0 + 1);
  deliver(0, kWifi, again.datagram);
  EXPECT_EQ(finish(again, lastSent(sock0).bytes).welcome.Error, "");
}

TEST_F(ServerTest, AReconnectRightAfterACloseEndsTheOldSessionAsClosed) {
  auto first = makeHello(laptopKey, kT0);
  deliver(0, kWifi, first.datagram);
  const auto f1 = finish(first, takeWelcome(sock0));
  DeviceSide old(this, f1.keys, f1.welcome.Session);
  old.addPath(1, 0, kWifi);
  old.session->Tick(clock.Now());  // its first pings: the server learns the path
  old.session->Close();            // and no housekeeping runs before the next hello
  bool toldAgain = false;
  old.session->OnClose = [&] { toldAgain = true; };
  sock0.out.clear();
  logs.clear();

  auto second = makeHello(laptopKey, kT0 + 1);
  deliver(0, kWifi, second.datagram);
  const auto f2 = finish(second, takeWelcome(sock0));
  old.pump(sock0);
  EXPECT_FALSE(toldAgain) << "a session the device closed is not closed again";
  ASSERT_EQ(server->Sessions().size(), 1u);
  EXPECT_EQ(server->Sessions()[0].id, f2.welcome.Session);
  bool closedLine = false;
  for (const std::string& line : logs) {
    EXPECT_EQ(line.find("replacing"), std::string::npos) << line;
    closedLine = closedLine || line.find("closed by the device") != std::string::npos;
  }
  EXPECT_TRUE(closedLine);
}

TEST_F(ServerTest, DropsSessionsThatTheDeviceClosedOrThatFellSilent) {
  auto a = makeHello(laptopKey, kT0);
  deliver(0, kWifi, a.datagram);
  const auto fa = finish(a, lastSent(sock0).bytes);
  auto b = makeHello(phoneKey, kT0);
  deliver(1, kLte, b.datagram);
  const auto fb = finish(b, lastSent(sock1).bytes);
  DeviceSide closing(this, fa.keys, fa.welcome.Session);
  closing.addPath(1, 0, kWifi);
  closing.session->Tick(clock.Now());  // its first pings: the server learns the path
  ASSERT_EQ(server->Sessions().size(), 2u);

  closing.session->Close();
  server->Housekeeping(clock.Now());
  auto left = server->Sessions();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, fb.welcome.Session);

  clock.Advance(server_limits::kSessionIdle);
  server->Housekeeping(clock.Now());
  EXPECT_EQ(server->Sessions().size(), 1u) << "exactly the idle time is not yet too long";
  clock.Advance(1s);
  server->Housekeeping(clock.Now());
  EXPECT_TRUE(server->Sessions().empty());
}

TEST_F(ServerTest, ARemovedDeviceLosesItsSessionAndIsRefused) {
  auto a = makeHello(laptopKey, kT0);
  deliver(0, kWifi, a.datagram);
  ASSERT_EQ(server->Sessions().size(), 1u);
  sock0.out.clear();

  server->SetDevices({phone});
  EXPECT_TRUE(server->Sessions().empty());
  auto again = makeHello(laptopKey, kT0 + 1);
  deliver(0, kWifi, again.datagram);
  EXPECT_EQ(finish(again, lastSent(sock0).bytes).welcome.Error, refusals::kUnknownDevice);

  // Registered again at the same address: its replay state was forgotten with it.
  server->SetDevices({phone, laptop});
  auto back = makeHello(laptopKey, kT0);
  deliver(0, kWifi, back.datagram);
  const auto f = finish(back, lastSent(sock0).bytes);
  EXPECT_TRUE(f.welcome.Error.empty());
  EXPECT_EQ(f.welcome.Address, "10.77.0.2/24");
}

TEST_F(ServerTest, DropsWhatIsNotAHelloOrAPacketOfALiveSession) {
  struct dropCase {
    const char* what;
    Bytes datagram;
    std::uint64_t ServerCounters::*counter;
  };
  Bytes sealedUnknown(40, 0);
  sealedUnknown[0] = core::TypeSealed;
  core::PutU32(sealedUnknown.data() + 1, 0x12345678);
  Bytes shortSealed(29, 0);
  shortSealed[0] = core::TypeSealed;
  Bytes shortHello{core::TypeHello, 1, 0, 0, 0};
  Bytes garbledHello(2 + 96 + 20, 0x5a);
  garbledHello[0] = core::TypeHello;
  const dropCase cases[] = {
      {"one byte", Bytes{core::TypeHello}, &ServerCounters::dropped},
      {"unknown type", Bytes(40, 9), &ServerCounters::dropped},
      {"welcome sent to the server", Bytes(40, core::TypeWelcome), &ServerCounters::dropped},
      {"protected packet under 30 bytes", shortSealed, &ServerCounters::dropped},
      {"protected packet of no session", sealedUnknown, &ServerCounters::unknownSession},
      {"hello too short for Noise", shortHello, &ServerCounters::badHellos},
      {"hello that is no Noise message", garbledHello, &ServerCounters::badHellos},
  };
  for (const auto& c : cases) {
    const auto before = server->Counters().*c.counter;
    deliver(0, kStranger, c.datagram);
    EXPECT_EQ(server->Counters().*c.counter, before + 1) << c.what;
    EXPECT_TRUE(sock0.out.empty()) << c.what;
  }
}

TEST_F(ServerTest, OneSourceCannotMakeUnboundedHandshakeWork) {
  const int sent = static_cast<int>(hello_limits::kSourceBurst) + 20;
  for (int i = 0; i < sent; ++i) deliver(0, kStranger, makeHello(strangerKey, kT0 + i).datagram);
  auto c = server->Counters();
  EXPECT_EQ(c.refusals, static_cast<std::uint64_t>(hello_limits::kSourceBurst));
  EXPECT_EQ(c.limited, 20u);

  // Other sources are not held back, and the source's bucket refills.
  auto h = makeHello(laptopKey, kT0);
  deliver(0, kWifi, h.datagram);
  EXPECT_EQ(server->Counters().welcomes, 1u);
  clock.Advance(1s);
  for (int i = 0; i < 10; ++i)
    deliver(0, kStranger, makeHello(strangerKey, kT0 + 100 + i).datagram);
  c = server->Counters();
  EXPECT_EQ(c.refusals, static_cast<std::uint64_t>(hello_limits::kSourceBurst +
                                                   hello_limits::kSourcePerSecond));
}

// ---- Read loops ----------------------------------------------------------------

// Waits for Close, then fails as closed in words of its own.
class WordySocket final : public net::UdpSocket {
 public:
  Result<> SendTo(std::span<const std::uint8_t>, const Endpoint&) override { return {}; }
  Result<std::size_t> RecvFrom(std::span<std::uint8_t>, Endpoint&) override {
    std::unique_lock lock(mu_);
    closing_.wait(lock, [this] { return closed_; });
    return Fail(ErrorKind::Closed, "the socket went away");
  }
  Result<> SetReadBuffer(int) override { return {}; }
  Result<> SetWriteBuffer(int) override { return {}; }
  Endpoint LocalAddr() const override { return {}; }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    closing_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable closing_;
  bool closed_ = false;  // guarded by mu_
};

// Short of buffers twice, then one packet, then waits for Close; every
// failure is worded in its own way.
class WordyTun final : public net::TunDevice {
 public:
  explicit WordyTun(Bytes packet) : packet_(std::move(packet)) {}

  int BatchSize() const override { return 1; }
  Result<int> Read(std::span<std::vector<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                   std::size_t offset) override {
    std::unique_lock lock(mu_);
    if (busy_ > 0) {
      --busy_;
      return Fail(ErrorKind::WouldBlock, "no buffer space for now");
    }
    if (!packet_.empty()) {
      std::memcpy(bufs[0].data() + offset, packet_.data(), packet_.size());
      sizes[0] = packet_.size();
      packet_.clear();
      return 1;
    }
    closing_.wait(lock, [this] { return closed_; });
    return Fail(ErrorKind::Closed, "the adapter went away");
  }
  Result<> Write(std::span<const std::vector<std::uint8_t>>, std::size_t) override { return {}; }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    closing_.notify_all();
  }
  std::string Name() const override { return "wordy"; }

 private:
  std::mutex mu_;
  std::condition_variable closing_;
  int busy_ = 2;         // guarded by mu_
  Bytes packet_;         // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// The loops go by the error's kind: worded as Linux's or not, a recoverable
// read is read again and a closed device ends its reader, so Run returns.
TEST(ServerLoops, GoByTheErrorsKindWhateverItsWords) {
  ASSERT_TRUE(core::crypto::Init());
  WordySocket sock;
  WordyTun tun(ipPacket(IPv4(192, 0, 2, 1), IPv4(10, 77, 0, 9)));  // no device holds 10.77.0.9
  const SteadyClock clock;
  Server srv(ServerConfig{keyFrom(7), *ParseTunnelNet("10.77.0.0/24"), {}, 1400},
             std::vector<net::UdpSocket*>{&sock}, &tun, clock);
  std::jthread runner([&](std::stop_token stop) { srv.Run(stop); });
  EXPECT_TRUE(support::waitFor([&] { return srv.Counters().noRoute == 1; }));
  runner.request_stop();
  runner.join();  // the tasks ended on the closed errors
}

TEST(HelloCache, KeepsAtMostItsCapacityAndForgetsAfterItsLifetime) {
  HelloCache cache;
  TimePoint now{std::chrono::seconds(1)};
  const auto digest = [](std::uint32_t i) {
    Digest d{};
    core::PutU32(d.data(), i);
    return d;
  };
  const std::size_t n = hello_limits::kCacheEntries + 100;
  for (std::uint32_t i = 0; i < n; ++i) cache.Insert(digest(i), Bytes{1, 2, 3}, now);
  EXPECT_EQ(cache.Size(), hello_limits::kCacheEntries);
  EXPECT_EQ(cache.Find(digest(0), now), nullptr) << "the oldest made room";
  EXPECT_EQ(cache.Find(digest(99), now), nullptr);
  ASSERT_NE(cache.Find(digest(100), now), nullptr);
  EXPECT_EQ(*cache.Find(digest(static_cast<std::uint32_t>(n - 1)), now), (Bytes{1, 2, 3}));

  now += hello_limits::kCacheLifetime - 1ms;
  EXPECT_NE(cache.Find(digest(100), now), nullptr);
  now += 1ms;
  EXPECT_EQ(cache.Find(digest(100), now), nullptr);
  EXPECT_EQ(cache.Size(), 0u);
}

// When full, the queue drops an unknown source's hello, and a known
// source's takes the place of the newest unknown one; known sources leave first.
TEST(HandshakeQueue, KnownSourcesLeaveFirstAndAreDroppedLast) {
  HandshakeQueue q;
  const auto hello = [](std::uint32_t n, bool known) {
    return QueuedHello{0, Endpoint{IPv4::FromUint(n), 1}, 1, Bytes{1}, known};
  };
  for (std::uint32_t i = 0; i < handshake_limits::kQueueHellos - 1; ++i)
    EXPECT_EQ(q.Push(hello(i, false)), HandshakeQueue::Pushed::Queued);
  struct pushCase {
    std::uint32_t n;
    bool known;
    HandshakeQueue::Pushed want;
  };
  const pushCase cases[] = {
      {9001, true, HandshakeQueue::Pushed::Queued},  // the last place
      {9002, false, HandshakeQueue::Pushed::Dropped},
      {9003, true, HandshakeQueue::Pushed::QueuedDisplacing},
  };
  for (const pushCase& c : cases) EXPECT_EQ(q.Push(hello(c.n, c.known)), c.want) << c.n;
  EXPECT_EQ(q.Size(), handshake_limits::kQueueHellos);
  EXPECT_EQ(q.TryPop()->from.addr.Uint(), 9001u);
  EXPECT_EQ(q.TryPop()->from.addr.Uint(), 9003u);
  EXPECT_EQ(q.TryPop()->from.addr.Uint(), 0u) << "then the unknown ones, oldest first";
  std::uint32_t last = 0;
  while (auto h = q.TryPop()) last = h->from.addr.Uint();
  EXPECT_EQ(last, handshake_limits::kQueueHellos - 3) << "the newest unknown one made room";
}

TEST(KnownSources, ForgetASourceAnHourAfterItsLastWelcome) {
  KnownSources known;
  TimePoint now{std::chrono::seconds(1)};
  const IPv4 a(198, 51, 100, 7);
  EXPECT_FALSE(known.Known(a, now));
  known.Welcomed(a, now);
  EXPECT_TRUE(known.Known(a, now + handshake_limits::kKnownFor - 1ms));
  EXPECT_FALSE(known.Known(a, now + handshake_limits::kKnownFor));
  EXPECT_EQ(known.Size(), 0u);
}

TEST(TokenBucket, GivesABurstThenItsRate) {
  TokenBucket b(3, 2);
  TimePoint now{std::chrono::seconds(1)};
  int taken = 0;
  for (int i = 0; i < 10; ++i) taken += b.Take(now);
  EXPECT_EQ(taken, 3);
  now += 500ms;
  EXPECT_TRUE(b.Take(now));
  EXPECT_FALSE(b.Take(now));
  now += std::chrono::seconds(60);
  taken = 0;
  for (int i = 0; i < 10; ++i) taken += b.Take(now);
  EXPECT_EQ(taken, 3) << "never more than the burst";
}

}  // namespace
}  // namespace kestrune::server
