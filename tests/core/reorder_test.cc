// reorder_test.cc: the reorder buffer on virtual time: scripted arrival
// orders, the ring limits, a std::map model on random arrival orders, and the
// arithmetic of the session's reorder timeout and gap bound.
#include "core/reorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kestrune::core {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;

const TimePoint kT0{std::chrono::seconds(1)};  // away from zero, which means "unset"

TimePoint at(double ms) { return kT0 + Duration(static_cast<std::int64_t>(ms * 1e6)); }

// Each test packet carries its own sequence number, so what comes out can be
// checked against what went in.
Bytes packetFor(std::uint64_t seq, std::size_t size = 8) {
  Bytes b(size, 0xA5);
  std::memcpy(b.data(), &seq, 8);
  return b;
}

struct Fixture {
  std::vector<std::uint64_t> out;
  Reorder r = NewReorder([this](ByteView p) {
    std::uint64_t seq = 0;
    EXPECT_GE(p.size(), 8u);
    std::memcpy(&seq, p.data(), 8);
    EXPECT_EQ(Bytes(p.begin(), p.end()), packetFor(seq, p.size()));
    out.push_back(seq);
  });

  void push(double ms, std::uint64_t seq, bool immediate = false, std::size_t size = 8) {
    r.Push(at(ms), seq, packetFor(seq, size), immediate);
  }
};

// An idle buffer holds no memory; the first packet makes the ring, and it is
// given back once nothing waits and no packet came for a while. Order,
// waiting and duplicates work the same after it came back.
TEST(Reorder, HoldsMemoryOnlyWhileDataFlows) {
  Fixture f;
  EXPECT_EQ(f.r.HeldBytes(), 0u);
  f.push(0, 0);
  f.push(1, 2);  // waits for 1
  EXPECT_GE(f.r.HeldBytes(), reorder_limits::kRingSlots * sizeof(reorderSlot));
  f.r.Tick(at(100));  // the gap is given up, 2 is handed on
  EXPECT_EQ(f.out, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_GT(f.r.HeldBytes(), 0u) << "a packet came 99 ms ago";
  f.r.Tick(at(1) + reorder_limits::kGiveBackAfter - 1ms);
  EXPECT_GT(f.r.HeldBytes(), 0u);
  f.r.Tick(at(1) + reorder_limits::kGiveBackAfter);
  EXPECT_EQ(f.r.HeldBytes(), 0u);

  const double later = 5000;
  f.push(later, 4);
  f.push(later + 1, 3);
  f.push(later + 2, 4);  // a copy
  EXPECT_EQ(f.out, (std::vector<std::uint64_t>{0, 2, 3, 4}));
  EXPECT_EQ(f.r.Dups, 1u);
  EXPECT_GT(f.r.HeldBytes(), 0u);
}

TEST(Reorder, FilledGapReleasesWaitingPacketsInOrder) {
  Fixture f;
  f.push(0, 0);
  f.push(1, 2);
  f.push(2, 3);
  EXPECT_EQ(f.out, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(f.r.waiting(), 2);
  EXPECT_EQ(f.r.oldest(), at(1));  // the wait runs from the oldest packet behind the gap

  f.push(3, 1);
  EXPECT_EQ(f.out, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(f.r.waiting(), 0);
  EXPECT_FALSE(IsSet(f.r.oldest()));
  EXPECT_EQ(f.r.next(), 4u);
  EXPECT_EQ(f.r.Skipped + f.r.Dups + f.r.Late, 0u);

  // Two path readers may take the time and the lock in opposite orders: a
  // packet stamped earlier than the oldest one becomes the oldest.
  f.push(10, 6);
  f.push(9, 7);
  EXPECT_EQ(f.r.oldest(), at(9));
  f.push(11, 4);  // 4 delivered; 6 and 7 still wait behind 5
  EXPECT_EQ(f.r.oldest(), at(9));
}

TEST(Reorder, ExpiredGapIsSkippedAndItsLateCopyDeliveredOnce) {
  Fixture f;
  f.push(0, 0);
  f.push(10, 2);
  f.r.Tick(at(49.9));  // 40 ms since 2 arrived not yet passed
  EXPECT_EQ(f.r.Skipped, 0u);
  f.r.Tick(at(50));
  EXPECT_EQ(f.r.Skipped, 1u);
  EXPECT_EQ(f.out, (std::vector<std::uint64_t>{0, 2}));

  f.push(80, 1);  // 30 ms after the skip
  EXPECT_EQ(f.out, (std::vector<std::uint64_t>{0, 2, 1}));
  EXPECT_EQ(f.r.Late, 1u);
  EXPECT_DOUBLE_EQ(f.r.LateSumMs, 30);
  EXPECT_DOUBLE_EQ(f.r.LateMaxMs, 30);

  f.push(90, 1);  // a second late copy is a duplicate, not a second delivery
  EXPECT_EQ(f.out.size(), 3u);
  EXPECT_EQ(f.r.Dups, 1u);
  EXPECT_EQ(f.r.Late, 1u);
  EXPECT_DOUBLE_EQ(f.r.LateSumMs, 30);
}

TEST(Reorder, BoundReplacesTimeoutAndSeesTheMissingNumber) {
  Fixture f;
  std::vector<std::uint64_t> asked;
  f.r.Bound = [&](std::uint64_t missing) {
    asked.push_back(missing);
    return missing == 1 ? Duration::zero() : Duration(100ms);
  };
  f.push(0, 0);
  f.push(1, 2);
  f.push(1, 4);
  f.r.Tick(at(1));  // a zero bound skips 1 at once; 3 then waits 100 ms
  EXPECT_EQ(f.out, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{1, 3}));
  f.r.Tick(at(100.9));
  EXPECT_EQ(f.r.Skipped, 1u);
  f.r.Tick(at(101));
  EXPECT_EQ(f.out, (std::vector<std::uint64_t>{0, 2, 4}));
  EXPECT_EQ(f.r.Skipped, 2u);
}

struct Arrival {
  std::uint64_t seq;
  bool immediate = false;
};

struct ScriptCase {
  std::string name;
  std::vector<Arrival> arrivals;  // 1 ms apart, no ticks
  std::vector<std::uint64_t> delivered;
  std::uint64_t next;
  std::int64_t waiting;
  std::uint64_t skipped, dups, late;
};

TEST(Reorder, ScriptedArrivals) {
  const ScriptCase cases[] = {
      {"duplicate before delivery", {{0}, {2}, {2}}, {0}, 1, 1, 0, 1, 0},
      {"immediate ahead of a gap", {{0}, {2, true}, {1}, {2, true}, {2}}, {0, 2, 1}, 3, 0, 0, 2, 0},
      {"immediate at next", {{0}, {1, true}, {2}}, {0, 1, 2}, 3, 0, 0, 0, 0},
      {"lower number after the first is late",
       {{100}, {99}, {99}, {101}},
       {100, 99, 101},
       102,
       0,
       0,
       1,
       1},
      {"16383 ahead is stored", {{0}, {2}, {16384}}, {0}, 1, 2, 0, 0, 0},
      {"16384 ahead flushes", {{0}, {2}, {4}, {16385}}, {0, 2, 4, 16385}, 16386, 0, 2, 0, 0},
      {"a flushed number comes late",
       {{0}, {2}, {16386}, {1}, {1}},
       {0, 2, 16386, 1},
       16387,
       0,
       1,
       1,
       1},
      {"jump of 2^63 and back",
       {{5}, {7}, {5 + kHalf}, {6}, {7}, {5 + kHalf}},
       {5, 7, 5 + kHalf, 6},
       6 + kHalf,
       0,
       1,
       2,
       1},
      {"first number 2^63, then 0",
       {{kHalf}, {0}, {kHalf + 1}},
       {kHalf, 0, kHalf + 1},
       kHalf + 2,
       0,
       0,
       0,
       1},
      {"the last numbers",
       {{0}, {kLast - 1}, {kLast}, {kLast - 1}, {kLast}},
       {0, kLast - 1, kLast},
       kLast,
       0,
       0,
       2,
       1},
  };
  for (const ScriptCase& c : cases) {
    Fixture f;
    double ms = 0;
    for (const Arrival& a : c.arrivals) f.push(ms++, a.seq, a.immediate);
    EXPECT_EQ(f.out, c.delivered) << c.name;
    EXPECT_EQ(f.r.next(), c.next) << c.name;
    EXPECT_EQ(f.r.waiting(), c.waiting) << c.name;
    EXPECT_EQ(f.r.Skipped, c.skipped) << c.name;
    EXPECT_EQ(f.r.Dups, c.dups) << c.name;
    EXPECT_EQ(f.r.Late, c.late) << c.name;
    EXPECT_EQ(f.r.LateSumMs, 0) << c.name;  // nothing here was skipped by a tick
  }
}

// Full-size packets, so that the pool also gives memory back after each
// burst and is rebuilt before the next.
TEST(Reorder, OverflowSkipsTheFrontGapAtOnce) {
  Fixture f;
  f.push(0, 0);
  std::uint64_t base = 1;
  for (int round = 0; round < 2; ++round) {
    for (std::uint64_t s = base + 1; s < base + 1 + 12287; ++s) f.push(1, s, false, 1400);
    EXPECT_EQ(f.r.waiting(), 12287);
    EXPECT_EQ(f.out.size(), base - round);

    f.push(1, base + 12288, false, 1400);  // the 12288th waiting packet
    EXPECT_EQ(f.r.Skipped, round + 1u);
    EXPECT_EQ(f.r.waiting(), 0);
    base += 12289;
    ASSERT_EQ(f.r.next(), base);
    EXPECT_EQ(f.out.size(), base - round - 1);
  }
  EXPECT_TRUE(std::is_sorted(f.out.begin(), f.out.end()));
}

TEST(Reorder, TickGivesUpAtMost64Gaps) {
  Fixture f;
  f.push(0, 0);
  for (std::uint64_t s = 2; s <= 200; s += 2) f.push(1, s);  // 100 gaps, one before each
  f.r.Tick(at(100));
  EXPECT_EQ(f.r.Skipped, 64u);
  EXPECT_EQ(f.r.next(), 129u);
  EXPECT_EQ(f.r.waiting(), 36);
  f.r.Tick(at(105));
  EXPECT_EQ(f.r.Skipped, 100u);
  EXPECT_EQ(f.r.waiting(), 0);
}

// The buffer's rules, written the obvious way on ordered containers, without
// a ring. Agrees with the buffer as long as no copy arrives more than a ring's
// length behind.
struct Model {
  std::uint64_t next = 0;
  bool started = false;
  std::map<std::uint64_t, TimePoint> waiting;  // seq -> arrival
  std::set<std::uint64_t> done;                // delivered, or passed as immediate
  std::map<std::uint64_t, TimePoint> skippedAt;
  std::vector<std::uint64_t> out;
  std::uint64_t skipped = 0, dups = 0, late = 0;
  double lateSum = 0, lateMax = 0;

  void push(TimePoint now, std::uint64_t s, bool immediate) {
    if (!started) started = true, next = s;
    if (s < next) {
      if (done.count(s)) return void(++dups);
      if (auto it = skippedAt.find(s); it != skippedAt.end()) {
        const double ms = std::chrono::duration<double, std::milli>(now - it->second).count();
        lateSum += ms;
        lateMax = std::max(lateMax, ms);
        skippedAt.erase(it);
      }
      done.insert(s);
      ++late;
      out.push_back(s);
      return;
    }
    if (done.count(s) || waiting.count(s)) return void(++dups);
    if (immediate) {
      out.push_back(s);
      done.insert(s);
    } else {
      waiting[s] = now;
    }
    if (s == next) drain();
  }
  void drain() {
    for (;; ++next) {
      if (auto it = waiting.find(next); it != waiting.end()) {
        out.push_back(next);
        waiting.erase(it);
        done.insert(next);
      } else if (!done.count(next)) {
        return;
      }
    }
  }
  void tick(TimePoint now, const Reorder::BoundFn& bound) {
    for (int i = 0; i < 64 && !waiting.empty(); ++i) {
      TimePoint oldest = waiting.begin()->second;
      for (const auto& [s, t] : waiting) oldest = std::min(oldest, t);
      if (now - oldest < bound(next)) return;
      for (; !waiting.count(next) && !done.count(next); ++next) skippedAt[next] = now, ++skipped;
      drain();
    }
  }
};

struct Traffic {
  std::uint32_t seed;
  std::uint64_t packets;
  double lossRate, dupRate, immediateRate;
  bool varyingBound;
};

// Three paths 5, 30 and 80 ms away with up to 5 ms of jitter, 10 packets per
// ms, copies on a second path, losses; ticks every 5 ms.
TEST(Reorder, AgreesWithMapModelOnRandomArrivals) {
  const Traffic cases[] = {
      {1, 40000, 0.02, 0.03, 0.05, false},  // wraps the ring twice
      {2, 20000, 0.10, 0.00, 0.00, true},
      {3, 20000, 0.00, 0.30, 0.30, true},
      {4, 5000, 0.50, 0.10, 0.10, false},
  };
  for (const Traffic& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    std::mt19937 rng(c.seed);
    std::uniform_real_distribution<double> unit(0, 1);
    const double delays[] = {5, 30, 80};
    struct Event {
      double ms;
      std::uint64_t seq;
      bool immediate;
    };
    std::vector<Event> events;
    std::set<std::uint64_t> sent;
    for (std::uint64_t s = 0; s < c.packets; ++s) {
      const bool immediate = unit(rng) < c.immediateRate;
      const int copies = unit(rng) < c.dupRate ? 2 : 1;
      for (int k = 0; k < copies; ++k) {
        if (unit(rng) < c.lossRate) continue;
        events.push_back({s * 0.1 + delays[rng() % 3] + unit(rng) * 5, s, immediate});
        sent.insert(s);
      }
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.ms < b.ms; });

    Reorder::BoundFn bound = [&](std::uint64_t missing) {
      if (!c.varyingBound) return Duration(40ms);
      return missing % 7 == 0 ? Duration::zero() : Duration(milliseconds(20 + missing % 50));
    };
    Fixture f;
    f.r.Bound = bound;
    Model m;
    double nextTick = 5;
    auto tickUntil = [&](double ms) {
      for (; nextTick <= ms; nextTick += 5) {
        f.r.Tick(at(nextTick));
        m.tick(at(nextTick), bound);
      }
    };
    for (const Event& e : events) {
      tickUntil(e.ms);
      f.push(e.ms, e.seq, e.immediate);
      m.push(at(e.ms), e.seq, e.immediate);
    }
    tickUntil(nextTick + 10000);

    EXPECT_EQ(f.out, m.out);
    EXPECT_EQ(f.r.next(), m.next);
    EXPECT_EQ(f.r.waiting(), 0);
    EXPECT_EQ(f.r.Skipped, m.skipped);
    EXPECT_EQ(f.r.Dups, m.dups);
    EXPECT_EQ(f.r.Late, m.late);
    EXPECT_DOUBLE_EQ(f.r.LateSumMs, m.lateSum);
    EXPECT_DOUBLE_EQ(f.r.LateMaxMs, m.lateMax);
    // Every number that arrived is delivered exactly once.
    std::vector<std::uint64_t> got = f.out;
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(std::adjacent_find(got.begin(), got.end()) == got.end());
    EXPECT_EQ(got, std::vector<std::uint64_t>(sent.begin(), sent.end()));
  }
}

PathDelay recentPath(double lowMs, double highMs) {
  PathDelay p;
  p.owdInit = true;
  p.lastData = kT0;
  p.owdLowMs = lowMs;
  p.owdHighMs = highMs;
  p.alive = true;
  return p;
}

struct TimeoutCase {
  std::string name;
  std::vector<PathDelay> paths;
  Duration want;
};

TEST(ReorderWaits, TimeoutFollowsTheDelaySpreadOfRecentPaths) {
  PathDelay quiet = recentPath(0, 500);
  quiet.lastData = kT0 - 1001ms;
  PathDelay unmeasured = recentPath(0, 500);
  unmeasured.owdInit = false;
  PathDelay oneSecond = recentPath(60, 70);
  oneSecond.lastData = kT0 - 1s;  // at most 1 s old still counts

  const TimeoutCase cases[] = {
      {"two paths", {recentPath(20, 25), recentPath(60, 70)}, 60ms},
      {"the floor", {recentPath(30, 33)}, 15ms},
      {"no path", {}, 20ms},
      {"no recent path", {quiet, unmeasured}, 20ms},
      {"quiet paths ignored", {recentPath(20, 25), quiet, unmeasured}, 15ms},
      {"exactly 1 s old", {recentPath(20, 25), oneSecond}, 60ms},
      {"the ceiling", {recentPath(-100, 0), recentPath(300, 450)}, 400ms},
      {"fraction truncated", {recentPath(0, 12.3456789)}, Duration(22345678)},
  };
  for (const TimeoutCase& c : cases) EXPECT_EQ(ReorderTimeout(kT0, c.paths), c.want) << c.name;
}

struct BoundCase {
  std::string name;
  std::vector<PathDelay> paths;
  Duration want;
};

TEST(ReorderWaits, GapBoundWaitsForTheSlowestPathThatCanStillBringTheGap) {
  constexpr std::uint64_t kGap = 1000;
  PathDelay fastPassed = recentPath(20, 25);  // already delivered a number beyond the gap
  fastPassed.rxData = true;
  fastPassed.rxMaxSeq = kGap + 1;
  PathDelay slow = recentPath(60, 70);
  slow.rxData = true;
  slow.rxMaxSeq = kGap;  // at most the gap: may still bring it
  PathDelay slowPassed = slow;
  slowPassed.rxMaxSeq = kGap + 5;
  PathDelay slowDead = slow;
  slowDead.alive = false;
  PathDelay fresh = recentPath(0, 0);  // alive, no data yet
  fresh.owdInit = false;
  PathDelay stale = recentPath(10, 15);  // data more than 2 s ago: no floor from it
  stale.lastData = kT0 - 2s;

  const BoundCase cases[] = {
      {"only the slower path can bring it", {fastPassed, slow}, Duration(72500000)},
      {"both can", {recentPath(20, 25), slow}, Duration(72500000)},
      {"every path is past the gap", {fastPassed, slowPassed}, 0ms},
      {"no path alive", {slowDead}, 0ms},
      {"no path", {}, 0ms},
      {"a path without delay data waits the timeout", {fastPassed, fresh}, 60ms},  // 1.25 x 40 + 10
      {"no floor: the timeout", {stale}, 60ms},
      {"as fast as the fastest: the allowance only", {recentPath(20, 20)}, 10ms},
      {"the ceiling", {recentPath(0, 10), recentPath(900, 1000)}, 600ms},
  };
  for (const BoundCase& c : cases) EXPECT_EQ(GapBound(kT0, kGap, 40ms, c.paths), c.want) << c.name;
}

}  // namespace
}  // namespace kestrune::core
