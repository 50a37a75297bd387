// session_test.cc: the session on virtual time. A fake clock, transports that
// capture datagrams, and a peer cryptoState that opens what the session sends
// and seals what it receives; two sessions (device and server role) joined
// through the same transports exchange traffic both ways.
#include "core/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "tests/fakes/fake_clock.h"

namespace kestrune::core {
namespace {

using namespace std::chrono_literals;

using fakes::FakeClock;

// Remembers every datagram sent on it; optionally fails each send.
class CaptureTransport final : public Transport {
 public:
  Result<> Send(ByteView d) override {
    sent.emplace_back(d.begin(), d.end());
    if (fail) return Fail("send: network is unreachable");
    return {};
  }
  std::deque<Bytes> sent;
  bool fail = false;
};

SessionKeys testKeys() {
  SessionKeys k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

constexpr std::uint32_t kID = 0x01020304;

// --- IP packets ---------------------------------------------------------------

Bytes ipv4(std::uint8_t proto, std::size_t len) {
  Bytes p(len, 0xAB);
  p[0] = 0x45;
  PutU16(p.data() + 2, static_cast<std::uint16_t>(len));
  p[6] = p[7] = 0;
  p[9] = proto;
  return p;
}
Bytes tcpBulk(std::size_t len = 1400) {
  Bytes p = ipv4(6, len);
  p[20 + 12] = 5 << 4;  // 20-byte TCP header, then payload
  return p;
}
Bytes tcpAck() { return tcpBulk(40); }
// A bulk TCP segment of the flow with this source port.
Bytes tcpFlow(std::uint16_t port, std::size_t len = 1400) {
  Bytes p = tcpBulk(len);
  PutU16(p.data() + 20, port);
  return p;
}
Bytes icmpEcho() { return ipv4(1, 84); }
Bytes dnsQuery() {
  Bytes p = ipv4(17, 60);
  PutU16(p.data() + 20, 40000);
  PutU16(p.data() + 22, 53);
  return p;
}

// --- Fixture --------------------------------------------------------------------

struct Opened {
  std::uint8_t path = 0;
  Bytes inner;
};

class SessionTest : public ::testing::Test {
 protected:
  void make(bool server) {
    start = clock.Now();
    auto s = NewSession(
        kID, server, [this](ByteView p) { delivered.emplace_back(p.begin(), p.end()); }, testKeys(),
        clock);
    ASSERT_TRUE(s.has_value()) << s.error().text;
    session = std::move(*s);
    auto peer = newCryptoState(testKeys(), !server);
    ASSERT_TRUE(peer.has_value());
    peerCrypto = std::move(*peer);
  }

  // Opens a datagram the session sent, as its peer would.
  Opened open(Bytes d) {
    auto h = ParseHeader(d);
    EXPECT_TRUE(h.has_value());
    EXPECT_EQ(h->session, kID);
    auto inner = peerCrypto->open(d, h->session, h->path, h->counter);
    EXPECT_TRUE(inner.has_value()) << inner.error().text;
    if (!inner) return {};
    return {h->path, Bytes(inner->begin(), inner->end())};
  }
  // Opens and removes everything captured on t.
  std::vector<Opened> take(CaptureTransport& t) {
    std::vector<Opened> out;
    while (!t.sent.empty()) {
      out.push_back(open(std::move(t.sent.front())));
      t.sent.pop_front();
    }
    return out;
  }

  // Seals inner as the peer would and hands it to the session.
  Result<> feed(std::uint8_t path, ByteView inner, Transport* t = nullptr) {
    Bytes d = peerCrypto->seal(kID, path, inner);
    auto h = ParseHeader(d);
    EXPECT_TRUE(h.has_value());
    return session->Receive(d, h->session, h->path, h->counter, t);
  }
  Result<> feedData(std::uint8_t path, std::uint64_t seq, ByteView ip, bool immediate = false,
                    std::uint32_t pathSeq = 0, std::uint32_t sentMs = 0) {
    Bytes inner(wire::kDataHeaderBytes);
    putDataHeader(inner.data(), immediate, seq, pathSeq, sentMs);
    inner.insert(inner.end(), ip.begin(), ip.end());
    return feed(path, inner);
  }
  Result<> feedFeedback(std::uint8_t path, std::uint32_t stampMs,
                        std::vector<FeedbackEntry> entries) {
    Bytes inner;
    appendFeedback(inner, stampMs, entries);
    return feed(path, inner);
  }
  // Any packet refreshes its path's lastRecv; an unknown kind does nothing else.
  void touch(std::uint8_t path) { ASSERT_TRUE(feed(path, Bytes{0x7F}).has_value()); }
  // A pong for a ping sent rtt ago.
  void pong(std::uint8_t path, Duration rtt) {
    Bytes p(wire::kPingBytes);
    p[0] = KindPong;
    PutU32(p.data() + 1, static_cast<std::uint32_t>(MillisBetween(start, clock.Now() - rtt)));
    ASSERT_TRUE(feed(path, p).has_value());
  }

  PathStats pathStats(std::uint8_t id) {
    for (const PathStats& p : session->Stats().Paths)
      if (p.ID == id) return p;
    ADD_FAILURE() << "no path " << int{id};
    return {};
  }

  FakeClock clock;
  TimePoint start;  // the session's creation
  std::vector<Bytes> delivered;
  std::unique_ptr<Session> session;
  std::unique_ptr<cryptoState> peerCrypto;
};

// --- Paths ------------------------------------------------------------------------

TEST_F(SessionTest, AddPathTwiceRefreshesNameAndTransportAndKeepsStatistics) {
  make(false);
  CaptureTransport a, b;
  session->AddPath(1, "wifi", &a);
  session->SendIP(tcpBulk());
  session->AddPath(1, "ethernet", &b);
  session->SendIP(tcpBulk());

  const SessionStats s = session->Stats();
  ASSERT_EQ(s.Paths.size(), 1u);
  EXPECT_EQ(s.Paths[0].Name, "ethernet");
  EXPECT_EQ(s.Paths[0].TxBytes, 2 * AccountedBytes(1400));  // charged before and after
  ASSERT_EQ(a.sent.size(), 1u);
  ASSERT_EQ(b.sent.size(), 1u);
  // The path's own sequence number carried on: the second packet is number 1.
  EXPECT_EQ(readDataHeader(open(b.sent.front()).inner.data()).pathSeq, 1u);
}

TEST_F(SessionTest, PathsAreKeptInAscendingID) {
  make(false);
  CaptureTransport t;
  for (std::uint8_t id : {3, 1, 2}) session->AddPath(id, "n" + std::to_string(id), &t);
  const SessionStats s = session->Stats();
  ASSERT_EQ(s.Paths.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s.Paths[i].ID, i + 1);
  session->Tick(clock.Now());  // one ping per path, in path order
  std::vector<std::uint8_t> pinged;
  for (const Opened& o : take(t)) pinged.push_back(o.path);
  EXPECT_EQ(pinged, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(SessionTest, RemovePathNotifiesOnTheBestRemainingPath) {
  struct Case {
    const char* name;
    std::uint8_t remove;
    bool path2Alive;
    std::uint8_t noticeOn;  // 0: no notice
  };
  const Case cases[] = {
      {"known", 1, true, 2},
      {"unknown", 9, true, 1},  // equal arrival times: the lower ID
      {"no live path left", 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(false);
    CaptureTransport t[2];
    session->AddPath(1, "a", &t[0]);
    session->AddPath(2, "b", c.path2Alive ? &t[1] : nullptr);
    session->RemovePath(c.remove);
    std::vector<Opened> got;
    for (CaptureTransport& x : t)
      for (Opened& o : take(x)) got.push_back(std::move(o));
    EXPECT_EQ(session->Stats().Paths.size(), c.remove == 1 ? 1u : 2u);
    if (c.noticeOn == 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, c.noticeOn);
    EXPECT_EQ(got[0].inner, (Bytes{KindPathRemoved, c.remove}));
  }
}

TEST_F(SessionTest, CloseTellsEveryPathWithATransportAndStopsTheTimers) {
  make(false);
  CaptureTransport t1, t3;
  int onClose = 0;
  session->OnClose = [&] { ++onClose; };
  session->AddPath(1, "a", &t1);
  session->AddPath(2, "b", nullptr);
  session->AddPath(3, "c", &t3);
  session->Close();
  for (CaptureTransport* t : {&t1, &t3}) {
    auto got = take(*t);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].inner, Bytes{KindClose});
  }
  EXPECT_EQ(onClose, 0);
  ASSERT_TRUE(feedData(1, 0, tcpBulk()).has_value());
  for (int i = 0; i < 100; ++i, clock.Advance(5ms)) session->Tick(clock.Now());
  EXPECT_TRUE(t1.sent.empty());  // no pings, no feedback
  EXPECT_TRUE(t3.sent.empty());
  session->SendIP(icmpEcho());  // sending still works; the owner stops using a closed session
  EXPECT_FALSE(t1.sent.empty());
}

// --- Sending ------------------------------------------------------------------------

TEST_F(SessionTest, SendWithoutLivePathDropsAndKeepsTheSequence) {
  make(false);
  CaptureTransport t;
  session->SendIP(tcpBulk());
  session->AddPath(1, "dead", nullptr);
  session->SendIP(icmpEcho());
  EXPECT_EQ(session->Stats().Dropped, 2u);
  EXPECT_EQ(session->Stats().TxBytes, 0u);
  session->AddPath(2, "live", &t);
  session->SendIP(tcpBulk(200));
  auto got = take(t);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(readDataHeader(got[0].inner.data()).seq, 0u);
  EXPECT_EQ(session->Stats().TxBytes, 200u);
}

// Quiet lets the owner tick less often: only with no data either way for the
// whole interval and nothing held back for reordering.
TEST_F(SessionTest, QuietNeedsNoDataAndAnEmptyReorderBuffer) {
  make(false);
  CaptureTransport t;
  session->AddPath(1, "a", &t);
  EXPECT_TRUE(session->Quiet(clock.Now(), 1s)) << "nothing sent or received yet";

  session->SendIP(tcpBulk());
  EXPECT_FALSE(session->Quiet(clock.Now(), 1s));
  clock.Advance(999ms);
  EXPECT_FALSE(session->Quiet(clock.Now(), 1s));
  clock.Advance(1ms);
  EXPECT_TRUE(session->Quiet(clock.Now(), 1s));

  // Pings and pongs are not data.
  touch(1);
  EXPECT_TRUE(session->Quiet(clock.Now(), 1s));

  ASSERT_TRUE(feedData(1, 0, tcpBulk(100)).has_value());
  ASSERT_TRUE(feedData(1, 2, tcpBulk(100)).has_value());  // 1 is missing: 2 waits
  clock.Advance(2s);
  EXPECT_FALSE(session->Quiet(clock.Now(), 1s)) << "a packet waits behind a gap";
  session->Tick(clock.Now());  // the gap is given up
  EXPECT_TRUE(session->Quiet(clock.Now(), 1s));
}

TEST_F(SessionTest, CopiesAndImmediateFlagFollowModeAndClass) {
  struct Case {
    Mode mode;
    Bytes packet;
    const char* name;
    bool immediate;
    std::vector<std::uint8_t> paths;
  };
  const Case cases[] = {
      {Mode::Auto, icmpEcho(), "auto icmp", true, {1, 2}},
      {Mode::Auto, dnsQuery(), "auto dns", true, {1, 2}},
      {Mode::Auto, tcpAck(), "auto ack", true, {1}},
      {Mode::Auto, tcpBulk(), "auto bulk", false, {1}},
      {Mode::Bond, icmpEcho(), "bond icmp", false, {1}},
      {Mode::Bond, dnsQuery(), "bond dns", false, {1}},
      {Mode::Failover, icmpEcho(), "failover icmp", false, {1}},
      {static_cast<Mode>(7), icmpEcho(), "unknown mode", true, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(false);
    CaptureTransport t1, t2;
    session->AddPath(1, "a", &t1);
    session->AddPath(2, "b", &t2);
    session->SetMode(c.mode);
    session->SendIP(c.packet);
    std::vector<std::uint8_t> paths;
    for (CaptureTransport* t : {&t1, &t2}) {
      for (const Opened& o : take(*t)) {
        paths.push_back(o.path);
        ASSERT_EQ(o.inner.size(), c.packet.size() + wire::kDataHeaderBytes);
        const DataHeader h = readDataHeader(o.inner.data());
        EXPECT_EQ(h.immediate, c.immediate);
        EXPECT_EQ(h.seq, 0u);
        EXPECT_EQ(h.pathSeq, 0u);
        EXPECT_EQ(Bytes(o.inner.begin() + wire::kDataHeaderBytes, o.inner.end()), c.packet);
      }
    }
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(session->Stats().TxBytes, c.packet.size());  // once, however many copies
    const std::uint64_t charged = session->Stats().Paths[0].TxBytes;
    EXPECT_EQ(charged, AccountedBytes(c.packet.size()));
  }
}

TEST_F(SessionTest, SendErrorsAreIgnored) {
  make(false);
  CaptureTransport t;
  t.fail = true;
  session->AddPath(1, "a", &t);
  session->SendIP(tcpBulk());
  session->SendIP(tcpBulk());
  EXPECT_EQ(t.sent.size(), 2u);
  EXPECT_EQ(session->Stats().Dropped, 0u);
}

// --- Receiving --------------------------------------------------------------------

// Every kind at every interesting length, authenticated: what happens and
// what must not.
TEST_F(SessionTest, ReceivedInnerPacketsOfEveryKindAndLength) {
  struct Case {
    Bytes inner;
    const char* name;
    bool ok;
    bool refreshes;
    std::size_t delivered;
    std::size_t pongs;
  };
  Bytes data18(wire::kDataHeaderBytes);
  putDataHeader(data18.data(), false, 0, 0, 0);
  Bytes data19 = data18;
  data19.push_back(0x45);
  Bytes fb0;
  appendFeedback(fb0, 0, {});
  Bytes fbShort;
  appendFeedback(fbShort, 0, std::vector<FeedbackEntry>{{1, 1, 1, 1}, {2, 2, 2, 2}});
  fbShort.pop_back();
  const Case cases[] = {
      {{}, "empty", false, false, 0, 0},
      {data18, "data, empty payload", true, true, 1, 0},
      {data19, "data, 1 byte", true, true, 1, 0},
      {Bytes(data18.begin(), data18.end() - 1), "data 17 bytes", true, true, 0, 0},
      {{KindData}, "data 1 byte", true, true, 0, 0},
      {{KindPing, 1, 2, 3, 4}, "ping 5", true, true, 0, 1},
      {{KindPing, 1, 2, 3, 4, 5, 6}, "ping 7", true, true, 0, 1},
      {{KindPing, 1, 2, 3}, "ping 4", true, true, 0, 0},
      {{KindPong, 0, 0, 0, 0}, "pong 5", true, true, 0, 0},
      {{KindPong, 0xFF, 0xFF, 0xFF, 0xFF}, "pong from the future", true, true, 0, 0},
      {{KindPong}, "pong 1", true, true, 0, 0},
      {fb0, "feedback, no entries", true, true, 0, 0},
      {fbShort, "feedback one byte short", true, true, 0, 0},
      {{KindFeedback, 0, 0}, "feedback 3", true, true, 0, 0},
      {{KindPathRemoved}, "path removed 1", true, true, 0, 0},
      {{KindPathRemoved, 200}, "path removed, unknown path", true, true, 0, 0},
      {{0}, "kind 0", true, true, 0, 0},
      {{7, 1, 2, 3}, "kind 7", true, true, 0, 0},
      {{0xFF}, "kind 255", true, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(false);
    CaptureTransport t;
    session->AddPath(1, "a", &t);
    clock.Advance(10ms);
    const auto r = feed(1, c.inner);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().text, "kestrune: packet too short");
    }
    EXPECT_EQ(session->LastRecv() == clock.Now(), c.refreshes);
    EXPECT_EQ(delivered.size(), c.delivered);
    if (c.delivered == 1) {
      EXPECT_EQ(delivered[0], Bytes(c.inner.begin() + wire::kDataHeaderBytes, c.inner.end()));
    }
    auto sent = take(t);
    ASSERT_EQ(sent.size(), c.pongs);
    if (c.pongs == 1) {
      EXPECT_EQ(sent[0].inner, (Bytes{KindPong, 1, 2, 3, 4}));
    }
    EXPECT_EQ(session->Stats().Paths.size(), 1u);
    delivered.clear();
  }
}

TEST_F(SessionTest, AuthenticationFailureAndReplayChangeNothing) {
  make(false);
  CaptureTransport t;
  session->AddPath(1, "a", &t);
  Bytes d = peerCrypto->seal(kID, 1, Bytes{KindPing, 0, 0, 0, 1});
  Bytes forged = d;
  forged.back() ^= 1;
  clock.Advance(10ms);
  const TimePoint before = session->LastRecv();
  auto h = ParseHeader(d);
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(session->Receive(forged, h->session, h->path, h->counter, nullptr).has_value());
  EXPECT_EQ(session->LastRecv(), before);
  Bytes copy = d;
  EXPECT_TRUE(session->Receive(d, h->session, h->path, h->counter, nullptr).has_value());
  auto again = session->Receive(copy, h->session, h->path, h->counter, nullptr);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, "kestrune: replayed or too old");
  EXPECT_EQ(take(t).size(), 1u);  // one pong only
}

TEST_F(SessionTest, UnknownPathInEachRole) {
  struct Case {
    bool server;
    std::uint8_t kind;
    const char* name;
    bool learned;
  };
  const Case cases[] = {
      {false, KindPing, "client, ping", false},
      {false, KindData, "client, data", false},
      {true, KindPathRemoved, "server, path removed", false},
      {true, KindClose, "server, close", false},
      {true, KindPing, "server, ping", true},
      {true, 0x7F, "server, unknown kind", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.server);
    CaptureTransport reply;
    clock.Advance(10ms);
    Bytes inner{c.kind, 0, 0, 0, 0};
    if (c.kind == KindData) {
      inner.assign(wire::kDataHeaderBytes, 0);
      putDataHeader(inner.data(), false, 0, 0, 0);
    }
    const auto r = feed(4, inner, &reply);
    if (!c.learned) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, "kestrune: unknown path");
      EXPECT_NE(session->LastRecv(), clock.Now());
      EXPECT_TRUE(session->Stats().Paths.empty());
      EXPECT_TRUE(delivered.empty());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(session->LastRecv(), clock.Now());
    const SessionStats s = session->Stats();
    ASSERT_EQ(s.Paths.size(), 1u);
    EXPECT_EQ(s.Paths[0].ID, 4);
    EXPECT_EQ(s.Paths[0].Name, "");
    EXPECT_TRUE(s.Paths[0].Alive);  // the reply transport became its transport
    EXPECT_EQ(take(reply).size(), c.kind == KindPing ? 1u : 0u);
  }
}

TEST_F(SessionTest, ServerFollowsThePeersAddressClientKeepsItsTransport) {
  for (bool server : {false, true}) {
    SCOPED_TRACE(server ? "server" : "client");
    make(server);
    CaptureTransport own, other;
    session->AddPath(1, "a", &own);
    ASSERT_TRUE(feed(1, Bytes{KindPing, 0, 0, 0, 9}, &other).has_value());
    EXPECT_EQ(take(own).size(), server ? 0u : 1u);
    EXPECT_EQ(take(other).size(), server ? 1u : 0u);
  }
}

TEST_F(SessionTest, ReceivedCloseMarksClosedAndCallsOnCloseEachTime) {
  make(false);
  CaptureTransport t1, t2;
  int onClose = 0;
  session->OnClose = [&] { ++onClose; };
  session->AddPath(1, "a", &t1);
  session->AddPath(2, "b", &t2);
  ASSERT_TRUE(feedData(1, 0, tcpBulk(100)).has_value());
  ASSERT_TRUE(feed(1, Bytes{KindClose}).has_value());
  ASSERT_TRUE(feed(2, Bytes{KindClose}).has_value());
  EXPECT_EQ(onClose, 2);
  for (int i = 0; i < 100; ++i, clock.Advance(5ms)) session->Tick(clock.Now());
  EXPECT_TRUE(t1.sent.empty());
  EXPECT_TRUE(t2.sent.empty());
  // Receiving still works on a closed session.
  ASSERT_TRUE(feed(1, Bytes{KindPing, 0, 0, 0, 1}).has_value());
  EXPECT_EQ(take(t1).size(), 1u);
}

TEST_F(SessionTest, PathRemovedByThePeer) {
  make(false);
  CaptureTransport t1, t2;
  session->AddPath(1, "a", &t1);
  session->AddPath(2, "b", &t2);
  ASSERT_TRUE(feed(1, Bytes{KindPathRemoved, 1}).has_value());  // the path it came on
  const SessionStats s = session->Stats();
  ASSERT_EQ(s.Paths.size(), 1u);
  EXPECT_EQ(s.Paths[0].ID, 2);
  EXPECT_TRUE(t1.sent.empty());  // nothing is sent back
  EXPECT_TRUE(t2.sent.empty());
}

// The server starts a path's receive counts again when the peer's path seq
// starts over (a new record under a reused number); a packet that is merely
// late, or a seq that wraps, keeps them.
TEST_F(SessionTest, ServerStartsAPathAgainWhenItsSeqStartsOver) {
  struct Case {
    const char* name;
    std::uint32_t highest;  // path seq of the packets received so far
    std::uint32_t next;     // path seq of the one that follows
    bool startsAgain;
  };
  const Case cases[] = {
      {"a fresh record's first packet", 3000, 0, true},
      {"one of its first after a loss", 3000, 20, true},
      {"late by a few", 3000, 2990, false},
      {"an early packet late by a few", 40, 3, false},
      {"late by many, but not from the start", 10000, 7000, false},
      {"the seq wraps", 0xFFFFFFF0u, 5, false},
  };
  const std::size_t ipLen = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    CaptureTransport t;
    for (std::uint32_t i = 0; i < 30; ++i)
      ASSERT_TRUE(feedData(1, i, tcpBulk(ipLen), false, c.highest - 29 + i).has_value());
    ASSERT_TRUE(feedData(1, 30, tcpBulk(ipLen), false, c.next).has_value());
    EXPECT_EQ(pathStats(1).RxBytes, (c.startsAgain ? 1 : 31) * AccountedBytes(ipLen));
  }
}

TEST_F(SessionTest, PongGivesRoundTripTime) {
  make(false);
  CaptureTransport t;
  session->AddPath(1, "a", &t);
  clock.Advance(100ms);
  session->Tick(clock.Now());
  auto ping = take(t);
  ASSERT_EQ(ping.size(), 1u);
  ASSERT_EQ(ping[0].inner[0], KindPing);
  clock.Advance(37ms);
  Bytes pong = ping[0].inner;
  pong[0] = KindPong;
  ASSERT_TRUE(feed(1, pong).has_value());
  EXPECT_DOUBLE_EQ(pathStats(1).RTTms, 37);
  EXPECT_DOUBLE_EQ(pathStats(1).MinRTTms, 37);
}

TEST_F(SessionTest, FeedbackEntriesForUnknownPathsAreSkipped) {
  make(false);
  CaptureTransport t;
  session->AddPath(1, "a", &t);
  ASSERT_TRUE(feedFeedback(1, 1000, {{9, 1, 1, 1}, {1, 0, 0, 0}, {200, 5, 5, 5}}).has_value());
  clock.Advance(100ms);
  // 1,000,000 bytes in 100 ms of the peer's clock: 10 MB/s, above the estimate.
  ASSERT_TRUE(
      feedFeedback(1, 1100, {{9, 2, 2, 2}, {1, 1000000, 10, 10}, {200, 9, 9, 9}}).has_value());
  EXPECT_DOUBLE_EQ(pathStats(1).CapBps, 1e7);
}

TEST_F(SessionTest, HugeFeedbackAndSequenceJumpsAreHandled) {
  make(false);
  CaptureTransport t;
  session->AddPath(1, "a", &t);
  std::vector<FeedbackEntry> huge(255);
  for (std::size_t i = 0; i < huge.size(); ++i) {
    huge[i] = {static_cast<std::uint8_t>(i), std::numeric_limits<std::uint64_t>::max(),
               std::numeric_limits<std::uint64_t>::max(), 0xFFFFFFFF};
  }
  ASSERT_TRUE(feedFeedback(1, 0, {{1, 0, 0, 0}}).has_value());
  ASSERT_TRUE(feedFeedback(1, 0xFFFFFFFF, huge).has_value());  // 2^32 - 1 ms later
  ASSERT_TRUE(feedFeedback(1, 0x7FFFFFFF, huge).has_value());
  const PathStats p = pathStats(1);
  EXPECT_TRUE(std::isfinite(p.CapBps));
  EXPECT_GE(p.Loss, 0);
  EXPECT_LE(p.Loss, 1);
  session->SendIP(tcpBulk());  // the scheduler copes with whatever the estimates became

  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  const Bytes ip = tcpBulk(60);
  ASSERT_TRUE(feedData(1, 0, ip).has_value());
  ASSERT_TRUE(feedData(1, kHalf, ip, false, 0x80000000).has_value());  // far ahead: restart there
  ASSERT_TRUE(feedData(1, 1, ip, false, 1).has_value());               // now far behind: late
  ASSERT_TRUE(feedData(1, std::numeric_limits<std::uint64_t>::max(), ip).has_value());
  ASSERT_TRUE(feedData(1, kHalf + 1, ip).has_value());
  EXPECT_EQ(delivered.size(), 5u);
  const SessionStats s = session->Stats();
  EXPECT_EQ(s.RxBytes, 5 * ip.size());
  EXPECT_EQ(s.ReorderLate, 2u);
  for (int i = 0; i < 10; ++i, clock.Advance(5ms)) session->Tick(clock.Now());
}

// --- Timers -------------------------------------------------------------------------

TEST_F(SessionTest, FeedbackNeedsDataAndALivePathButItsTimerAlwaysRuns) {
  make(false);
  CaptureTransport t;
  session->AddPath(1, "a", &t);
  auto feedbacks = [&] {
    int n = 0;
    for (const Opened& o : take(t)) n += o.inner[0] == KindFeedback;
    return n;
  };
  const TimePoint t0 = clock.Now();
  session->Tick(t0);  // nothing received: no feedback, but its timer ran
  EXPECT_EQ(feedbacks(), 0);
  clock.Advance(10ms);
  ASSERT_TRUE(feedData(1, 0, tcpBulk(100), false, 7).has_value());
  session->Tick(t0 + 20ms);
  EXPECT_EQ(feedbacks(), 0);  // not due until 50 ms after the first run
  session->Tick(t0 + 50ms);
  std::vector<Opened> got = take(t);
  ASSERT_EQ(got.size(), 1u);
  auto fb = parseFeedback(got[0].inner);
  ASSERT_TRUE(fb.has_value());
  EXPECT_EQ(fb->sentMs, 50u);
  ASSERT_EQ(fb->entries.size(), 1u);
  EXPECT_EQ(fb->entries[0].Path, 1);
  EXPECT_EQ(fb->entries[0].Bytes, AccountedBytes(100));
  EXPECT_EQ(fb->entries[0].Pkts, 1u);
  EXPECT_EQ(fb->entries[0].Highest, 7u);

  // The path dies 600 ms after the data (no RTT yet): no more feedback, pings go on.
  clock.Advance(700ms);
  for (int i = 0; i < 40; ++i, clock.Advance(5ms)) session->Tick(clock.Now());
  int pings = 0;
  for (const Opened& o : take(t)) {
    EXPECT_NE(o.inner[0], KindFeedback);
    pings += o.inner[0] == KindPing;
  }
  EXPECT_EQ(pings, 1);
}

// Once nothing new arrives, the same report goes again only once a second;
// new data is reported at the next 50 ms.
TEST_F(SessionTest, UnchangedFeedbackIsRepeatedOnceASecond) {
  make(false);
  CaptureTransport t;
  session->AddPath(1, "a", &t);
  ASSERT_TRUE(feedData(1, 0, tcpBulk(100), false, 0).has_value());
  std::vector<std::uint32_t> stamps;
  auto run = [&](int ticks) {
    for (int i = 0; i < ticks; ++i, clock.Advance(5ms)) {
      if (i % 40 == 0) touch(1);  // keeps the path alive
      session->Tick(clock.Now());
    }
    for (const Opened& o : take(t)) {
      if (o.inner[0] == KindFeedback) stamps.push_back(parseFeedback(o.inner)->sentMs);
    }
  };
  run(500);  // 2.5 s
  EXPECT_EQ(stamps, (std::vector<std::uint32_t>{0, 1000, 2000}));
  stamps.clear();
  ASSERT_TRUE(feedData(1, 1, tcpBulk(100), false, 1).has_value());
  run(20);  // 100 ms
  EXPECT_EQ(stamps, (std::vector<std::uint32_t>{2500}));
}

// A quiet timer sleeps until the next ping of a path with a transport.
TEST_F(SessionTest, QuietWaitLastsUntilTheNextPing) {
  make(false);
  const TimePoint t0 = clock.Now();
  EXPECT_EQ(session->QuietWait(t0), 200ms);  // no paths
  CaptureTransport t;
  session->AddPath(1, "a", &t);
  session->AddPath(2, "no transport", nullptr);
  EXPECT_EQ(session->QuietWait(t0), 0ms);  // never pinged
  session->Tick(t0);
  EXPECT_EQ(session->QuietWait(t0), 200ms);
  EXPECT_EQ(session->QuietWait(t0 + 150ms), 50ms);
  EXPECT_EQ(session->QuietWait(t0 + 250ms), 0ms);  // overdue
}

TEST_F(SessionTest, PingsGoToEveryPathWithATransportAliveOrNot) {
  make(false);
  CaptureTransport t;
  session->AddPath(1, "with transport", &t);
  session->AddPath(2, "without", nullptr);
  for (int i = 0; i < 400; ++i, clock.Advance(5ms)) session->Tick(clock.Now());
  std::vector<std::uint32_t> stamps;
  for (const Opened& o : take(t)) {
    ASSERT_EQ(o.inner.size(), wire::kPingBytes);
    ASSERT_EQ(o.inner[0], KindPing);
    EXPECT_EQ(o.path, 1);
    stamps.push_back(GetU32(o.inner.data() + 1));
  }
  // 2 s of ticks: one ping every 200 ms, though the path is dead after 600 ms.
  EXPECT_EQ(stamps,
            (std::vector<std::uint32_t>{0, 200, 400, 600, 800, 1000, 1200, 1400, 1600, 1800}));
  EXPECT_FALSE(pathStats(1).Alive);
}

// Three paths leave STARTUP through lossy feedback while the scheduler finds
// them full (so the samples are not application-limited).
class ReprobeTest : public SessionTest {
 protected:
  void SetUp() override {
    make(false);
    for (std::uint8_t id : {1, 2, 3}) session->AddPath(id, "p", &t_[id - 1]);
  }
  void keepAlive(std::initializer_list<std::uint8_t> ids) {
    for (std::uint8_t id : ids) touch(id);
  }
  // Enough packets to fill every path's pacing queue, not its window.
  static constexpr int kBurst = 40;
  // Feedback for the given paths saying that 0 of 40 expected packets arrived,
  // after a burst that fills every path.
  void lossyFeedback(std::initializer_list<std::uint8_t> ids) {
    for (int i = 0; i < kBurst; ++i) session->SendIP(tcpBulk());
    std::vector<FeedbackEntry> entries;
    for (std::uint8_t id : ids) entries.push_back({id, 0, 0, highest_});
    highest_ += 40;
    stampMs_ += 100;
    ASSERT_TRUE(feedFeedback(ids.begin()[0], stampMs_, entries).has_value());
  }
  std::vector<bool> startup() {
    std::vector<bool> out;
    for (const PathStats& p : session->Stats().Paths) out.push_back(p.Startup);
    return out;
  }
  void tickFor(Duration d, std::initializer_list<std::uint8_t> alive) {
    for (TimePoint end = clock.Now() + d; clock.Now() < end; clock.Advance(5ms)) {
      keepAlive(alive);
      session->Tick(clock.Now());
    }
  }

  CaptureTransport t_[3];
  std::uint32_t highest_ = 0;
  std::uint32_t stampMs_ = 0;
};

TEST_F(ReprobeTest, SurvivorsReprobeOnceEachTimeAPathDies) {
  lossyFeedback({1, 2, 3});  // baseline
  lossyFeedback({1, 2, 3});
  ASSERT_EQ(startup(), (std::vector<bool>{false, false, false}));

  tickFor(1s, {1, 2});  // path 3 dies 600 ms after its last packet
  EXPECT_EQ(pathStats(3).Alive, false);
  EXPECT_EQ(startup(), (std::vector<bool>{true, true, false}));

  lossyFeedback({1, 2});
  ASSERT_EQ(startup(), (std::vector<bool>{false, false, false}));
  tickFor(2s, {1, 2});  // still dead: nothing more happens
  EXPECT_EQ(startup(), (std::vector<bool>{false, false, false}));

  tickFor(100ms, {1, 2, 3});  // back
  EXPECT_TRUE(pathStats(3).Alive);
  EXPECT_EQ(startup(), (std::vector<bool>{false, false, false}));
  tickFor(1s, {1, 2});  // and dead again
  EXPECT_EQ(startup(), (std::vector<bool>{true, true, false}));
}

// Everything the path had in flight was lost at the tail (an outage too short
// to declare it dead): the peer keeps reporting, but never anything new, so
// the in-flight estimate never falls. Once blocked by its window for longer
// than its dead-path timeout, the path must send again, not stay blocked.
TEST_F(SessionTest, PathBlockedByTailLossSendsAgain) {
  make(false);
  CaptureTransport t;
  session->AddPath(1, "a", &t);
  std::uint32_t stamp = 0;
  ASSERT_TRUE(feedFeedback(1, stamp, {{1, 0, 0, 0}}).has_value());  // baseline: nothing received
  std::vector<int> perSecond(4, 0);                                 // data packets sent
  for (int i = 0; i < 4000; ++i) {  // 4 s, a bulk packet every millisecond
    clock.Advance(1ms);
    session->SendIP(tcpBulk());
    if (i % 5 == 0) session->Tick(clock.Now());
    // Feedback that reports nothing new; it also keeps the path alive.
    if (i % 100 == 99) {
      ASSERT_TRUE(feedFeedback(1, stamp += 100, {{1, 0, 0, 0}}).has_value());
    }
    for (const Opened& o : take(t))
      perSecond[static_cast<std::size_t>(i / 1000)] += o.inner[0] == KindData;
  }
  EXPECT_TRUE(pathStats(1).Alive);
  // Blocked after its first window; without a way out it would send nothing more.
  for (std::size_t sec = 0; sec < perSecond.size(); ++sec) {
    EXPECT_GT(perSecond[sec], 0) << "nothing sent in second " << sec;
  }
}

TEST_F(SessionTest, RatesAndServerPathExpiry) {
  for (bool server : {false, true}) {
    SCOPED_TRACE(server ? "server" : "client");
    make(server);
    CaptureTransport t;
    session->AddPath(1, "a", &t);
    session->Tick(clock.Now());  // the first window spans from the zero time
    for (int i = 0; i < 10; ++i) session->SendIP(tcpBulk(500));
    ASSERT_TRUE(feedData(1, 0, tcpBulk(300)).has_value());
    clock.Advance(1s);
    session->Tick(clock.Now());
    SessionStats s = session->Stats();
    EXPECT_DOUBLE_EQ(s.TxBps, 5000);
    EXPECT_DOUBLE_EQ(s.RxBps, 300);
    ASSERT_EQ(s.Paths.size(), 1u);
    EXPECT_DOUBLE_EQ(s.Paths[0].TxBps, 10 * AccountedBytes(500));
    EXPECT_DOUBLE_EQ(s.Paths[0].RxBps, 300 + wire::kDataHeaderBytes);
    EXPECT_EQ(s.Paths[0].RxBytes, AccountedBytes(300));

    clock.Advance(59s);  // 60 s of silence: not yet "more than 60 s"
    session->Tick(clock.Now());
    EXPECT_EQ(session->Stats().Paths.size(), 1u);
    clock.Advance(500ms);
    session->Tick(clock.Now());  // 60.5 s: no rate window is due
    clock.Advance(500ms);
    session->Tick(clock.Now());  // 61 s, at the next rate window
    EXPECT_EQ(session->Stats().Paths.size(), server ? 0u : 1u);
    EXPECT_DOUBLE_EQ(session->Stats().TxBps, 0);
  }
}

// --- Statistics ---------------------------------------------------------------------

TEST_F(SessionTest, StatsJson) {
  make(false);
  EXPECT_EQ(json::Dump(ToJson(session->Stats())),
            R"({"session":16909060,"mode":"auto","uptimeSec":0.0,"txBps":0.0,"rxBps":0.0,)"
            R"("txBytes":0,"rxBytes":0,"dropped":0,"reorderMs":40.0,"reorderSkipped":0,)"
            R"("reorderLate":0,"lateMaxMs":0.0,"lateAvgMs":0.0,"duplicates":0,"paths":null})");

  CaptureTransport t;
  session->AddPath(2, "<wifi>", &t);
  session->SetMode(Mode::Failover);
  clock.Advance(1500ms);
  const json::Ordered j = ToJson(session->Stats());
  EXPECT_EQ(j["mode"], "failover");
  EXPECT_DOUBLE_EQ(j["uptimeSec"].get<double>(), 1.5);
  ASSERT_TRUE(j["paths"].is_array());
  EXPECT_EQ(json::Dump(j["paths"][0]),
            R"({"id":2,"name":"\u003cwifi\u003e","alive":false,"rttMs":0.0,"minRttMs":0.0,)"
            R"("loss":0.0,"capacityBps":131072.0,"txBps":0.0,"rxBps":0.0,"txBytes":0,)"
            R"("rxBytes":0,"startup":true})");
}

TEST_F(SessionTest, LateAverage) {
  make(false);
  CaptureTransport t;
  session->AddPath(1, "a", &t);
  const Bytes ip = tcpBulk(60);
  ASSERT_TRUE(feedData(1, 0, ip).has_value());
  ASSERT_TRUE(feedData(1, 2, ip).has_value());
  for (int i = 0; i < 40; ++i, clock.Advance(5ms)) session->Tick(clock.Now());
  ASSERT_EQ(session->Stats().ReorderSkipped, 1u);
  EXPECT_EQ(session->Stats().LateAvgMs, 0);
  clock.Advance(30ms);
  ASSERT_TRUE(feedData(1, 1, ip).has_value());
  const SessionStats s = session->Stats();
  EXPECT_EQ(s.ReorderLate, 1u);
  EXPECT_GE(s.LateAvgMs, 30);
  EXPECT_EQ(s.LateAvgMs, s.LateMaxMs);
  EXPECT_EQ(delivered.size(), 3u);
}

// --- Two sessions -------------------------------------------------------------------

// A device-role and a server-role session joined by fake links: every
// datagram on the device's path i reaches the server with the server's
// reply transport for path i, and back.
// A sender with a send queue lets immediate packets overtake the bulk it
// holds on the same path: the gap below an immediate packet's number is
// waited for, not skipped as if the path had nothing more to bring.
TEST_F(SessionTest, AnImmediatePacketDoesNotTellTheOrderOfItsPath) {
  make(true);
  CaptureTransport t1, t2;
  session->AddPath(1, "a", &t1);
  session->AddPath(2, "b", &t2);
  const Bytes echo = icmpEcho();
  ASSERT_TRUE(feedData(1, 0, tcpBulk(100)).has_value());
  ASSERT_TRUE(feedData(1, 2, echo, true).has_value());    // overtook 1 on path 1
  ASSERT_TRUE(feedData(2, 3, tcpBulk(103)).has_value());  // waits for 1
  clock.Advance(5ms);
  session->Tick(clock.Now());
  EXPECT_EQ(session->Stats().ReorderSkipped, 0u) << "path 1 may still bring 1";
  ASSERT_TRUE(feedData(1, 1, tcpBulk(101)).has_value());  // left the sender's queue
  EXPECT_EQ(session->Stats().ReorderLate, 0u);
  EXPECT_EQ(delivered, (std::vector<Bytes>{tcpBulk(100), echo, tcpBulk(101), tcpBulk(103)}));
}

// --- The send queue (SendOptions) ----------------------------------------------------

// A client session with path 1 out of its first STARTUP, so that it is paced:
// a 10 ms round trip, then slow ones (queueing), and a delivery sample that
// is not application-limited end STARTUP; the pacing horizon is then let
// run out. Sent at once, with the queue still off.
class SendQueueTest : public SessionTest {
 protected:
  void SetUp() override {
    make(false);
    session->AddPath(1, "a", &t1);
    pong(1, 10ms);
    pong(1, 200ms);
    pong(1, 200ms);
    ASSERT_TRUE(feedFeedback(1, 0, {{1, 0, 0, 0}}).has_value());
    for (int i = 0; i < 100; ++i, clock.Advance(1ms)) session->SendIP(tcpBulk());
    const std::uint64_t bytes = 100 * AccountedBytes(1400);
    ASSERT_TRUE(feedFeedback(1, 100, {{1, bytes, 100, 99}}).has_value());
    ASSERT_FALSE(pathStats(1).Startup);
    clock.Advance(100ms);
    touch(1);
    t1.sent.clear();
    sentBefore = pathStats(1).TxBytes;
  }
  // Data packets sent on t, opened, in the order sent.
  std::vector<DataHeader> data(CaptureTransport& t) {
    std::vector<DataHeader> out;
    for (const Opened& o : take(t)) {
      if (o.inner[0] == KindData) out.push_back(readDataHeader(o.inner.data()));
    }
    return out;
  }
  std::uint32_t nowMs() const {
    return static_cast<std::uint32_t>(MillisBetween(start, clock.Now()));
  }

  CaptureTransport t1;
  std::uint64_t sentBefore = 0;
};

// Bulk packets leave one by one at the pacing horizon, in the order queued;
// the peer sees the time they were queued (the reorder wait must cover our
// own queue too) and path numbers in the order they left.
TEST_F(SendQueueTest, QueuedBulkLeavesAtItsDepartureInOrder) {
  session->SetSendOptions({.queue = true});
  const std::uint32_t queuedAt = nowMs();
  for (int i = 0; i < 5; ++i) session->SendIP(tcpBulk());
  std::vector<DataHeader> sent = data(t1);
  ASSERT_EQ(sent.size(), 1u) << "the first leaves at once";
  EXPECT_EQ(pathStats(1).TxBytes, sentBefore + AccountedBytes(1400)) << "counted as they leave";

  std::vector<Duration> gaps;
  TimePoint last = clock.Now();
  for (int i = 1; i < 5; ++i) {
    const TimePoint due = session->NextDue();
    ASSERT_GT(due, clock.Now());
    EXPECT_EQ(session->ReleaseDue(due - 1ns), due) << "nothing leaves early";
    EXPECT_TRUE(t1.sent.empty());
    clock.Advance(due - clock.Now());
    session->ReleaseDue(due);
    auto got = data(t1);
    ASSERT_EQ(got.size(), 1u) << "packet " << i;
    sent.push_back(got[0]);
    gaps.push_back(due - last);
    last = due;
  }
  EXPECT_EQ(session->NextDue(), kNever);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].seq, 100 + i);
    EXPECT_EQ(sent[i].pathSeq, 100 + i);
    EXPECT_EQ(sent[i].sentMs, queuedAt);
    EXPECT_FALSE(sent[i].immediate);
  }
  for (Duration g : gaps) EXPECT_EQ(g, gaps[0]) << "equal packets, equal spacing";
  EXPECT_EQ(pathStats(1).TxBytes, sentBefore + 5 * AccountedBytes(1400));
  EXPECT_EQ(session->Stats().Dropped, 0u);
}

// In auto mode the latency classes leave at once, ahead of the queued bulk;
// in bond and failover mode, where nothing is immediate, they keep their
// place in the path's queue (the peer reads a path's order from it).
TEST_F(SendQueueTest, InteractiveAndAcksLeaveAheadOfQueuedBulkInAutoMode) {
  struct Case {
    const char* name;
    Mode mode;
    Bytes packet;
    bool atOnce;
  };
  const Case cases[] = {
      {"auto icmp", Mode::Auto, icmpEcho(), true},
      {"auto ack", Mode::Auto, tcpAck(), true},
      {"auto dns", Mode::Auto, dnsQuery(), true},
      {"bond icmp", Mode::Bond, icmpEcho(), false},
      {"failover ack", Mode::Failover, tcpAck(), false},
  };
  session->SetSendOptions({.queue = true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session->SetMode(c.mode);
    for (int i = 0; i < 5; ++i) session->SendIP(tcpBulk());
    (void)take(t1);
    const TimePoint due = session->NextDue();
    ASSERT_NE(due, kNever);
    session->SendIP(c.packet);
    const std::vector<Opened> got = take(t1);
    EXPECT_EQ(session->NextDue(), due) << "the bulk still waits";
    std::vector<Opened> after;
    for (TimePoint d; (d = session->NextDue()) != kNever;) {
      session->ReleaseDue(d);
      for (Opened& o : take(t1)) after.push_back(std::move(o));
    }
    const Opened& it = c.atOnce ? got.at(0) : after.at(after.size() - 1);
    EXPECT_EQ(got.size(), c.atOnce ? 1u : 0u);
    EXPECT_EQ(Bytes(it.inner.begin() + wire::kDataHeaderBytes, it.inner.end()), c.packet);
    EXPECT_EQ(readDataHeader(it.inner.data()).immediate, c.atOnce);
  }
}

// The queue holds what path choice's limit lets it hold (failover mode: 80 ms
// of pacing on the one path); what comes beyond is dropped at the tail and
// counted, and takes no sequence number, so the peer sees no gap.
TEST_F(SendQueueTest, AFullQueueDropsAtTheTailAndCountsIt) {
  session->SetSendOptions({.queue = true});
  session->SetMode(Mode::Failover);
  constexpr int kBurst = 200;
  for (int i = 0; i < kBurst; ++i) session->SendIP(tcpBulk());
  const std::uint64_t dropped = session->Stats().Dropped;
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, static_cast<std::uint64_t>(kBurst));
  std::vector<DataHeader> sent;
  for (TimePoint due; (due = session->NextDue()) != kNever;) {
    EXPECT_LE(due - clock.Now(), classify_limits::kQueueSlack + 2ms) << "within the limit";
    session->ReleaseDue(due);
    for (const DataHeader& h : data(t1)) sent.push_back(h);
  }
  ASSERT_EQ(sent.size() + dropped, static_cast<std::size_t>(kBurst));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].seq, 100 + i);
    EXPECT_EQ(sent[i].pathSeq, 100 + i);
  }
}

// Close empties the queue: the close packet is the last thing sent, and a
// bulk packet after it is dropped.
TEST_F(SendQueueTest, CloseDropsTheQueueAndNothingFollowsTheClosePacket) {
  session->SetSendOptions({.queue = true});
  for (int i = 0; i < 5; ++i) session->SendIP(tcpBulk());
  ASSERT_EQ(data(t1).size(), 1u);
  ASSERT_NE(session->NextDue(), kNever);
  session->Close();
  const auto got = take(t1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].inner, Bytes{KindClose});
  EXPECT_EQ(session->NextDue(), kNever);
  session->SendIP(tcpBulk());
  clock.Advance(1s);
  EXPECT_EQ(session->ReleaseDue(clock.Now()), kNever);
  EXPECT_TRUE(t1.sent.empty());
  EXPECT_EQ(session->Stats().Dropped, 1u) << "the one after the close";
}

// A removed path's queue goes with it, counted as dropped.
// A path that dies hands its queue to the path that is left: nothing is
// dropped, the packets leave at once there, in their order.
TEST_F(SendQueueTest, ADeadPathsQueueMovesToTheAlivePaths) {
  CaptureTransport t2;
  session->AddPath(2, "b", &t2);
  pong(2, 30ms);
  session->SetSendOptions({.queue = true});
  session->SetMode(Mode::Failover);  // everything on path 1 while it lives
  for (int i = 0; i < 5; ++i) session->SendIP(tcpBulk());
  const std::vector<DataHeader> first = data(t1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_NE(session->NextDue(), kNever);
  for (int i = 0; i < 40 && pathStats(1).Alive; ++i) {  // only path 2 is heard from
    clock.Advance(100ms);
    touch(2);
    session->Tick(clock.Now());
  }
  ASSERT_FALSE(pathStats(1).Alive);
  EXPECT_EQ(session->NextDue(), clock.Now()) << "due at once on path 2";
  session->ReleaseDue(clock.Now());
  const std::vector<DataHeader> moved = data(t2);
  ASSERT_EQ(moved.size(), 4u);
  for (std::size_t i = 0; i < moved.size(); ++i) EXPECT_EQ(moved[i].seq, first[0].seq + 1 + i);
  EXPECT_TRUE(data(t1).empty());
  EXPECT_EQ(session->Stats().Dropped, 0u);
  EXPECT_EQ(session->NextDue(), kNever);
}

TEST_F(SendQueueTest, ARemovedPathsQueueIsDroppedAndCounted) {
  CaptureTransport t2;
  session->AddPath(2, "b", &t2);
  session->SetSendOptions({.queue = true});
  session->SetMode(Mode::Failover);  // everything on path 1
  for (int i = 0; i < 5; ++i) session->SendIP(tcpBulk());
  ASSERT_EQ(data(t1).size(), 1u);
  session->RemovePath(1);
  EXPECT_EQ(session->Stats().Dropped, 4u);
  EXPECT_EQ(session->NextDue(), kNever);
  const auto notice = take(t2);
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(notice[0].inner, (Bytes{KindPathRemoved, 1}));
  EXPECT_TRUE(t1.sent.empty());
}

// Delay evening on two fresh paths, 10 and 50 ms away: a bulk flow's packets
// wait 40 ms before they leave the faster path, once the flow has sent
// kBulkFlowBytes. A short flow, interactive packets, the queue alone and
// failover mode are never held; in auto mode a short flow leaves at once,
// marked immediate, ahead of the held bulk (the peer does not wait for it
// behind the held packets' numbers either).
TEST_F(SessionTest, BulkFlowsAreHeldToTheSlowestPath) {
  struct Case {
    const char* name;
    SendOptions send;
    Mode mode;
    Duration hold;  // of the long flow's packet on path 1
  };
  const Case cases[] = {
      {"even", {.queue = true, .evenDelays = true}, Mode::Auto, 40ms},
      {"bond", {.queue = true, .evenDelays = true}, Mode::Bond, 40ms},
      {"queue alone", {.queue = true}, Mode::Auto, 0ms},
      {"failover", {.queue = true, .evenDelays = true}, Mode::Failover, 0ms},
  };
  constexpr int kShort = (flow_limits::kBulkFlowBytes - 1) / 1400;  // packets below the line
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(false);
    CaptureTransport t1, t2;
    session->AddPath(1, "fast", &t1);
    session->AddPath(2, "slow", &t2);
    pong(1, 20ms);
    pong(2, 100ms);
    session->SetSendOptions(c.send);
    session->SetMode(c.mode);
    auto keepGoing = [&](Duration d) {  // lets the pacing horizons run out
      for (TimePoint end = clock.Now() + d; clock.Now() < end; clock.Advance(100ms)) {
        touch(1);
        touch(2);
      }
    };
    for (int i = 0; i < kShort; ++i) {
      session->SendIP(tcpFlow(1000));
      if (i % 10 == 9) keepGoing(100ms);
    }
    EXPECT_EQ(session->NextDue(), kNever) << "a short flow is not held";
    keepGoing(500ms);
    (void)take(t1);
    (void)take(t2);

    session->SendIP(tcpFlow(1000));  // past the line now
    session->SendIP(icmpEcho());
    session->SendIP(tcpFlow(2000));  // another flow, short: not held
    EXPECT_EQ(take(t2).size(), c.mode == Mode::Auto ? 1u : 0u) << "the echo's second copy";
    if (c.hold == 0ms) {
      EXPECT_EQ(session->NextDue(), kNever);
      EXPECT_EQ(take(t1).size(), 3u);
      continue;
    }
    // In bond mode the echo and the short flow wait behind the held packet.
    const std::size_t atOnce = c.mode == Mode::Auto ? 2 : 0;
    const std::vector<Opened> first = take(t1);
    ASSERT_EQ(first.size(), atOnce) << "the echo and the short flow leave at once";
    for (const Opened& o : first) EXPECT_TRUE(readDataHeader(o.inner.data()).immediate);
    const TimePoint due = session->NextDue();
    EXPECT_EQ(due - clock.Now(), c.hold);
    clock.Advance(c.hold);
    session->ReleaseDue(clock.Now());
    EXPECT_EQ(take(t1).size(), 3 - atOnce);
  }
}

TEST(SessionPair, TrafficBothWaysArrivesInOrder) {
  FakeClock clock;
  std::vector<Bytes> atServer, atDevice;
  auto dev = NewSession(
      kID, false, [&](ByteView p) { atDevice.emplace_back(p.begin(), p.end()); }, testKeys(),
      clock);
  auto srv = NewSession(
      kID, true, [&](ByteView p) { atServer.emplace_back(p.begin(), p.end()); }, testKeys(), clock);
  ASSERT_TRUE(dev && srv);
  CaptureTransport up[2], down[2];
  (*dev)->AddPath(1, "wifi", &up[0]);
  (*dev)->AddPath(2, "lte", &up[1]);

  auto pump = [&] {
    for (int i = 0; i < 2; ++i) {
      for (; !up[i].sent.empty(); up[i].sent.pop_front()) {
        Bytes& d = up[i].sent.front();
        auto h = ParseHeader(d);
        ASSERT_TRUE(h.has_value());
        ASSERT_EQ(h->path, i + 1);
        ASSERT_TRUE((*srv)->Receive(d, h->session, h->path, h->counter, &down[i]).has_value());
      }
      for (; !down[i].sent.empty(); down[i].sent.pop_front()) {
        Bytes& d = down[i].sent.front();
        auto h = ParseHeader(d);
        ASSERT_TRUE(h.has_value());
        ASSERT_EQ(h->path, i + 1);  // the server answers on the path it learned
        ASSERT_TRUE((*dev)->Receive(d, h->session, h->path, h->counter, nullptr).has_value());
      }
    }
  };

  std::vector<Bytes> sentUp, sentDown;
  for (int step = 0; step < 400; ++step) {
    Bytes a = tcpBulk(100 + step);
    Bytes b = tcpBulk(1400 - step);
    (*dev)->SendIP(a);
    sentUp.push_back(a);
    if (step >= 10) {  // once the server has learned the paths
      (*srv)->SendIP(b);
      sentDown.push_back(b);
    }
    (*dev)->Tick(clock.Now());
    (*srv)->Tick(clock.Now());
    pump();
    clock.Advance(5ms);
  }
  EXPECT_EQ(atServer, sentUp);
  EXPECT_EQ(atDevice, sentDown);
  const SessionStats d = (*dev)->Stats();
  const SessionStats s = (*srv)->Stats();
  ASSERT_EQ(s.Paths.size(), 2u);
  EXPECT_EQ(d.Dropped + s.Dropped, 0u);
  EXPECT_TRUE(d.Paths[0].Alive && d.Paths[1].Alive);
  EXPECT_GT(d.Paths[0].RTTms, 0);  // pongs came back through the server
  EXPECT_EQ(d.ReorderSkipped + s.ReorderSkipped, 0u);
}

// A device whose only network came back under the same path number made a
// new record of the path, while the server (which got no removal notice: it
// had no path to go on) kept the old one. The server must start its record
// again too: its counts of the old path would tell the device that nothing
// of the new one is lost or in flight until the new path passed the old
// path's highest seq.
TEST(SessionPair, AReusedPathNumberStartsAgainOnBothSides) {
  FakeClock clock;
  auto dev = NewSession(
      kID, false, [](ByteView) {}, testKeys(), clock);
  auto srv = NewSession(
      kID, true, [](ByteView) {}, testKeys(), clock);
  ASSERT_TRUE(dev && srv);
  CaptureTransport up, down;
  (*dev)->AddPath(1, "wifi", &up);
  int upCount = 0;
  int lossEvery = 0;  // every n-th datagram up is lost; 0: none
  auto pump = [&] {
    for (; !up.sent.empty(); up.sent.pop_front()) {
      Bytes& d = up.sent.front();
      if (lossEvery > 0 && ++upCount % lossEvery == 0) continue;
      auto h = ParseHeader(d);
      ASSERT_TRUE(h.has_value());
      ASSERT_TRUE((*srv)->Receive(d, h->session, h->path, h->counter, &down).has_value());
    }
    for (; !down.sent.empty(); down.sent.pop_front()) {
      Bytes& d = down.sent.front();
      auto h = ParseHeader(d);
      ASSERT_TRUE(h.has_value());
      ASSERT_TRUE((*dev)->Receive(d, h->session, h->path, h->counter, nullptr).has_value());
    }
  };
  auto run = [&](int ms) {
    for (int step = 0; step < ms; ++step) {
      if (step % 2 == 0) (*dev)->SendIP(tcpBulk(1000));
      if (step % 5 == 0) {
        (*dev)->Tick(clock.Now());
        (*srv)->Tick(clock.Now());
      }
      pump();
      clock.Advance(1ms);
    }
  };
  run(6000);  // about 3000 data packets on the old record
  const std::uint64_t oldBytes = (*srv)->Stats().Paths.at(0).RxBytes;
  ASSERT_GT(oldBytes, 2000 * AccountedBytes(1000));

  (*dev)->RemovePath(1);  // no other path: no notice
  (*dev)->AddPath(1, "wifi", &up);
  lossEvery = 10;
  run(2000);  // about 1000 data packets, one in ten lost
  const SessionStats d = (*dev)->Stats();
  const SessionStats s = (*srv)->Stats();
  ASSERT_EQ(d.Paths.size(), 1u);
  ASSERT_EQ(s.Paths.size(), 1u);
  EXPECT_LT(s.Paths[0].RxBytes, oldBytes / 2) << "the server kept the old record's counts";
  EXPECT_GT(d.Paths[0].Loss, 0.05) << "the device's new path must see its loss";
}

}  // namespace
}  // namespace kestrune::core
