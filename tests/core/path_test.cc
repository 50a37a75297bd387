// path_test.cc: the per-path estimator in virtual time: liveness, RTT window,
// pacing horizon, feedback (rate, loss, app-limited, counter restarts), the
// phase model, in-flight bytes and the one-way delay buckets.
#include "core/path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace kestrune::core {
namespace {

using namespace std::chrono_literals;
using namespace path_limits;

const TimePoint t0{std::chrono::seconds(100)};

class NullTransport final : public Transport {
 public:
  Result<> Send(ByteView) override { return {}; }
};

class PathTest : public ::testing::Test {
 protected:
  Path fresh() { return newPath(1, "wifi", &transport_, t0); }
  // A path in PROBE at the given cycle step with the estimate in its window.
  Path probing(int idx, double bw) {
    Path p = fresh();
    p.startup = false;
    p.gainIdx = idx;
    p.gainAt = t0;
    p.addSample(t0, false, bw);  // PROBE, step time not up: only fills the window
    p.gainIdx = idx;
    p.gainAt = t0;
    return p;
  }
  NullTransport transport_;
};

void feed(Path& p, TimePoint now, std::uint32_t stampMs, std::uint64_t bytes, std::uint64_t pkts,
          std::uint32_t highest) {
  p.onFeedback(now, stampMs, FeedbackEntry{p.ID, bytes, pkts, highest});
}

TEST_F(PathTest, NewPathStartsInStartup) {
  const Path p = fresh();
  EXPECT_EQ(p.ID, 1);
  EXPECT_EQ(p.Name, "wifi");
  EXPECT_TRUE(p.Enabled);
  EXPECT_TRUE(p.startup);
  EXPECT_FALSE(p.draining);
  EXPECT_EQ(p.btlBw, 131072);
  EXPECT_EQ(p.gainAt, t0);
  EXPECT_EQ(p.lastRecv, t0);
  EXPECT_FALSE(IsSet(p.busyUntil));
  EXPECT_FALSE(p.hasRTT);
  EXPECT_FALSE(p.fbHave);
}

struct DeadCase {
  Duration srtt;
  Duration deadAfter;
};

TEST_F(PathTest, DeadAfterIsTwoRTTsPlus600msCappedAt2500ms) {
  const DeadCase cases[] = {
      {0ms, 600ms}, {100ms, 800ms}, {950ms, 2500ms}, {1s, 2500ms}, {10s, 2500ms}};
  for (const auto& c : cases) {
    Path p = fresh();
    p.srtt = c.srtt;
    EXPECT_EQ(p.deadAfter(), c.deadAfter) << c.srtt.count();
  }
}

TEST_F(PathTest, AliveNeedsEnabledTransportAndRecentTraffic) {
  Path p = fresh();
  EXPECT_TRUE(p.alive(t0));
  EXPECT_TRUE(p.alive(t0 + 599ms));
  EXPECT_FALSE(p.alive(t0 + 600ms));  // nothing arrived since creation
  p.lastRecv = t0 + 1s;
  EXPECT_TRUE(p.alive(t0 + 1s));

  Path disabled = fresh();
  disabled.Enabled = false;
  EXPECT_FALSE(disabled.alive(t0));
  Path noTransport = newPath(2, "", nullptr, t0);
  EXPECT_FALSE(noTransport.alive(t0));
}

struct FirstRTTCase {
  Duration sample;
  Duration counted;
};

TEST_F(PathTest, RTTSamplesOfZeroOrLessCountAsOneMillisecond) {
  // A pong echoing a time ahead of ours gives a negative sample.
  const FirstRTTCase cases[] = {
      {0ms, 1ms}, {-5ms, 1ms}, {-2147483647ms, 1ms}, {1ms, 1ms}, {37ms, 37ms}};
  for (const auto& c : cases) {
    Path p = fresh();
    p.onRTT(t0, c.sample);
    EXPECT_TRUE(p.hasRTT);
    EXPECT_EQ(p.srtt, c.counted) << c.sample.count();
    EXPECT_EQ(p.minRTT, c.counted);
    EXPECT_EQ(p.minRTTCand, c.counted);
    EXPECT_EQ(p.minRTTStamp, t0);
  }
}

TEST_F(PathTest, SmoothedRTTTruncatesToWholeNanoseconds) {
  Path p = fresh();
  p.onRTT(t0, 10ms);
  p.onRTT(t0 + 1s, Duration(1000001));
  EXPECT_EQ(p.srtt, Duration(8875000));  // (7 x 10 ms + 1000001 ns) / 8 = 8875000.125
  EXPECT_EQ(p.minRTT, Duration(1000001));
}

TEST_F(PathTest, MinRTTWindowRotatesEveryTenSeconds) {
  Path p = fresh();
  p.onRTT(t0, 20ms);
  std::vector<int> minMs;  // minRTT after the sample of second i
  for (int i = 1; i <= 23; ++i) {
    p.onRTT(t0 + std::chrono::seconds(i), 50ms);
    minMs.push_back(static_cast<int>(p.minRTT / 1ms));
  }
  // Exactly 10 s does not rotate; 11 s does, keeping the 20 ms of the old
  // window; the next rotation, more than 10 s later (at 22 s), drops it.
  EXPECT_EQ(minMs[9], 20);
  EXPECT_EQ(minMs[10], 20);
  EXPECT_EQ(minMs[20], 20);
  EXPECT_EQ(minMs[21], 50);
  EXPECT_EQ(minMs[22], 50);
  EXPECT_EQ(p.minRTTCand, 50ms);
  EXPECT_EQ(p.minRTTStamp, t0 + 22s);
}

struct PacingCase {
  bool startup;
  bool draining;
  int gainIdx;
  double btlBw;
  double pacing;
};

TEST_F(PathTest, PacingRateFollowsPhaseGainWithFloor) {
  const PacingCase cases[] = {
      {true, false, 0, 131072, 262144},  // STARTUP x 2
      {false, true, 0, 100000, 60000},   // DRAIN x 0.6
      {false, true, 0, 32768, 32768},    // 0.6 x 32768 is below the floor
      {false, false, 0, 100000, 125000}, {false, false, 1, 100000, 85000},
      {false, false, 2, 100000, 100000}, {false, false, 7, 100000, 100000},
      {false, false, 1, 32768, 32768},  // 0.85 x 32768 is below the floor
  };
  for (const auto& c : cases) {
    Path p = fresh();
    p.startup = c.startup;
    p.draining = c.draining;
    p.gainIdx = c.gainIdx;
    p.btlBw = c.btlBw;
    EXPECT_DOUBLE_EQ(p.pacingRate(), c.pacing) << c.startup << c.draining << c.gainIdx;
  }
}

// A path that sends from the paced queue: the last ping finding a queue at
// the bottleneck holds it below the estimate.
TEST_F(PathTest, QueuedPathBacksOffWhileThePingsSeeAQueue) {
  struct Case {
    int gainIdx;
    Duration minRTT, lastRTT;
    double gain;
  };
  const Case cases[] = {
      {0, 20ms, 20ms, 1.25},  {1, 20ms, 20ms, 0.85}, {2, 20ms, 20ms, 1.0},
      {0, 20ms, 25ms, 1.25},  // 5 ms above a 20 ms minimum: not yet a queue
      {0, 20ms, 26ms, 0.9},   {2, 20ms, 26ms, 0.9},  {1, 20ms, 26ms, 0.85},
      {2, 160ms, 180ms, 1.0},  // the allowance stops at 20 ms
      {2, 160ms, 181ms, 0.9}, {2, 8ms, 13ms, 1.0},   {2, 8ms, 14ms, 0.9},  // ... and starts at 5 ms
  };
  for (const auto& c : cases) {
    Path p = probing(c.gainIdx, 100000);
    p.onRTT(t0, c.minRTT);
    p.onRTT(t0, c.lastRTT);
    p.queued = true;
    EXPECT_DOUBLE_EQ(p.gain(), c.gain) << c.gainIdx << " " << c.minRTT << " " << c.lastRTT;
    p.queued = false;  // sending at once keeps the cycle as it is
    EXPECT_DOUBLE_EQ(p.gain(), gainCycle[static_cast<std::size_t>(c.gainIdx)]);
  }
}

TEST_F(PathTest, PacingHorizonQueuesChargedBytes) {
  Path p = fresh();  // pacing 262144 bytes/s: 1024 bytes take 3906250 ns
  const Duration tx = 3906250ns;
  Arrival a = p.arrival(t0, 1024);
  EXPECT_EQ(a.at, t0 + 150ms + tx);  // no RTT yet: half a path delay of 150 ms
  EXPECT_EQ(a.wait, 0ns);

  p.charge(t0, 1024);
  EXPECT_EQ(p.busyUntil, t0 + tx);
  EXPECT_EQ(p.sentBytes, 1024u);
  EXPECT_EQ(p.txWin, 1024u);
  EXPECT_EQ(p.sentPkts, 0u);  // counted by the sender

  a = p.arrival(t0 + 1ms, 1024);
  EXPECT_EQ(a.wait, tx - 1ms);
  EXPECT_EQ(a.at, t0 + tx + 150ms + tx);
  p.charge(t0 + 1ms, 1024);
  EXPECT_EQ(p.busyUntil, t0 + 2 * tx);

  // An idle path starts from now again; the RTT sets the delay half.
  p.onRTT(t0, 40ms);
  a = p.arrival(t0 + 1s, 1024);
  EXPECT_EQ(a.wait, 0ns);
  EXPECT_EQ(a.at, t0 + 1s + 20ms + tx);
  p.charge(t0 + 1s, 1024);
  EXPECT_EQ(p.busyUntil, t0 + 1s + tx);
  EXPECT_EQ(p.sentBytes, 3072u);
}

TEST_F(PathTest, FirstFeedbackIsBaselineAndShortIntervalsAreIgnored) {
  Path p = fresh();
  p.charge(t0, 5000);
  feed(p, t0, 1000, 10000, 10, 9);
  EXPECT_TRUE(p.fbHave);
  EXPECT_EQ(p.fbBytes, 10000u);
  EXPECT_EQ(p.fbSentBytes, 5000u);
  EXPECT_EQ(p.fbLocalAt, t0);
  EXPECT_TRUE(p.samples.empty());
  EXPECT_EQ(p.btlBw, 131072);
  EXPECT_EQ(p.loss, 0);

  for (int i = 0; i < 10; ++i) p.charge(t0 + 10ms * i, 10000);  // 1 MB/s: not app-limited
  feed(p, t0 + 80ms, 1080, 30000, 30, 29);                      // 80 ms on the peer's clock
  EXPECT_EQ(p.fbRemoteMs, 1000u);
  EXPECT_EQ(p.fbBytes, 10000u);
  EXPECT_TRUE(p.samples.empty());

  feed(p, t0 + 100ms, 1100, 60000, 25, 24);  // 50000 bytes in 100 ms
  EXPECT_EQ(p.fbRemoteMs, 1100u);
  EXPECT_EQ(p.fbBytes, 60000u);
  EXPECT_EQ(p.fbSentBytes, 105000u);
  ASSERT_EQ(p.samples.size(), 1u);
  EXPECT_DOUBLE_EQ(p.samples.front().rate, 500000);
  EXPECT_DOUBLE_EQ(p.btlBw, 500000);
  EXPECT_DOUBLE_EQ(p.plateauBw, 500000);
  EXPECT_EQ(p.loss, 0);  // 15 expected packets: too few for a loss sample
}

struct LossCase {
  std::uint32_t baseHighest;
  std::uint32_t expected;
  std::uint64_t received;
  double before;
  double after;
};

TEST_F(PathTest, LossNeedsTwentyExpectedPacketsAndNeverGoesNegative) {
  const LossCase cases[] = {
      {100, 19, 0, 0, 0},             // too few expected, even with none received
      {100, 20, 10, 0, 0.15},         // 30 % of the way to 0.5
      {100, 20, 20, 0.5, 0.35},       // sample 0
      {100, 20, 25, 0.5, 0.35},       // more than expected: sample 0, not negative
      {100, 40, 0, 0.1, 0.37},        // sample 1
      {0xFFFFFFF0, 20, 10, 0, 0.15},  // highest wraps past 2^32
  };
  for (const auto& c : cases) {
    Path p = fresh();
    p.loss = c.before;
    feed(p, t0, 5000, 1000, 500, c.baseHighest);
    feed(p, t0 + 100ms, 5100, 2000, 500 + c.received, c.baseHighest + c.expected);
    EXPECT_NEAR(p.loss, c.after, 1e-12) << c.expected << "/" << c.received;
  }
}

// Reports that expect too few packets add up: a lightly used path's loss
// still moves, over as many reports as it takes.
TEST_F(PathTest, SmallReportsAddUpToALossSample) {
  Path p = fresh();
  p.loss = 0.5;
  feed(p, t0, 5000, 1000, 500, 100);
  const double want[] = {0.5, 0.5, 0.35};  // 7, 14, then 21 expected, all received
  for (int i = 1; i <= 3; ++i) {
    feed(p, t0 + 100ms * i, 5000 + 100 * i, 1000 + 1000 * i, 500 + 7 * i, 100 + 7 * i);
    EXPECT_NEAR(p.loss, want[i - 1], 1e-12) << i;
  }
  // A new sample starts there: 20 expected, 10 received.
  feed(p, t0 + 400ms, 5400, 5000, 521 + 10, 121 + 20);
  EXPECT_NEAR(p.loss, 0.35 * 0.7 + 0.3 * 0.5, 1e-12);
}

struct AppLimitedCase {
  std::uint64_t sentBytes;  // during the 100 ms interval
  std::uint64_t sentPkts;
  Duration localInterval;
  bool wasFull;
  bool appLimited;
};

TEST_F(PathTest, AppLimitedComparesSendRateWithTheEstimateUnlessPathWasFull) {
  // The estimate is 131072 bytes/s; 0.8 of it over 100 ms is 10485.76 bytes. STARTUP
  // paces at twice that, so a path sending at its full estimate must still count.
  const AppLimitedCase cases[] = {
      {0, 0, 100ms, false, true},
      {10000, 8, 100ms, false, true},
      {11000, 8, 100ms, false, false},
      {0, 0, 100ms, true, false},         // the scheduler passed the path over: not the app's doing
      {0, 0, 0ms, false, false},          // no local interval: the comparison is false
      {20000, 100, 100ms, false, true},   // acknowledgements only, above the estimate
      {51200, 100, 100ms, false, false},  // 512 bytes on average is not small
      {20000, 100, 100ms, true, false},   // small, but more was waiting
  };
  for (const auto& c : cases) {
    Path p = fresh();
    p.plateauBw = 1e12;  // no growth: every counted sample extends the plateau
    feed(p, t0, 5000, 1000, 10, 9);
    p.charge(t0, c.sentBytes);
    p.sentPkts += c.sentPkts;
    p.wasFull = c.wasFull;
    feed(p, t0 + c.localInterval, 5100, 2000, 11, 10);  // 10000 bytes/s, below the estimate
    EXPECT_EQ(p.plateauCnt, c.appLimited ? 0 : 1) << c.sentBytes << " " << c.sentPkts;
    EXPECT_EQ(p.samples.size(), c.appLimited ? 0u : 1u) << c.sentBytes << " " << c.sentPkts;
    EXPECT_FALSE(p.wasFull);
  }
}

TEST_F(PathTest, LateOlderFeedbackIsIgnored) {
  Path p = fresh();
  feed(p, t0, 1000, 5000, 5, 4);
  feed(p, t0 + 200ms, 1200, 9000, 9, 8);
  ASSERT_EQ(p.fbRemoteMs, 1200u);
  const std::size_t samples = p.samples.size();

  feed(p, t0 + 210ms, 1100, 7000, 7, 6);  // sent before the one above, arrived after it
  EXPECT_EQ(p.fbRemoteMs, 1200u);
  EXPECT_EQ(p.fbBytes, 9000u);
  EXPECT_EQ(p.fbPkts, 9u);
  EXPECT_EQ(p.samples.size(), samples);
}

TEST_F(PathTest, RestartedPeerCountersBecomeTheNewBaseline) {
  // The peer lost its record of the path (it forgets silent paths) and counts
  // from zero again. Its reports must still be used, or inflight only grows.
  Path p = fresh();
  for (int i = 0; i < 100; ++i) p.charge(t0, 1000);
  p.sentPkts = 100;
  feed(p, t0, 1000, 100000, 100, 99);
  for (int i = 0; i < 50; ++i) p.charge(t0 + 60s, 1000);
  p.sentPkts = 150;
  const double lossBefore = p.loss;
  const std::size_t samplesBefore = p.samples.size();

  feed(p, t0 + 60s, 61000, 20000, 20, 149);  // the last 20 packets, counted afresh
  EXPECT_EQ(p.fbRemoteMs, 61000u);
  EXPECT_EQ(p.fbBytes, 20000u);
  EXPECT_EQ(p.fbPkts, 20u);
  EXPECT_EQ(p.fbHighest, 149u);
  EXPECT_EQ(p.fbSentBytes, 150000u);
  EXPECT_EQ(p.samples.size(), samplesBefore);  // a baseline only: no rate, no loss
  EXPECT_EQ(p.loss, lossBefore);
  // Everything before the restart counts as lost, nothing is in flight.
  EXPECT_DOUBLE_EQ(p.inflight(), 0);

  for (int i = 0; i < 30; ++i) p.charge(t0 + 60s + 50ms, 1000);  // not app-limited
  p.sentPkts = 180;
  feed(p, t0 + 60s + 100ms, 61100, 30000, 30, 159);
  EXPECT_EQ(p.fbBytes, 30000u);
  EXPECT_EQ(p.samples.size(), samplesBefore + 1);
  EXPECT_DOUBLE_EQ(p.samples[p.samples.size() - 1].rate, 100000);
}

TEST_F(PathTest, HugeCountsStayFinite) {
  Path p = fresh();
  feed(p, t0, 0, 0, 0, 0);
  feed(p, t0 + 100ms, 100, ~0ULL, ~0ULL, 50);
  EXPECT_TRUE(std::isfinite(p.btlBw));
  EXPECT_GT(p.btlBw, 1e20);
  EXPECT_EQ(p.loss, 0);  // more received than expected
  EXPECT_TRUE(std::isfinite(p.cwnd()));
  EXPECT_EQ(p.inflight(), 0);  // the peer claims more than was sent
  const Arrival a = p.arrival(t0 + 100ms, 1500);
  EXPECT_EQ(a.at, t0 + 100ms + 150ms);  // transmission time rounds to 0
}

struct PlateauCase {
  std::vector<double> rates;
  bool startup;
  double plateauBw;
  int plateauCnt;
};

TEST_F(PathTest, StartupEndsAfterThreeSamplesWithout25PercentGrowth) {
  const PlateauCase cases[] = {
      {{110000, 120000, 124000}, false, 100000, 3},
      {{110000, 125000, 124000}, true, 125000, 1},  // 125000 sets a new plateau
      {{110000, 120000}, true, 100000, 2},
  };
  for (const auto& c : cases) {
    Path p = fresh();
    p.plateauBw = 100000;
    TimePoint now = t0;
    for (double r : c.rates) p.addSample(now += 100ms, false, r);
    EXPECT_EQ(p.startup, c.startup) << c.rates.back();
    EXPECT_EQ(p.draining, !c.startup);
    EXPECT_EQ(p.plateauBw, c.plateauBw);
    EXPECT_EQ(p.plateauCnt, c.plateauCnt);
    if (!c.startup) {
      EXPECT_EQ(p.gainAt, now);
    }
  }
}

TEST_F(PathTest, FirstStartupSampleSetsThePlateau) {
  Path p = fresh();
  p.addSample(t0, false, 40000);
  EXPECT_TRUE(p.startup);
  EXPECT_EQ(p.btlBw, 40000);
  EXPECT_EQ(p.plateauBw, 40000);
}

TEST_F(PathTest, StartupLeavesOnLossOrQueueingWithTheSampleAsEstimate) {
  for (const bool viaLoss : {true, false}) {
    Path p = fresh();
    p.addSample(t0, false, 500000);
    if (viaLoss) {
      p.loss = 0.2;
    } else {
      p.onRTT(t0, 20ms);
      p.srtt = 61ms;  // above 3/2 x 20 ms + 30 ms
    }
    p.addSample(t0 + 100ms, false, 20000);
    EXPECT_FALSE(p.startup) << viaLoss;
    EXPECT_TRUE(p.draining);
    EXPECT_EQ(p.btlBw, 32768);  // the sample, raised to the floor
    ASSERT_EQ(p.samples.size(), 1u);
    EXPECT_EQ(p.samples.front().rate, 20000);
    EXPECT_EQ(p.gainAt, t0 + 100ms);
  }
  Path notYet = fresh();
  notYet.onRTT(t0, 20ms);
  notYet.srtt = 60ms;  // exactly at the limit: no queueing
  notYet.addSample(t0, false, 500000);
  EXPECT_TRUE(notYet.startup);
}

TEST_F(PathTest, AppLimitedSampleOnlyRaisesTheEstimate) {
  Path p = fresh();
  p.plateauBw = 1e6;
  p.addSample(t0, true, 100000);  // below the estimate: dropped
  EXPECT_TRUE(p.samples.empty());
  EXPECT_EQ(p.btlBw, 131072);
  p.addSample(t0, true, 200000);  // above: raises it, but no plateau counting
  EXPECT_EQ(p.btlBw, 200000);
  EXPECT_EQ(p.plateauCnt, 0);
  EXPECT_TRUE(p.startup);

  Path q = probing(1, 100000);
  q.addSample(t0 + 1s, true, 300000);  // step time is up, but app-limited
  EXPECT_EQ(q.btlBw, 300000);
  EXPECT_EQ(q.gainIdx, 1);
  EXPECT_EQ(q.gainAt, t0);
}

// Only a sample that is not application-limited counts as a measurement.
// When the estimate moves, the charged backlog is re-timed at the new rate.
TEST_F(PathTest, EstimateChangeRetimesTheBacklogAndRealSamplesMeasure) {
  Path p = fresh();
  p.busyUntil = t0 + 100ms;
  p.addSample(t0, true, 100000);  // app-limited, below the estimate: nothing moves
  EXPECT_FALSE(p.measured);
  EXPECT_EQ(p.busyUntil, t0 + 100ms);
  p.addSample(t0, true, 4 * 131072.0);  // raises the estimate fourfold
  EXPECT_FALSE(p.measured);
  EXPECT_EQ(p.busyUntil, t0 + 25ms);
  p.addSample(t0 + 5ms, false, 8 * 131072.0);  // twice again: 20 ms left become 10
  EXPECT_TRUE(p.measured);
  EXPECT_EQ(p.busyUntil, t0 + 15ms);

  Path q = probing(2, 200000);
  q.loss = 0.5;
  q.busyUntil = t0 + 80ms;
  q.addSample(t0, false, 100000);  // loss backs the estimate off to 160000
  EXPECT_EQ(q.btlBw, 160000);
  EXPECT_EQ(q.busyUntil, t0 + 100ms);
  q.busyUntil = t0 - 1ms;  // nothing charged ahead: stays put
  q.addSample(t0, false, 400000);
  EXPECT_EQ(q.busyUntil, t0 - 1ms);
}

TEST_F(PathTest, SampleWindowKeepsTwoAndAHalfSeconds) {
  Path p = probing(2, 400000);
  p.addSample(t0 + 2500ms, false, 100000);
  EXPECT_EQ(p.btlBw, 400000);  // 2.5 s old: still in the window
  p.addSample(t0 + 2501ms, false, 100000);
  EXPECT_EQ(p.btlBw, 100000);
  EXPECT_EQ(p.samples.size(), 2u);
  p.addSample(t0 + 9s, false, 1000);
  EXPECT_EQ(p.btlBw, 32768);  // never below the floor
}

TEST_F(PathTest, SampleWindowIsBoundedUnderAFloodOfFeedback) {
  Path p = probing(2, 1e6);
  for (int i = 1; i <= 1000; ++i) p.addSample(t0 + std::chrono::microseconds(i), false, 100000 + i);
  EXPECT_EQ(p.samples.size(), path_limits::kMaxSamples);
  EXPECT_EQ(p.btlBw, 101000);  // the oldest (and largest) samples made room
}

TEST_F(PathTest, DrainEndsWhenInflightFitsOrAfterOneSecond) {
  Path p = fresh();
  p.endStartup(t0);
  p.addSample(t0 + 100ms, true, 1000);  // no feedback: inflight 0 <= bdp
  EXPECT_FALSE(p.draining);
  EXPECT_FALSE(p.startup);
  EXPECT_EQ(p.gainIdx, 2);
  EXPECT_EQ(p.gainAt, t0 + 100ms);

  Path q = fresh();
  q.endStartup(t0);
  q.fbHave = true;
  q.sentBytes = 100000000;  // never drains
  q.sentPkts = 100000;
  q.fbHighest = 0;
  q.fbPkts = 1;
  q.addSample(t0 + 1s, false, 1000);
  EXPECT_TRUE(q.draining);
  q.addSample(t0 + 1s + 1ms, true, 1000);
  EXPECT_FALSE(q.draining);
  EXPECT_EQ(q.gainIdx, 2);
}

TEST_F(PathTest, ProbeReprobesOnlyAtStepZero) {
  Path p = probing(0, 100000);
  p.addSample(t0 + 10ms, false, 140000);
  EXPECT_TRUE(p.startup);
  EXPECT_FALSE(p.draining);
  EXPECT_EQ(p.plateauBw, 140000);
  EXPECT_EQ(p.plateauCnt, 0);
  EXPECT_EQ(p.gainIdx, 0);  // reprobe leaves the cycle alone

  // The probe step paces at 1.25 x the estimate, so that is the most it can
  // show; it must be enough to start growing again. Less is not.
  Path atGain = probing(0, 100000);
  atGain.addSample(t0 + 10ms, false, 125000);
  EXPECT_TRUE(atGain.startup);
  Path below = probing(0, 100000);
  below.addSample(t0 + 10ms, false, 115000);
  EXPECT_FALSE(below.startup);

  Path q = probing(1, 100000);
  q.addSample(t0 + 10ms, false, 140000);
  EXPECT_FALSE(q.startup);
  EXPECT_EQ(q.gainIdx, 1);  // step time not up
  q.addSample(t0 + 100ms, false, 140000);
  EXPECT_EQ(q.gainIdx, 2);
  EXPECT_EQ(q.gainAt, t0 + 100ms);

  Path lossy = probing(0, 100000);
  lossy.loss = 0.2;
  lossy.addSample(t0 + 10ms, false, 140000);
  EXPECT_FALSE(lossy.startup);
}

TEST_F(PathTest, ProbeCycleStepsAtMinRTTOrHundredMilliseconds) {
  Path p = probing(7, 100000);
  p.onRTT(t0, 300ms);
  p.addSample(t0 + 299ms, false, 100000);
  EXPECT_EQ(p.gainIdx, 7);
  p.addSample(t0 + 300ms, false, 100000);
  EXPECT_EQ(p.gainIdx, 0);  // wraps
  EXPECT_EQ(p.gainAt, t0 + 300ms);
}

TEST_F(PathTest, ProbeBacksOffOnLossAndDrainsOnQueueing) {
  Path p = probing(3, 100000);
  p.loss = 0.2;
  p.addSample(t0 + 10ms, false, 50000);
  EXPECT_DOUBLE_EQ(p.btlBw, 80000);  // max(sample, 0.8 x estimate)
  ASSERT_EQ(p.samples.size(), 1u);
  EXPECT_DOUBLE_EQ(p.samples.front().rate, 80000);
  p.addSample(t0 + 20ms, false, 70000);
  EXPECT_DOUBLE_EQ(p.btlBw, 70000);

  Path q = probing(3, 100000);
  q.onRTT(t0, 20ms);
  q.srtt = 100ms;
  q.addSample(t0 + 500ms, false, 100000);
  EXPECT_TRUE(q.draining);
  EXPECT_EQ(q.gainAt, t0 + 500ms);
  EXPECT_EQ(q.gainIdx, 3);
}

TEST_F(PathTest, ReprobeReturnsToStartupFromTheCurrentEstimate) {
  Path p = fresh();
  p.endStartup(t0);
  p.btlBw = 250000;
  p.plateauCnt = 2;
  p.gainIdx = 5;
  p.reprobe();
  EXPECT_TRUE(p.startup);
  EXPECT_FALSE(p.draining);
  EXPECT_EQ(p.plateauBw, 250000);
  EXPECT_EQ(p.plateauCnt, 0);
  EXPECT_EQ(p.gainIdx, 5);
  EXPECT_EQ(p.gainAt, t0);
}

struct InflightCase {
  std::uint64_t sentBytes, sentPkts, fbBytes, fbPkts;
  std::uint32_t fbHighest;
  double inflight;
};

TEST_F(PathTest, InflightSubtractsDeliveredAndLostBytes) {
  const std::uint64_t wrap = 1ULL << 32;
  const InflightCase cases[] = {
      {15000, 10, 6000, 4, 5, 6000},  // 2 lost at 1500 bytes each
      {10000, 0, 1000, 3, 4, 6200},   // nothing counted as sent: 1400 bytes each
      {5000, 5, 9000, 5, 4, 0},       // never negative
      {5000, 5, 1000, 5, 4, 4000},    // no loss
      // Path seqs wrapped: 2^32 + 100 sent, the peer has everything up to
      // 2^32 + 89 except one million; 10 packets are really in flight.
      {(wrap + 100) * 1000, wrap + 100, (wrap + 90 - 1000000) * 1000, wrap + 90 - 1000000, 89,
       10000},
  };
  for (const auto& c : cases) {
    Path p = fresh();
    p.sentBytes = c.sentBytes;
    p.sentPkts = c.sentPkts;
    EXPECT_EQ(p.inflight(), 0);  // no feedback yet
    p.fbHave = true;
    p.fbBytes = c.fbBytes;
    p.fbPkts = c.fbPkts;
    p.fbHighest = c.fbHighest;
    EXPECT_DOUBLE_EQ(p.inflight(), c.inflight) << c.sentBytes;
  }
}

TEST_F(PathTest, InflightIsWhatWasSentBeyondThePeersHighestSeq) {
  // Ten full-size packets, then ninety small ones (a path that also carries
  // acknowledgements); the peer lost five of the big ones and saw the rest.
  Path p = fresh();
  auto send = [&p](std::size_t size) {
    ++p.nextSeq;
    ++p.sentPkts;
    p.charge(t0, size);
    p.noteSent();
  };
  for (int i = 0; i < 10; ++i) send(1500);
  for (int i = 0; i < 90; ++i) send(100);
  p.fbHave = true;
  p.fbBytes = 5 * 1500 + 90 * 100;
  p.fbPkts = 95;
  p.fbHighest = 99;
  // At the average size (240 bytes) the five lost ones would leave 6300
  // bytes in flight for good.
  EXPECT_EQ(p.inflight(), 0);
  for (int i = 0; i < 3; ++i) send(1500);
  EXPECT_EQ(p.inflight(), 4500);

  // Once the peer's highest seq has left the log, the estimate counts lost
  // packets at the average size again.
  for (std::size_t i = 0; i < path_limits::kSentLog; ++i) send(100);
  const double avg = static_cast<double>(p.sentBytes) / static_cast<double>(p.sentPkts);
  EXPECT_DOUBLE_EQ(p.inflight(), static_cast<double>(p.sentBytes - p.fbBytes) - 5 * avg);
}

TEST_F(PathTest, WindowIsBdpTimesPhaseGainPlusAllowance) {
  Path p = fresh();
  EXPECT_DOUBLE_EQ(p.bdp(), 131072 * 0.210);  // 150 ms default + 60 ms
  EXPECT_DOUBLE_EQ(p.cwnd(), 32768 + 3 * 131072 * 0.210);
  EXPECT_EQ(p.baseOwd(), 150ms);
  p.onRTT(t0, 40ms);
  p.btlBw = 100000;
  EXPECT_DOUBLE_EQ(p.bdp(), 10000);
  p.endStartup(t0);
  EXPECT_DOUBLE_EQ(p.cwnd(), 52768);  // DRAIN and PROBE: x 2
  p.onRTT(t0 + 1s, 81ms);
  EXPECT_EQ(p.baseOwd(), 20ms);  // half the minimum, not of the smoothed RTT
  EXPECT_EQ(p.owdHalf(), Duration(45125000 / 2));
}

TEST_F(PathTest, ReceiveCountersUseSerialPathSeqs) {
  Path p = fresh();
  struct Rx {
    std::uint64_t seq;
    std::uint32_t pathSeq;
  };
  const Rx rx[] = {{7, 0xFFFFFFFE}, {3, 0xFFFFFFFF}, {9, 0}, {8, 5}, {20, 3}};
  TimePoint now = t0;
  for (const auto& r : rx) p.onData(now += 1ms, 1476, r.seq, r.pathSeq, 0, 0);
  EXPECT_TRUE(p.rxData);
  EXPECT_EQ(p.rxHighest, 5u);  // 0 is newer than 2^32 - 1; 3 is older than 5
  EXPECT_EQ(p.rxMaxSeq, 20u);
  EXPECT_EQ(p.rxPkts, 5u);
  EXPECT_EQ(p.rxBytes, 5u * 1476);
  EXPECT_EQ(p.lastData, now);

  Path q = fresh();
  q.onData(t0, 100, 0, 4000000000u, 0, 0);  // the first packet sets both, whatever its values
  EXPECT_EQ(q.rxHighest, 4000000000u);
  EXPECT_EQ(q.rxMaxSeq, 0u);
}

struct OwdStep {
  Duration at;  // after t0
  std::uint32_t sentMs, nowMs;
  double low, high;
};

TEST_F(PathTest, OneWayDelayWindowCoversCurrentAndPreviousBucket) {
  const OwdStep steps[] = {
      {0ms, 1000, 1010, 10, 10},        {200ms, 1000, 1030, 10, 30},
      {500ms, 1000, 1002, 2, 30},  // exactly 500 ms: same bucket
      {600ms, 1000, 1020, 2, 30},  // new bucket; the old one is kept
      {700ms, 1000, 1005, 2, 30},       {1200ms, 1000, 1025, 5, 25},  // the first bucket is gone
      {2400ms, 2000, 1990, -10, -10},    // 1.2 s later: only the new sample; negative is fine
      {2500ms, 0xFFFFFFF0, 5, -10, 21},  // stamps wrap
  };
  Path p = fresh();
  for (const auto& s : steps) {
    p.onData(t0 + s.at, 100, 0, 0, s.sentMs, s.nowMs);
    const DelayRange w = p.owdWindow();
    EXPECT_EQ(w.lowMs, s.low) << s.at.count();
    EXPECT_EQ(w.highMs, s.high) << s.at.count();
  }
  EXPECT_TRUE(p.owdInit);
}

}  // namespace
}  // namespace kestrune::core
