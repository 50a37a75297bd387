// session_mtu_test.cc: the path MTU search as two sessions (device and
// server role) run it over links that drop every datagram above their MTU,
// silently, as a router that drops ICMP does; in virtual time.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <vector>

#include "core/session.h"
#include "tests/fakes/fake_clock.h"

namespace kestrune::core {
namespace {

using namespace std::chrono_literals;
using fakes::FakeClock;

constexpr std::uint32_t kID = 0x01020304;
constexpr std::size_t kTunnelMtu = 1420;  // full size 1496

SessionKeys testKeys() {
  SessionKeys k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

class Queue final : public Transport {
 public:
  Result<> Send(ByteView d) override {
    sent.emplace_back(d.begin(), d.end());
    return {};
  }
  std::deque<Bytes> sent;
};

// An IPv4 packet of len bytes; Don't Fragment when df.
Bytes ipv4(std::uint8_t proto, std::size_t len, bool df = true) {
  Bytes p(len, 0xAB);
  p[0] = 0x45;
  PutU16(p.data() + 2, static_cast<std::uint16_t>(len));
  PutU16(p.data() + 6, df ? 0x4000 : 0);
  p[9] = proto;
  PutU32(p.data() + 12, 0x0A4D0002);
  PutU32(p.data() + 16, 0x5DB8D822);
  return p;
}
Bytes tcpBulk(std::size_t len) {
  Bytes p = ipv4(6, len);
  p[20 + 12] = 5 << 4;
  p[20 + 13] = 0x10;  // ACK
  return p;
}
// A SYN (or SYN-ACK) announcing mss.
Bytes syn(std::uint16_t mss, bool ack) {
  Bytes p = ipv4(6, 44);
  p[20 + 12] = 6 << 4;
  p[20 + 13] = ack ? 0x12 : 0x02;
  PutU16(p.data() + 20 + 16, 0);
  p[40] = 2;
  p[41] = 4;
  PutU16(p.data() + 42, mss);
  return p;
}

// A device and a server session joined by two links of the given MTUs (the
// largest IPv4 datagram each carries, both ways). Bond mode on the device, so
// bulk goes by arrival alone.
struct Pair {
  FakeClock clock;
  std::vector<Bytes> atServer, atDevice;
  std::unique_ptr<Session> dev, srv;
  std::array<Queue, 2> up, down;
  std::array<std::size_t, 2> mtu;
  std::array<std::size_t, 2> lost{};     // datagrams over the MTU, dropped
  std::array<std::size_t, 2> largest{};  // the largest datagram carried
  std::vector<std::pair<Bytes, std::size_t>> tooBig;

  explicit Pair(std::array<std::size_t, 2> mtus) : mtu(mtus) {
    dev = std::move(*NewSession(
        kID, false, [this](ByteView p) { atDevice.emplace_back(p.begin(), p.end()); }, testKeys(),
        clock));
    srv = std::move(*NewSession(
        kID, true, [this](ByteView p) { atServer.emplace_back(p.begin(), p.end()); }, testKeys(),
        clock));
    for (Session* s : {dev.get(), srv.get()}) {
      s->SetTunnelMtu(kTunnelMtu);
      s->OnTooBig = [this](ByteView p, std::size_t m) {
        tooBig.emplace_back(Bytes(p.begin(), p.end()), m);
      };
    }
    dev->SetMode(Mode::Bond);
    dev->AddPath(1, "wifi", &up[0]);
    dev->AddPath(2, "lte", &up[1]);
  }

  // Carries what waits on the links; a datagram over a link's MTU is lost.
  void pump() {
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < 2; ++i) {
        carry(up[i], i, *srv, &down[i]);
        carry(down[i], i, *dev, nullptr);
      }
    }
  }
  void carry(Queue& q, std::size_t i, Session& to, Transport* back) {
    for (; !q.sent.empty(); q.sent.pop_front()) {
      Bytes& d = q.sent.front();
      const std::size_t outer = d.size() + 28;  // IPv4 and UDP headers
      if (outer > mtu[i]) {
        ++lost[i];
        continue;
      }
      largest[i] = std::max(largest[i], outer);
      const auto h = ParseHeader(d);
      ASSERT_TRUE(h);
      (void)to.Receive(d, h->session, h->path, h->counter, back);
    }
  }
  void run(Duration d) {
    for (Duration t{}; t < d; t += 5ms) {
      dev->Tick(clock.Now());
      srv->Tick(clock.Now());
      pump();
      clock.Advance(5ms);
    }
  }
  std::size_t mtuOf(Session& s, std::size_t i) { return s.Stats().Paths.at(i).Mtu; }
};

TEST(SessionMtu, BothSidesFindEachPathsMtuWithinFiveSeconds) {
  Pair pair({1500, 1400});
  EXPECT_EQ(pair.mtuOf(*pair.dev, 0), pmtu_limits::kBaseBytes) << "the base size until confirmed";
  pair.run(5s);
  EXPECT_EQ(pair.mtuOf(*pair.dev, 0), 1496u);
  EXPECT_EQ(pair.mtuOf(*pair.dev, 1), 1400u);
  EXPECT_EQ(pair.mtuOf(*pair.srv, 0), 1496u);
  EXPECT_EQ(pair.mtuOf(*pair.srv, 1), 1400u);
  const json::Ordered j = ToJson(pair.dev->Stats().Paths.at(1));
  EXPECT_EQ(j["mtu"], 1400);
}

// Packets too large for a path go to the paths they fit, in every class; a
// packet that fits nowhere is answered (Don't Fragment) or cut (otherwise).
TEST(SessionMtu, PacketsGoOnlyWhereTheyFit) {
  Pair pair({1500, 1400});
  pair.run(5s);
  const std::array<std::size_t, 2> lostBefore = pair.lost;
  pair.atServer.clear();
  std::vector<Bytes> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(tcpBulk(i % 2 == 0 ? 1420 : 1300));
    pair.dev->SendIP(sent.back());
    pair.run(10ms);
  }
  Bytes echo = ipv4(1, 1400);  // interactive: would go on both paths in auto mode
  pair.dev->SetMode(Mode::Auto);
  pair.dev->SendIP(echo);
  sent.push_back(echo);
  pair.run(1s);
  EXPECT_EQ(pair.lost, lostBefore) << "nothing sent where it does not fit";
  EXPECT_EQ(pair.atServer, sent);
  EXPECT_EQ(pair.dev->Stats().Dropped, 0u);
  EXPECT_GT(pair.dev->Stats().Paths[1].TxBytes, 0u) << "the small path still carries its share";
}

TEST(SessionMtu, APacketThatFitsNoPathIsAnsweredOrFragmented) {
  Pair pair({1400, 1400});
  pair.run(5s);
  pair.atServer.clear();
  const Bytes df = tcpBulk(1420);
  pair.dev->SendIP(df);
  ASSERT_EQ(pair.tooBig.size(), 1u);
  EXPECT_EQ(pair.tooBig[0].first, df);
  EXPECT_EQ(pair.tooBig[0].second, 1324u) << "1400 - 76: the largest IP packet that fits";

  const Bytes plain = ipv4(17, 1420, false);
  pair.dev->SendIP(plain);
  pair.run(100ms);
  ASSERT_EQ(pair.atServer.size(), 2u) << "two fragments";
  EXPECT_EQ(pair.atServer[0].size(), 1324u - (1324u - 20) % 8);
  EXPECT_EQ(pair.tooBig.size(), 1u);
}

// While a search may still raise a path, a packet that fits none is dropped,
// not answered: an answer would shrink its sender's packets for minutes. A
// new path carries nothing above the base size, so it is never a black hole.
TEST(SessionMtu, ANewPathCarriesOnlyTheBaseSizeAndAnswersNothingWhileSearching) {
  Pair pair({1400, 1400});
  pair.run(5ms);
  pair.dev->SendIP(tcpBulk(1420));
  pair.dev->SendIP(tcpBulk(1124));  // 1200 outer: the base size
  pair.run(5ms);
  EXPECT_TRUE(pair.tooBig.empty());
  EXPECT_EQ(pair.dev->Stats().Dropped, 1u);
  EXPECT_EQ(pair.atServer.size(), 1u);
  EXPECT_EQ(pair.lost[0] + pair.lost[1], 2u) << "only the first probe of each path is lost";
}

// SYNs are clamped at both ends, in both directions, to the smallest alive
// path; once every path carries the full size they pass unchanged.
TEST(SessionMtu, SynsAreClampedToTheSmallestPath) {
  struct Case {
    std::array<std::size_t, 2> mtus;
    std::uint16_t want;
  };
  const Case cases[] = {{{1500, 1400}, 1284}, {{1500, 1500}, 1380}, {{1400, 1300}, 1184}};
  for (const Case& c : cases) {
    Pair pair(c.mtus);
    pair.run(5s);
    pair.atServer.clear();
    pair.atDevice.clear();
    pair.dev->SendIP(syn(1380, false));
    pair.srv->SendIP(syn(1460, true));
    pair.run(50ms);
    ASSERT_EQ(pair.atServer.size(), 1u);
    ASSERT_EQ(pair.atDevice.size(), 1u);
    EXPECT_EQ(GetU16(pair.atServer[0].data() + 42), c.want) << c.mtus[1];
    EXPECT_EQ(GetU16(pair.atDevice[0].data() + 42), c.want == 1380 ? 1460 : c.want) << c.mtus[1];
  }
}

// A path whose MTU shrinks later (a route change, ICMP dropped) is found out
// by its losses, falls back and finds its new size.
TEST(SessionMtu, ABlackHoleIsFoundAndTheTrafficMoves) {
  Pair pair({1500, 1500});
  pair.run(5s);
  ASSERT_EQ(pair.mtuOf(*pair.dev, 1), 1496u);
  pair.mtu[1] = 1400;
  for (int i = 0; i < 2000; ++i) {
    pair.dev->SendIP(tcpBulk(1420));
    pair.dev->SendIP(tcpBulk(200));
    if (i % 4 == 0) pair.run(5ms);
  }
  pair.run(5s);
  EXPECT_EQ(pair.mtuOf(*pair.dev, 1), 1400u);
  const std::size_t lost = pair.lost[1];
  pair.atServer.clear();
  for (int i = 0; i < 100; ++i) {
    pair.dev->SendIP(tcpBulk(1420));
    pair.run(10ms);
  }
  pair.run(1s);
  EXPECT_EQ(pair.lost[1], lost) << "large packets no longer go on path 2";
  EXPECT_EQ(pair.atServer.size(), 100u);
}

}  // namespace
}  // namespace kestrune::core
