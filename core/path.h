// path.h: the per-path estimator. One Path per network path learns round-trip
// time, loss, bottleneck bandwidth (STARTUP / DRAIN / PROBE), a pacing horizon,
// in-flight bytes and the one-way delay spread of arriving data.
// Not thread-safe: the session calls every operation under its lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/pmtu.h"
#include "core/result.h"
#include "core/time.h"
#include "core/wire.h"

namespace kestrune::core {

namespace path_limits {
using namespace std::chrono_literals;
inline constexpr double kInitialBtlBw = 131072;  // bytes/s, a new path
inline constexpr double kMinBw = 32768;          // bytes/s, floor of btlBw and of the pacing rate
inline constexpr double kCwndAllowanceBytes = 32768;  // added to the window
inline constexpr Duration kDefaultDelay = 150ms;      // path delay before the first RTT sample
inline constexpr Duration kBdpRTTAllowance = 60ms;    // added to the RTT in bdp
inline constexpr Duration kDeadBase = 600ms;          // deadAfter = 2 x srtt + kDeadBase,
inline constexpr Duration kDeadMax = 2500ms;          //   capped at kDeadMax
inline constexpr Duration kMinRTTSample = 1ms;        // smaller samples count as this
inline constexpr Duration kMinRTTWindow = 10s;        // minRTT reflects the last 10 to 20 s
inline constexpr std::uint32_t kMinFeedbackMs = 100;  // shortest feedback interval, peer clock
inline constexpr double kAppLimitedShare = 0.8;       // send rate below 0.8 x estimate: app-limited
// Data whose packets averaged fewer accounted bytes than this over a feedback
// interval (acknowledgements, interactive traffic) is app-limited too.
inline constexpr double kSmallPacketBytes = 512;
inline constexpr std::uint32_t kMinExpectedForLoss = 20;  // packets
inline constexpr double kLossKeep = 0.7;                  // loss = 0.7 x loss + (1 - 0.7) x sample
inline constexpr Duration kSampleWindow = 2500ms;         // delivery-rate samples kept
inline constexpr double kCongestionLoss = 0.1;            // loss above this is congestion
inline constexpr Duration kQueueingAllowance = 30ms;      // queueing: srtt > 3/2 x minRTT + this
inline constexpr double kStartupGrowth = 1.25;            // a new plateau needs 1.25 x plateauBw
inline constexpr int kStartupPlateauSamples = 3;          // samples without growth that end STARTUP
inline constexpr double kStartupGain = 2.0;
inline constexpr double kStartupCwndGain = 3;
inline constexpr double kDrainGain = 0.6;
inline constexpr Duration kMaxDrain = 1s;
inline constexpr double kProbeCwndGain = 2;  // DRAIN and PROBE
// Below the probe step's 1.25 pacing gain, so a path whose estimate lags far
// behind the link (it carried only acknowledgements until now) can return to
// STARTUP; at 1.4 no paced sample could ever reach it.
inline constexpr double kReprobeGrowth = 1.2;        // sample >= 1.2 x estimate at step 0
inline constexpr double kLossBackoff = 0.8;          // estimate = max(sample, 0.8 x estimate)
inline constexpr Duration kMinGainStep = 100ms;      // step length = max(minRTT, 100 ms)
inline constexpr int kProbeStartIdx = 2;             // leaving DRAIN starts the cycle here
inline constexpr double kDefaultPacketBytes = 1400;  // average size before anything was sent
// Data packets whose running byte total is kept (a power of two).
inline constexpr std::size_t kSentLog = 4096;
inline constexpr Duration kOwdBucket = 500ms;
inline constexpr Duration kOwdKeepPrevious = 1s;  // an older previous bucket is dropped
// Pacing gains of PROBE, indexed by gainIdx.
inline constexpr std::array<double, 8> gainCycle = {1.25, 0.85, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
// A path that sends from the session's paced queue: there the pacer, not
// the inner connection, sets the rate whenever the queue holds packets. The
// cycle averages 1.0125 and the estimate keeps the high samples, so the
// bottleneck's buffer would grow until it overflows. While the last ping's
// round trip is above the minimum by more than a quarter of it (kept within
// 5 to 20 ms), the path is paced at most at kQueuedBackoffGain.
inline constexpr double kQueuedBackoffGain = 0.9;
inline constexpr Duration kQueueGuardMin = std::chrono::milliseconds(5);
inline constexpr Duration kQueueGuardMax = std::chrono::milliseconds(20);
// Room for the samples of one window: 2.5 s / 100 ms + 1 = 26 at the peer's
// fastest accepted pace, doubled (and rounded to a power of two) for bursts
// of feedback that arrive late. When full, the oldest sample goes.
inline constexpr std::size_t kMaxSamples = 64;
// A data packet among the first kRestartSeqs of a path, while the highest one
// received is kRestartGap or more ahead of it, comes from a new record of the
// path at the peer (a network back under a reused number, whose removal
// notice was lost or had no path to go on): no path reorders its own packets
// that far. An old record that had sent fewer is taken over within that many.
inline constexpr std::uint32_t kRestartSeqs = 64;
inline constexpr std::uint32_t kRestartGap = 512;
}  // namespace path_limits

// Sends one datagram on a path (the client's per-network UDP socket).
class Transport {
 public:
  virtual ~Transport() = default;
  [[nodiscard]] virtual Result<> Send(ByteView datagram) = 0;
  // Sends the datagrams in order, in one system call where the transport
  // can; every one is tried, and the first error is returned.
  [[nodiscard]] virtual Result<> SendBatch(std::span<const ByteView> datagrams) {
    Result<> first;
    for (ByteView d : datagrams) {
      if (auto r = Send(d); !r && first) first = std::move(r);
    }
    return first;
  }
};

// One delivery-rate sample.
struct rateSample {
  TimePoint at;
  double rate = 0;  // bytes/s
};

// The delivery-rate samples of the last window, oldest first: a fixed ring, so
// feedback handling never allocates.
class RateSamples {
 public:
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const rateSample& front() const { return buf_[head_]; }
  const rateSample& operator[](std::size_t i) const { return buf_[(head_ + i) % buf_.size()]; }
  void clear() { head_ = n_ = 0; }
  void pop_front() {
    head_ = (head_ + 1) % buf_.size();
    --n_;
  }
  void push_back(rateSample s) {
    if (n_ == buf_.size()) pop_front();
    buf_[(head_ + n_) % buf_.size()] = s;
    ++n_;
  }
  double maxRate() const;  // 0 when empty

 private:
  std::array<rateSample, path_limits::kMaxSamples> buf_{};
  std::size_t head_ = 0;
  std::size_t n_ = 0;
};

// Where and when a packet would arrive if sent now.
struct Arrival {
  TimePoint at;   // now + queue wait + half the RTT + transmission time
  Duration wait;  // time behind what is already charged to the path, never negative
};

// One-way delay range of the last 0.5 to 1 s of data, in ms.
struct DelayRange {
  double lowMs = 0;
  double highMs = 0;
};

struct Path {
  std::uint8_t ID = 0;
  std::string Name;
  Transport* T = nullptr;  // not owned; a path without one is never alive
  bool Enabled = false;
  bool queued = false;  // sends from the session's paced queue (see kQueuedBackoffGain)

  // Send side.
  std::uint32_t nextSeq = 0;    // path seq of the next data packet (the session increments it)
  std::uint64_t sentBytes = 0;  // accounted bytes sent (charge)
  std::uint64_t sentPkts = 0;   // data packets sent (the session increments it with nextSeq)
  TimePoint busyUntil;          // pacing horizon
  // sentBytes right after each of the last kSentLog data packets, by path seq
  // (allocated with the first one; the session notes every data packet, so it
  // holds min(sentPkts, kSentLog) entries, the last with seq nextSeq - 1): the
  // bytes sent beyond the highest seq the peer reported are exactly the bytes
  // in flight.
  std::vector<std::uint64_t> sentLog;
  Duration srtt{};
  Duration lastRTT{};  // the latest sample
  Duration minRTT{};
  Duration minRTTCand{};
  TimePoint minRTTStamp;
  bool hasRTT = false;
  TimePoint lastPing;  // set by the session's ping timer
  double btlBw = 0;    // bytes/s
  RateSamples samples;
  bool startup = false;
  bool draining = false;
  bool leftStartup = false;  // STARTUP has ended at least once: a limit was found
  // A delivery sample has counted (one not application-limited): the path has
  // carried real data, and its estimate, window and pacing queue mean
  // something. Until then the bulk scheduler holds it to none of them.
  bool measured = false;
  bool wasFull = false;  // passed over by the bulk scheduler since the last accepted feedback
  double plateauBw = 0;
  int plateauCnt = 0;
  int gainIdx = 0;
  TimePoint gainAt;
  double loss = 0;  // 0 to 1, as the peer sees this path

  // Baseline of the last accepted feedback.
  bool fbHave = false;
  std::uint64_t fbBytes = 0;
  std::uint64_t fbPkts = 0;
  std::uint32_t fbHighest = 0;
  // Start of the loss sample being gathered: the peer's counts when the last
  // loss update (or the first baseline) was taken. A sample spans as many
  // reports as it takes to expect enough packets.
  std::uint64_t lossPkts = 0;
  std::uint32_t lossHighest = 0;
  std::uint32_t fbRemoteMs = 0;
  std::uint64_t fbSentBytes = 0;
  std::uint64_t fbSentPkts = 0;
  TimePoint fbLocalAt;

  // Receive side.
  TimePoint lastRecv;  // any packet (the session sets it)
  std::uint64_t rxBytes = 0;
  std::uint64_t rxPkts = 0;
  std::uint32_t rxHighest = 0;
  bool rxData = false;
  std::uint64_t rxMaxSeq = 0;
  bool owdInit = false;
  TimePoint lastData;
  double owdMax = 0;  // ms
  double owdMaxPrev = 0;
  double owdMin = 0;
  double owdMinPrev = 0;
  TimePoint owdBucket;

  // Rate windows (the session's rate timer reads and zeroes them).
  std::uint64_t txWin = 0;  // accounted bytes sent (charge)
  std::uint64_t rxWin = 0;  // decrypted bytes of every packet received (the session adds)
  double TxRate = 0;        // bytes/s
  double RxRate = 0;

  // The largest datagram the path is known to carry (the session runs the search).
  PmtuSearch pmtu;
  // A data packet of accounted size (its outer datagram) fits the path.
  bool fits(std::size_t size) const { return size <= pmtu.usable(); }

  // Liveness.
  Duration deadAfter() const;
  bool alive(TimePoint now) const;

  // Pacing: a time horizon, not a token bucket. Nothing waits for busyUntil.
  double gain() const;
  double pacingRate() const;  // bytes/s
  Duration owdHalf() const;
  Duration baseOwd() const;
  Arrival arrival(TimePoint now, std::size_t size) const;
  void charge(TimePoint now, std::size_t size);  // one data packet copy of accounted size
  // charge in two steps, for a packet that waits in the session's send
  // queue: reserve moves the pacing horizon when the packet is queued (so
  // path choice sees it at once), account counts its bytes when it leaves
  // (so inflight holds only what is on the way).
  void reserve(TimePoint now, std::size_t size);
  void account(std::size_t size);
  void noteSent();  // after charge and nextSeq's increment, for that data packet

  // Estimates fed by the peer.
  void onRTT(TimePoint now, Duration sample);
  void onFeedback(TimePoint now, std::uint32_t stampMs, const FeedbackEntry& e);
  // Takes one delivery sample. When the estimate moves, what is still charged
  // to the pacing horizon is re-timed at the new rate: the bytes behind it are
  // the same, and the new estimate says how fast the link takes them.
  void addSample(TimePoint now, bool appLimited, double rate);
  void endStartup(TimePoint now);
  void reprobe();

  double inflight() const;  // bytes
  double bdp() const;       // bytes
  double cwnd() const;      // bytes

  // Receive side: one data packet of accounted size. sentMs is the sender's
  // clock, nowMs ours (both ms since the own session start, 32 bits). An
  // immediate packet leaves rxMaxSeq alone: a sender with a send queue lets
  // such packets overtake the queued ones on the same path, so its number
  // says nothing about which of them are still to come.
  void onData(TimePoint now, std::size_t size, std::uint64_t seq, std::uint32_t pathSeq,
              std::uint32_t sentMs, std::uint32_t nowMs, bool immediate = false);
  DelayRange owdWindow() const;
  // The peer's path seq started over (see kRestartSeqs).
  bool startedOver(std::uint32_t pathSeq) const;
  // Becomes a fresh path, as the peer's record is, keeping only the
  // numbering and counts of what this side sent (the peer may hold some of
  // those packets already and counts on from them) and the pacing horizon
  // that queued packets were reserved against.
  void startAgain(TimePoint now);

 private:
  void updateEstimate(TimePoint now, bool appLimited, double rate);
  void takeBaseline(TimePoint now, std::uint32_t stampMs, const FeedbackEntry& e);
  void startLossSample(const FeedbackEntry& e);
  std::uint64_t widenSeq(std::uint32_t seq) const;
};

// A fresh path: enabled, in STARTUP, btlBw 131072 bytes/s, gainAt and
// lastRecv = now. Re-adding a path only replaces T and Name and sets Enabled.
Path newPath(std::uint8_t id, std::string name, Transport* t, TimePoint now);

}  // namespace kestrune::core
