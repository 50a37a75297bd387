// path.cc: the per-path estimator. Send side: RTT, pacing horizon, feedback-
// driven delivery rate and loss, the phase model. Receive side: counters and
// one-way delay buckets. Not thread-safe: the session calls it under its lock.
#include "core/path.h"

#include <algorithm>

namespace kestrune::core {

using namespace path_limits;

namespace {

// Whole nanoseconds (truncated) needed to send size bytes at rate bytes/s.
Duration transmitTime(std::size_t size, double rate) {
  return Duration(static_cast<Duration::rep>(static_cast<double>(size) / rate * 1e9));
}

}  // namespace

double RateSamples::maxRate() const {
  double m = 0;
  for (std::size_t i = 0; i < n_; ++i) m = std::max(m, (*this)[i].rate);
  return m;
}

Path newPath(std::uint8_t id, std::string name, Transport* t, TimePoint now) {
  Path p;
  p.ID = id;
  p.Name = std::move(name);
  p.T = t;
  p.Enabled = true;
  p.btlBw = kInitialBtlBw;
  p.startup = true;
  p.gainAt = now;
  p.lastRecv = now;
  return p;
}

Duration Path::deadAfter() const { return std::min(2 * srtt + kDeadBase, kDeadMax); }

bool Path::alive(TimePoint now) const {
  if (!Enabled || T == nullptr) return false;
  return now - lastRecv < deadAfter();
}

double Path::gain() const {
  if (startup) return kStartupGain;
  if (draining) return kDrainGain;
  const std::size_t step = static_cast<std::size_t>(gainIdx) % gainCycle.size();
  if (!queued) return gainCycle[step];
  // The last ping found a queue at the bottleneck: hold below the estimate
  // until one finds it gone. Without this an estimate a little above the
  // link's rate (the max filter keeps the high samples) keeps a standing
  // queue there, which the pings, the latency classes and the inner
  // connection's round trip all sit behind, until the buffer overflows.
  if (hasRTT && lastRTT > minRTT + std::clamp(minRTT / 4, kQueueGuardMin, kQueueGuardMax))
    return std::min(gainCycle[step], kQueuedBackoffGain);
  return gainCycle[step];
}

double Path::pacingRate() const { return std::max(kMinBw, gain() * btlBw); }

Duration Path::owdHalf() const { return hasRTT ? srtt / 2 : kDefaultDelay; }

Duration Path::baseOwd() const { return hasRTT ? minRTT / 2 : kDefaultDelay; }

Arrival Path::arrival(TimePoint now, std::size_t size) const {
  const TimePoint start = busyUntil < now ? now : busyUntil;
  return {start + owdHalf() + transmitTime(size, pacingRate()), start - now};
}

void Path::charge(TimePoint now, std::size_t size) {
  reserve(now, size);
  account(size);
}

void Path::reserve(TimePoint now, std::size_t size) {
  if (busyUntil < now) busyUntil = now;
  busyUntil += transmitTime(size, pacingRate());
}

void Path::account(std::size_t size) {
  sentBytes += size;
  txWin += size;
}

void Path::onRTT(TimePoint now, Duration sample) {
  if (sample <= Duration::zero()) sample = kMinRTTSample;
  lastRTT = sample;
  if (!hasRTT) {
    srtt = minRTT = minRTTCand = sample;
    minRTTStamp = now;
    hasRTT = true;
    return;
  }
  srtt = (7 * srtt + sample) / 8;
  minRTT = std::min(minRTT, sample);
  minRTTCand = std::min(minRTTCand, sample);
  if (now - minRTTStamp > kMinRTTWindow) {
    minRTT = minRTTCand;
    minRTTCand = sample;
    minRTTStamp = now;
  }
}

void Path::takeBaseline(TimePoint now, std::uint32_t stampMs, const FeedbackEntry& e) {
  fbHave = true;
  fbBytes = e.Bytes;
  fbPkts = e.Pkts;
  fbHighest = e.Highest;
  fbRemoteMs = stampMs;
  fbSentBytes = sentBytes;
  fbSentPkts = sentPkts;
  fbLocalAt = now;
}

void Path::startLossSample(const FeedbackEntry& e) {
  lossPkts = e.Pkts;
  lossHighest = e.Highest;
}

void Path::onFeedback(TimePoint now, std::uint32_t stampMs, const FeedbackEntry& e) {
  if (!fbHave) {
    takeBaseline(now, stampMs, e);
    startLossSample(e);
    return;
  }
  const std::uint32_t intervalMs = stampMs - fbRemoteMs;  // modulo 2^32
  if (intervalMs < kMinFeedbackMs) return;
  if (e.Bytes < fbBytes || e.Pkts < fbPkts) {
    // Counts behind the baseline. An older report that arrived late carries an
    // older stamp too and is ignored. With a newer stamp the peer has started
    // counting again (it made a new record of this path after losing the old
    // one); ignoring it would freeze the baseline and let inflight grow
    // without bound, so the report becomes the new baseline.
    if (SeqNewer(stampMs, fbRemoteMs)) {
      takeBaseline(now, stampMs, e);
      startLossSample(e);
    }
    return;
  }

  const double deliveryRate =
      static_cast<double>(e.Bytes - fbBytes) / (static_cast<double>(intervalMs) / 1000);
  const Duration localInterval = now - fbLocalAt;
  bool appLimited = false;
  if (localInterval > Duration::zero()) {
    const double sendRate = static_cast<double>(sentBytes - fbSentBytes) / Seconds(localInterval);
    // Measured against the estimate itself, not the pacing rate: in STARTUP
    // the pacing rate is twice the estimate, so a path that carried all a
    // link could take would still look application-limited and never leave
    // STARTUP, overfilling the link at twice its rate.
    // Small packets only (the acknowledgements of a transfer the other way)
    // cannot show where the link's limit is, whatever their rate: counting
    // them would end STARTUP at a few hundred kbit/s, and the path would then
    // take seconds to grow once it has real data to carry.
    const std::uint64_t pkts = sentPkts - fbSentPkts;
    const bool small = pkts > 0 && static_cast<double>(sentBytes - fbSentBytes) <
                                       kSmallPacketBytes * static_cast<double>(pkts);
    appLimited = (kAppLimitedShare * btlBw > sendRate || small) && !wasFull;
  }
  wasFull = false;

  // Reports that expect fewer packets add up until a sample is big enough:
  // dropping them instead would freeze the loss of a lightly used path at
  // whatever it last was, and a stale congestion figure keeps backing its
  // estimate off and stops it from ever probing again.
  const std::uint32_t expected = e.Highest - lossHighest;  // modulo 2^32
  if (expected >= kMinExpectedForLoss) {
    const double got = static_cast<double>(e.Pkts - lossPkts);
    const double sample = std::max(0.0, 1 - got / expected);
    loss = kLossKeep * loss + (1 - kLossKeep) * sample;
    startLossSample(e);
  }

  takeBaseline(now, stampMs, e);
  addSample(now, appLimited, deliveryRate);
}

void Path::addSample(TimePoint now, bool appLimited, double rate) {
  const double before = btlBw;
  updateEstimate(now, appLimited, rate);
  if (!appLimited) measured = true;
  // Without this, a path that ramps from a low estimate keeps the backlog it
  // was charged at that rate for as long as the old rate would have taken to
  // send it, and is passed over as full while its link is idle.
  if (btlBw != before && busyUntil > now) {
    busyUntil = now + std::chrono::duration_cast<Duration>((busyUntil - now) * (before / btlBw));
  }
}

void Path::updateEstimate(TimePoint now, bool appLimited, double rate) {
  const double old = btlBw;
  if (!appLimited || rate > old) samples.push_back({now, rate});
  while (!samples.empty() && now - samples.front().at > kSampleWindow) samples.pop_front();
  if (const double m = samples.maxRate(); m > 0) btlBw = std::max(kMinBw, m);

  const bool queueing = hasRTT && srtt > (3 * minRTT) / 2 + kQueueingAllowance;

  if (startup) {
    if (appLimited) return;
    if (loss > kCongestionLoss || queueing) {
      btlBw = std::max(kMinBw, rate);
      samples.clear();
      samples.push_back({now, rate});
      endStartup(now);
      return;
    }
    if (btlBw >= kStartupGrowth * plateauBw) {
      plateauBw = btlBw;
      plateauCnt = 0;
      return;
    }
    if (++plateauCnt >= kStartupPlateauSamples) endStartup(now);
    return;
  }

  if (draining) {
    if (bdp() >= inflight() || now - gainAt > kMaxDrain) {
      draining = false;
      gainIdx = kProbeStartIdx;
      gainAt = now;
    }
    return;
  }

  if (appLimited) return;
  if (loss > kCongestionLoss && btlBw > rate) {
    btlBw = std::max(kMinBw, std::max(rate, kLossBackoff * btlBw));
    samples.clear();
    samples.push_back({now, btlBw});
  }
  if (queueing) {
    draining = true;
    gainAt = now;
    return;
  }
  if (gainIdx == 0 && loss <= kCongestionLoss && rate >= kReprobeGrowth * old) {
    reprobe();
    return;
  }
  if (now - gainAt < std::max(minRTT, kMinGainStep)) return;
  gainIdx = (gainIdx + 1) % static_cast<int>(gainCycle.size());
  gainAt = now;
}

void Path::endStartup(TimePoint now) {
  startup = false;
  leftStartup = true;
  draining = true;
  gainAt = now;
}

void Path::reprobe() {
  startup = true;
  draining = false;
  plateauBw = btlBw;
  plateauCnt = 0;
}

// The 64-bit path seq that a 32-bit one stands for: the latest one sent with
// the same low 32 bits (sentPkts counts data packets, so path seqs 0 to
// sentPkts - 1 went out). A seq beyond everything sent is taken as it is.
std::uint64_t Path::widenSeq(std::uint32_t seq) const {
  if (sentPkts == 0) return seq;
  const std::uint64_t last = sentPkts - 1;
  const std::uint32_t behind = static_cast<std::uint32_t>(last) - seq;  // modulo 2^32
  return behind <= last ? last - behind : seq;
}

void Path::noteSent() {
  if (sentLog.empty()) sentLog.resize(kSentLog);
  sentLog[(nextSeq - 1) & (kSentLog - 1)] = sentBytes;
}

double Path::inflight() const {
  if (!fbHave) return 0;
  // Exact when the peer's highest seq is still in the log. Counting lost
  // packets at the average size instead leaves bytes "in flight" for ever
  // whenever the lost ones were bigger than the average (full-size data on a
  // path that also carries small acknowledgements): they add up over time
  // until the window looks full, the path carries less, its estimate and so
  // its window shrink, and the path ends up unused.
  if (fbPkts > 0 && !sentLog.empty()) {
    const std::uint32_t back = nextSeq - 1 - fbHighest;  // modulo 2^32
    if (back < std::min<std::uint64_t>(sentPkts, kSentLog))
      return static_cast<double>(sentBytes - sentLog[fbHighest & (kSentLog - 1)]);
  }
  // Packets the peer should have had up to its highest seq but did not count.
  // fbHighest is widened first: after 2^32 packets on a path the 32-bit value
  // has wrapped while fbPkts has not, and the difference would read as no loss.
  const double lost =
      std::max(0.0, static_cast<double>(widenSeq(fbHighest)) + 1 - static_cast<double>(fbPkts));
  const double avg = sentPkts == 0 ? kDefaultPacketBytes
                                   : static_cast<double>(sentBytes) / static_cast<double>(sentPkts);
  return std::max(0.0, static_cast<double>(sentBytes) - static_cast<double>(fbBytes) - lost * avg);
}

double Path::bdp() const {
  const Duration rtt = hasRTT ? minRTT : kDefaultDelay;
  return Seconds(rtt + kBdpRTTAllowance) * btlBw;
}

double Path::cwnd() const {
  return kCwndAllowanceBytes + bdp() * (startup ? kStartupCwndGain : kProbeCwndGain);
}

void Path::onData(TimePoint now, std::size_t size, std::uint64_t seq, std::uint32_t pathSeq,
                  std::uint32_t sentMs, std::uint32_t nowMs, bool immediate) {
  const double s = MsDiff(nowMs, sentMs);  // clock offset included; may be negative
  if (!immediate && (!rxData || seq > rxMaxSeq)) rxMaxSeq = seq;
  rxBytes += size;
  ++rxPkts;
  if (!rxData || SeqNewer(pathSeq, rxHighest)) rxHighest = pathSeq;
  rxData = true;
  lastData = now;

  if (!owdInit || now - owdBucket > kOwdBucket) {
    if (owdInit && now - owdBucket <= kOwdKeepPrevious) {
      owdMaxPrev = owdMax;
      owdMinPrev = owdMin;
    } else {
      owdMaxPrev = owdMinPrev = s;
    }
    owdMax = owdMin = s;
    owdBucket = now;
  }
  owdMax = std::max(owdMax, s);
  owdMin = std::min(owdMin, s);
  owdInit = true;
}

DelayRange Path::owdWindow() const {
  return {std::min(owdMin, owdMinPrev), std::max(owdMax, owdMaxPrev)};
}

bool Path::startedOver(std::uint32_t pathSeq) const {
  return rxData && pathSeq < kRestartSeqs && SeqNewer(rxHighest, pathSeq) &&
         rxHighest - pathSeq >= kRestartGap;
}

void Path::startAgain(TimePoint now) {
  Path fresh = newPath(ID, std::move(Name), T, now);
  fresh.Enabled = Enabled;
  fresh.queued = queued;
  fresh.nextSeq = nextSeq;
  fresh.sentBytes = sentBytes;
  fresh.sentPkts = sentPkts;
  fresh.sentLog = std::move(sentLog);
  fresh.busyUntil = busyUntil;
  fresh.lastPing = lastPing;
  fresh.txWin = txWin;
  fresh.rxWin = rxWin;
  fresh.TxRate = TxRate;
  fresh.RxRate = RxRate;
  *this = std::move(fresh);
}

}  // namespace kestrune::core
