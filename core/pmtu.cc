// pmtu.cc: the MTU search of one path: the full size first (most paths carry
// it, and one round trip settles them), then the base size, then halving the
// range between what came through and what did not, to the byte. A size
// counts as too large only after kMaxProbes of its probes were lost while
// the path was alive.
#include "core/pmtu.h"

#include <algorithm>

namespace kestrune::core {

using namespace pmtu_limits;

void PmtuSearch::Start(TimePoint now, std::size_t full) {
  full_ = full;
  base_ = std::min(kBaseBytes, full);
  lo_ = base_;
  hi_ = full + 1;
  answered_ = false;
  inFlight_ = false;
  tries_ = 0;
  size_ = 0;
  suspectedAt_ = kUnsetTime;
  if (full_ <= base_) {
    settle(now);
  } else {
    phase_ = Phase::Searching;
  }
}

void PmtuSearch::Stop() {
  phase_ = Phase::Off;
  inFlight_ = false;
}

std::size_t PmtuSearch::candidate() const {
  if (phase_ == Phase::Confirming) return lo_;
  if (hi_ > full_) return full_;
  if (!answered_) return base_;
  return lo_ + (hi_ - lo_) / 2;
}

std::optional<PmtuProbe> PmtuSearch::Next(TimePoint now, std::optional<Duration> rtt, bool alive) {
  if (phase_ == Phase::Settled && lo_ < full_ && now - settledAt_ >= kRaisePeriod) {
    phase_ = Phase::Searching;
    hi_ = full_ + 1;
  }
  if (!probing()) return std::nullopt;
  if (inFlight_) {
    if (now < deadline_) return std::nullopt;
    inFlight_ = false;
    // Lost while small packets pass: a mark against its size. Lost while the
    // path is dead: it says nothing, and goes again once the path is back.
    if (alive && ++tries_ >= kMaxProbes) {
      lost(now);
      if (!probing()) return std::nullopt;
    }
  }
  if (!rtt || !alive) return std::nullopt;
  if (const std::size_t size = candidate(); size != size_) {
    size_ = size;
    tries_ = 0;
  }
  deadline_ = now + std::clamp(kProbeTimeoutRtts * *rtt, kMinProbeTimeout, kMaxProbeTimeout);
  inFlight_ = true;
  return PmtuProbe{++id_, size_};
}

void PmtuSearch::OnAck(TimePoint now, std::uint32_t id) {
  if (!inFlight_ || id != id_) return;  // late: its size was already decided
  inFlight_ = false;
  tries_ = 0;
  answered_ = true;
  if (phase_ == Phase::Confirming) {
    phase_ = Phase::Settled;  // the size holds; the loss had another cause
    return;
  }
  lo_ = std::max(lo_, size_);
  if (lo_ >= full_ || hi_ - lo_ <= 1) settle(now);
}

void PmtuSearch::Suspect(TimePoint now) {
  if (phase_ != Phase::Settled || lo_ <= base_) return;
  if (IsSet(suspectedAt_) && now - suspectedAt_ < kSuspectPeriod) return;
  suspectedAt_ = now;
  phase_ = Phase::Confirming;
  inFlight_ = false;
}

// kMaxProbes probes of size_ were lost while the path was alive.
void PmtuSearch::lost(TimePoint now) {
  tries_ = 0;
  if (phase_ == Phase::Confirming) {
    // A black hole: the path no longer carries lo_. Back to the base size,
    // which it does, and search below what failed.
    hi_ = lo_;
    lo_ = base_;
    phase_ = Phase::Searching;
  } else if (!answered_ && size_ == base_) {
    phase_ = Phase::Off;  // not even the base size: the peer does not answer probes
    return;
  } else {
    hi_ = size_;
  }
  if (answered_ && hi_ - lo_ <= 1) settle(now);
}

void PmtuSearch::settle(TimePoint now) {
  phase_ = Phase::Settled;
  settledAt_ = now;
  inFlight_ = false;
}

}  // namespace kestrune::core
