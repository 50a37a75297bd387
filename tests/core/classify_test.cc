// classify_test.cc: traffic classes of hand-built IPv4/IPv6 packets, and path
// choice (failover, auto, bond) over paths with controlled estimates.
#include "core/classify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::core {
namespace {

using namespace std::chrono_literals;

// ---- Classify ----

// An IPv4 packet of total bytes with the protocol at byte 9 and a header of
// ihl bytes; bytes 6-7 carry flags and fragment offset.
Bytes ipv4(std::uint8_t proto, std::size_t total, std::size_t ihl = 20,
           std::uint16_t flagsFrag = 0) {
  Bytes p(total);
  p[0] = static_cast<std::uint8_t>(0x40 | (ihl / 4));
  PutU16(p.data() + 2, static_cast<std::uint16_t>(total));
  PutU16(p.data() + 6, flagsFrag);
  p[8] = 64;
  p[9] = proto;
  return p;
}

Bytes ipv6(std::uint8_t next, std::size_t total) {
  Bytes p(total);
  p[0] = 0x60;
  if (total >= 8) {
    PutU16(p.data() + 4, static_cast<std::uint16_t>(total - 40));
    p[6] = next;
  }
  return p;
}

Bytes tcp(Bytes p, std::size_t at, std::size_t headerBytes) {
  p[at + 12] = static_cast<std::uint8_t>((headerBytes / 4) << 4);
  return p;
}

Bytes udp(Bytes p, std::size_t at, std::uint16_t src, std::uint16_t dst) {
  PutU16(p.data() + at, src);
  PutU16(p.data() + at + 2, dst);
  return p;
}

struct ClassCase {
  std::string name;
  Bytes packet;
  std::uint8_t cls;
};

TEST(Classify, Table) {
  const ClassCase cases[] = {
      {"tcp ack", tcp(ipv4(6, 40), 20, 20), ClassAck},
      {"tcp 1 byte payload", tcp(ipv4(6, 41), 20, 20), ClassBulk},
      {"syn with 20 bytes of options", tcp(ipv4(6, 60), 20, 40), ClassAck},
      {"tcp header cut short", tcp(ipv4(6, 39), 20, 0), ClassBulk},
      {"tcp after ip options", tcp(ipv4(6, 44, 24), 24, 20), ClassAck},
      {"dns query 60 bytes", udp(ipv4(17, 60), 20, 40000, 53), ClassInteractive},
      {"dns reply 1200 bytes", udp(ipv4(17, 1200), 20, 53, 40000), ClassInteractive},
      {"udp 443 small", udp(ipv4(17, 100), 20, 40000, 443), ClassBulk},
      {"udp from 443", udp(ipv4(17, 100), 20, 443, 40000), ClassBulk},
      {"udp 700 bytes", udp(ipv4(17, 700), 20, 5000, 5000), ClassInteractive},
      {"udp 701 bytes", udp(ipv4(17, 701), 20, 5000, 5000), ClassBulk},
      {"udp 53 beats 443", udp(ipv4(17, 1200), 20, 53, 443), ClassInteractive},
      {"udp header cut short", ipv4(17, 27), ClassBulk},
      {"later fragment of a dns reply", udp(ipv4(17, 100, 20, 185), 20, 53, 40000), ClassBulk},
      {"first fragment, more to come", udp(ipv4(17, 100, 20, 0x2000), 20, 53, 40000),
       ClassInteractive},
      {"icmp", ipv4(1, 84), ClassInteractive},
      {"icmp, bare header", ipv4(1, 20), ClassInteractive},
      {"gre", ipv4(47, 100), ClassBulk},
      {"19 bytes", Bytes(19, 0x45), ClassBulk},
      {"header of 60 in 40 bytes", ipv4(6, 40, 60), ClassBulk},
      {"header of 16 bytes", ipv4(17, 40, 16), ClassBulk},
      {"version 5", Bytes(60, 0x55), ClassBulk},
      {"ipv6 icmpv6", ipv6(58, 104), ClassInteractive},
      {"ipv6 icmp number 1", ipv6(1, 48), ClassInteractive},
      {"ipv6 dns", udp(ipv6(17, 80), 40, 40000, 53), ClassInteractive},
      {"ipv6 udp 800 bytes", udp(ipv6(17, 800), 40, 5000, 5000), ClassBulk},
      {"ipv6 tcp ack", tcp(ipv6(6, 60), 40, 20), ClassAck},
      {"ipv6 hop-by-hop, udp behind", udp(ipv6(0, 80), 48, 40000, 53), ClassBulk},
      {"ipv6 39 bytes", ipv6(58, 39), ClassBulk},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.packet), c.cls) << c.name;
}

TEST(Classify, BufferLengthCountsNotTheLengthField) {
  Bytes p = udp(ipv4(17, 800), 20, 5000, 5000);
  PutU16(p.data() + 2, 600);  // the header claims 600 bytes
  EXPECT_EQ(Classify(p), ClassBulk);
}

// ---- path choice ----

class NullTransport final : public Transport {
 public:
  Result<> Send(ByteView) override { return {}; }
};

const TimePoint now{std::chrono::seconds(100)};
constexpr std::size_t kBulk = 1476;  // a 1400-byte packet, accounted

class PickTest : public ::testing::Test {
 protected:
  // Alive paths with the given RTTs, IDs 1, 2, ... in order. They have
  // carried data before (measured), so their queue and window limits apply.
  void make(std::initializer_list<Duration> rtts) {
    paths_.reserve(rtts.size());
    std::uint8_t id = 1;
    for (Duration rtt : rtts) {
      paths_.push_back(newPath(id++, "", &transport_, now));
      paths_.back().onRTT(now, rtt);
      paths_.back().measured = true;
    }
    for (Path& p : paths_) order_.push_back(&p);
  }
  Path& path(int id) { return paths_[static_cast<std::size_t>(id - 1)]; }
  void kill(int id) { path(id).lastRecv = now - 10s; }
  // Makes the path's queue so deep that the bulk scheduler passes it over.
  void fill(int id) { path(id).busyUntil = now + 1s; }
  std::vector<int> ids(const Picked& p) const {
    std::vector<int> out;
    for (const Path* q : p) out.push_back(q->ID);
    return out;
  }
  std::vector<int> pickIds(Mode m, std::uint8_t cls, std::size_t size = kBulk) {
    return ids(pick(m, order_, now, size, cls));
  }

  NullTransport transport_;
  std::vector<Path> paths_;
  std::vector<Path*> order_;
};

using Ids = std::vector<int>;

TEST_F(PickTest, FailoverUsesLowestAlivePathForEverything) {
  make({10ms, 80ms, 5ms});
  kill(1);
  for (std::uint8_t cls : {ClassBulk, ClassAck, ClassInteractive}) {
    EXPECT_EQ(pickIds(Mode::Failover, cls), Ids{2}) << int{cls};
  }
  fill(2);  // no queue or window limits in failover
  EXPECT_EQ(pickIds(Mode::Failover, ClassBulk), Ids{2});
  EXPECT_FALSE(path(2).wasFull);
}

TEST_F(PickTest, AutoSendsLatencyClassesToTheFastestPaths) {
  make({60ms, 20ms});
  EXPECT_EQ(pickIds(Mode::Auto, ClassInteractive, 160), (Ids{2, 1}));
  EXPECT_EQ(pickIds(Mode::Auto, ClassAck, 128), Ids{2});
  EXPECT_EQ(pickIds(Mode::Auto, ClassBulk), Ids{2});

  fill(2);  // a deep queue on the fast path makes it the slow one, but never full here
  EXPECT_EQ(pickIds(Mode::Auto, ClassInteractive, 160), (Ids{1, 2}));
  EXPECT_FALSE(path(2).wasFull);
  EXPECT_EQ(pickIds(Mode::Auto, ClassBulk), Ids{1});
  EXPECT_TRUE(path(2).wasFull);
  EXPECT_FALSE(path(1).wasFull);
}

TEST_F(PickTest, AutoWithOneAlivePathSendsInteractiveOnce) {
  make({60ms, 20ms});
  kill(2);
  EXPECT_EQ(pickIds(Mode::Auto, ClassInteractive, 160), Ids{1});
}

TEST_F(PickTest, UnknownModeValueBehavesAsAuto) {
  make({60ms, 20ms});
  EXPECT_EQ(pickIds(static_cast<Mode>(9), ClassInteractive, 160), (Ids{2, 1}));
}

TEST_F(PickTest, BondSendsEveryClassOnceToTheEarliestArrival) {
  make({60ms, 20ms});
  for (std::uint8_t cls : {ClassBulk, ClassAck, ClassInteractive}) {
    EXPECT_EQ(pickIds(Mode::Bond, cls, 136), Ids{2}) << int{cls};
  }
  fill(2);  // the queue limit applies to every class in bond
  EXPECT_EQ(pickIds(Mode::Bond, ClassInteractive, 136), Ids{1});
  EXPECT_TRUE(path(2).wasFull);
}

TEST_F(PickTest, AllFullDropsAndMarksEveryAlivePath) {
  make({60ms, 20ms, 40ms});
  for (Path& p : paths_) p.startup = false;
  kill(3);
  fill(1);
  fill(2);
  EXPECT_EQ(pickIds(Mode::Auto, ClassBulk), Ids{});
  EXPECT_TRUE(path(1).wasFull);
  EXPECT_TRUE(path(2).wasFull);
  EXPECT_FALSE(path(3).wasFull);  // dead paths are not examined
}

// When every path is full, a path in its first STARTUP takes the packet if
// only its pacing queue is over the limit, and by no more than the limit
// again: the earliest such arrival wins.
TEST_F(PickTest, AllFullOverflowsOntoAFirstStartupPathByQueueOnly) {
  struct Case {
    bool probing1, probing2;  // in the first STARTUP
    bool overWindow2;
    Duration wait;  // both paths; the limits are 80 ms (path 1) and 100 ms (path 2)
    Ids want;
  };
  const Case cases[] = {
      {true, true, false, 120ms, Ids{2}},   // path 2 (20 ms) arrives first
      {true, false, false, 120ms, Ids{1}},  // only path 1 is still probing
      {true, true, true, 120ms, Ids{1}},    // path 2 is over its window as well
      {true, true, false, 180ms, Ids{2}},   // over twice path 1's limit, not path 2's
      {true, true, false, 201ms, Ids{}},    // over twice both limits
      {false, false, false, 120ms, Ids{}},  // nobody probing: dropped
      {false, true, true, 120ms, Ids{}},    // the probing path is over its window
  };
  for (const Case& c : cases) {
    paths_.clear();
    order_.clear();
    make({60ms, 20ms});
    path(1).startup = c.probing1;
    path(2).startup = c.probing2;
    path(1).busyUntil = path(2).busyUntil = now + c.wait;
    if (c.overWindow2) {
      Path& p = path(2);
      p.fbHave = true;
      p.sentBytes = 10000000;
      p.sentPkts = 7000;
      p.fbPkts = 1;
      ASSERT_GT(p.inflight(), p.cwnd());
    }
    EXPECT_EQ(pickIds(Mode::Bond, ClassBulk), c.want)
        << c.probing1 << c.probing2 << c.overWindow2 << " " << c.wait.count();
    EXPECT_TRUE(path(1).wasFull);
    EXPECT_TRUE(path(2).wasFull);
  }
  // Back in STARTUP after having found a limit once: no overflow.
  paths_.clear();
  order_.clear();
  make({60ms, 20ms});
  for (Path& p : paths_) {
    p.leftStartup = true;
    p.busyUntil = now + 120ms;
  }
  EXPECT_EQ(pickIds(Mode::Bond, ClassBulk), Ids{});
}

// A path that has not carried data yet is held to no queue or window, but
// still has to be the earliest arrival.
TEST_F(PickTest, UnmeasuredPathHasNoQueueOrWindowLimit) {
  make({60ms, 20ms});
  Path& fresh = path(2);
  fresh.measured = false;
  fresh.busyUntil = now + 1s;  // far over its limit
  fresh.fbHave = true;         // and over its window
  fresh.sentBytes = 10000000;
  fresh.sentPkts = 7000;
  fresh.fbPkts = 1;
  ASSERT_GT(fresh.inflight(), fresh.cwnd());
  EXPECT_EQ(pickIds(Mode::Bond, ClassBulk), Ids{1});  // path 1 arrives first
  fill(1);
  EXPECT_EQ(pickIds(Mode::Bond, ClassBulk), Ids{2});
  EXPECT_TRUE(path(1).wasFull);
  EXPECT_FALSE(fresh.wasFull);
}

TEST_F(PickTest, NoAlivePathPicksNothingInAnyMode) {
  make({60ms, 20ms});
  kill(1);
  path(2).Enabled = false;
  for (Mode m : {Mode::Auto, Mode::Bond, Mode::Failover}) {
    for (std::uint8_t cls : {ClassBulk, ClassAck, ClassInteractive}) {
      EXPECT_TRUE(pick(m, order_, now, kBulk, cls).empty()) << int(m) << int{cls};
    }
  }
  EXPECT_TRUE(pick(Mode::Auto, {}, now, kBulk, ClassBulk).empty());
}

struct QueueCase {
  Duration wait;
  bool full;
};

TEST_F(PickTest, QueueLimitIsTheBaseDelaySpreadPlus80ms) {
  // Base delays (half the minimum RTT): path 1 50 ms, path 2 100 ms, so
  // path 1 may queue 100 - 50 + 80 = 130 ms and path 2 80 ms.
  const QueueCase cases[] = {{120ms, false}, {130ms, false}, {131ms, true}};
  for (const auto& c : cases) {
    paths_.clear();
    order_.clear();
    make({100ms, 200ms});
    path(1).busyUntil = now + c.wait;
    pick(Mode::Auto, order_, now, kBulk, ClassBulk);
    EXPECT_EQ(path(1).wasFull, c.full) << c.wait.count();
    EXPECT_FALSE(path(2).wasFull);
  }
  paths_.clear();
  order_.clear();
  make({100ms, 200ms});
  path(2).busyUntil = now + 81ms;
  EXPECT_EQ(pickIds(Mode::Auto, ClassBulk), Ids{1});
  EXPECT_TRUE(path(2).wasFull);
}

TEST_F(PickTest, PathOverItsWindowIsFull) {
  make({20ms, 60ms});
  Path& p = path(1);
  p.fbHave = true;
  p.sentBytes = 10000000;  // ten megabytes unacknowledged
  p.sentPkts = 7000;
  p.fbPkts = 1;
  ASSERT_GT(p.inflight(), p.cwnd());
  EXPECT_EQ(pickIds(Mode::Bond, ClassBulk), Ids{2});
  EXPECT_TRUE(p.wasFull);
}

TEST_F(PickTest, EqualArrivalsGoToTheLowerID) {
  make({40ms, 40ms, 40ms});
  EXPECT_EQ(pickIds(Mode::Bond, ClassBulk), Ids{1});
  EXPECT_EQ(pickIds(Mode::Auto, ClassInteractive, 160), (Ids{1, 2}));
  EXPECT_EQ(bestLatency(order_, now, &path(1))->ID, 2);
}

TEST_F(PickTest, BestLatencySkipsDeadAndLeftOutPathsAndCountsQueues) {
  make({20ms, 60ms, 40ms});
  EXPECT_EQ(bestLatency(order_, now, nullptr)->ID, 1);
  EXPECT_EQ(bestLatency(order_, now, &path(1))->ID, 3);
  path(1).busyUntil = now + 25ms;  // 10 + 25 ms: later than path 3's 20 ms
  EXPECT_EQ(bestLatency(order_, now, nullptr)->ID, 3);
  kill(3);
  EXPECT_EQ(bestLatency(order_, now, nullptr)->ID, 2);  // 30 ms against path 1's 35 ms
  kill(1);
  EXPECT_EQ(bestLatency(order_, now, &path(2)), nullptr);
}

// Paths that send from the paced queue send the latency classes at once,
// ahead of what waits: their pacing horizon does not count, their round trip
// (a queue at the bottleneck included) does.
TEST_F(PickTest, QueuedPathsRankTheLatencyClassesByRoundTripAlone) {
  make({20ms, 60ms, 40ms});
  for (Path& p : paths_) p.queued = true;
  path(1).busyUntil = now + 70ms;
  path(3).busyUntil = now + 30ms;
  EXPECT_EQ(pickIds(Mode::Auto, ClassInteractive, 160), (Ids{1, 3}));
  EXPECT_EQ(pickIds(Mode::Auto, ClassAck, 128), Ids{1});
  path(1).onRTT(now, 100ms);  // srtt 20 -> 30 ms: a queue at its bottleneck
  path(1).onRTT(now, 100ms);  // -> 40 ms
  path(1).onRTT(now, 100ms);  // -> 47.5 ms: now behind path 3
  EXPECT_EQ(pickIds(Mode::Auto, ClassInteractive, 160), (Ids{3, 1}));
}

TEST_F(PickTest, AlivePathsKeepOrderAndFitTheBuffer) {
  make({20ms, 60ms, 40ms, 30ms});
  kill(2);
  path(3).T = nullptr;
  std::array<Path*, 4> buf{};
  auto alive = alivePaths(order_, now, buf);
  ASSERT_EQ(alive.size(), 2u);
  EXPECT_EQ(alive[0]->ID, 1);
  EXPECT_EQ(alive[1]->ID, 4);
  EXPECT_EQ(alivePaths(order_, now, std::span(buf).first(1)).size(), 1u);
}

}  // namespace
}  // namespace kestrune::core
