// reorder.cc: receive-side reorder buffer (16384 slots). Releases packets in
// order; skips a gap when its wait runs out. Not thread-safe: Session calls it under mu_.
//
// A packet that arrives in order is delivered straight from the caller's
// buffer; only packets that must wait are copied, into pooled buffers that
// keep their capacity, so a running session allocates nothing per packet.
#include "core/reorder.h"

#include <algorithm>
#include <utility>

namespace kestrune::core {

using namespace reorder_limits;

namespace {

constexpr std::uint64_t kLastSeq = std::numeric_limits<std::uint64_t>::max();

double millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Duration fromMillis(double ms) {  // whole nanoseconds, truncated
  return Duration(static_cast<std::int64_t>(ms * 1e6));
}

}  // namespace

Reorder::Reorder(DeliverFn deliver) : deliver_(std::move(deliver)) {}

Reorder NewReorder(Reorder::DeliverFn deliver) { return Reorder(std::move(deliver)); }

void Reorder::Push(TimePoint now, std::uint64_t seq, ByteView pkt, bool immediate) {
  // The last number cannot be recorded in a slot (its mark would read "never
  // used"); no sender reaches it, so it is handed on at once as if late.
  if (seq == kLastSeq) {
    if (lastSeqSeen_) {
      ++Dups;
      return;
    }
    lastSeqSeen_ = true;
    ++Late;
    deliver_(pkt);
    return;
  }
  if (!started_) {
    started_ = true;
    next_ = seq;
  }
  lastPush_ = now;
  if (slots_.empty()) slots_.resize(kRingSlots);
  if (seq < next_) {
    pushLate(now, seq, pkt);
    return;
  }
  if (seq - next_ >= kRingSlots) {
    flushAll();
    next_ = seq;
  }
  reorderSlot& sl = slot(seq);
  if (holds(sl, seq)) {
    ++Dups;
    return;
  }
  // A slot ahead of next never holds a packet of another number: every
  // waiting number lies in [next, next + 16384).
  if (immediate || seq == next_) {
    deliver_(pkt);  // in order: no need to copy it in first
    sl = reorderSlot{seq + 1, reorderSlot::kNoPacket, true, false, now};
  } else {
    sl = reorderSlot{seq + 1, storePacket(pkt), false, false, now};
    ++waiting_;
  }
  if (seq == next_) {
    drain();
  } else if (waiting_ > 0 && (!IsSet(oldest_) || oldest_ > now)) {
    oldest_ = now;
  }
  if (waiting_ >= kOverflowWaiting) skipGap(now);
}

void Reorder::pushLate(TimePoint now, std::uint64_t seq, ByteView pkt) {
  reorderSlot& sl = slot(seq);
  if (holds(sl, seq)) {
    if (sl.delivered) {
      ++Dups;
      return;
    }
    if (sl.skipped) {
      // A number skipped by a flush has no skip time: its copy counts as late
      // but adds nothing to the lateness figures.
      if (IsSet(sl.at)) {
        const double ms = std::max(0.0, millis(now - sl.at));
        LateSumMs += ms;
        LateMaxMs = std::max(LateMaxMs, ms);
      }
      sl.skipped = false;
    }
    sl.delivered = true;  // a further copy is a duplicate
  } else if (sl.seq == 0 || sl.seq - 1 < seq) {
    // Never recorded (below the first number, or a skipped-over slot that was
    // reused): record it now unless the slot holds a newer number, so that a
    // further copy is a duplicate too.
    sl = reorderSlot{seq + 1, reorderSlot::kNoPacket, true, false, now};
  }
  ++Late;
  deliver_(pkt);
}

void Reorder::drain() {
  for (;;) {
    reorderSlot& sl = slot(next_);
    if (!holds(sl, next_)) break;
    if (!sl.delivered) {
      deliver_(pool_[sl.pkt]);
      releasePacket(sl.pkt);
      sl.pkt = reorderSlot::kNoPacket;
      sl.delivered = true;
      --waiting_;
    }
    ++next_;
  }
  if (waiting_ > 0) {
    oldest_ = findOldest();
    return;
  }
  oldest_ = kUnsetTime;
  if (emptyBufs_ >= kCompactEmptyBuffers && emptyBufs_ > pool_.size() / 2) compactPool();
}

// Slots with a packet are exactly the waiting ones, all within a ring's
// length of next.
TimePoint Reorder::findOldest() const {
  TimePoint best = kUnsetTime;
  std::int64_t seen = 0;
  for (std::uint64_t j = 0; j < kRingSlots && seen < waiting_; ++j) {
    const reorderSlot& sl = slots_[(next_ + j) & (kRingSlots - 1)];
    if (sl.pkt == reorderSlot::kNoPacket) continue;
    ++seen;
    if (!IsSet(best) || sl.at < best) best = sl.at;
  }
  return best;
}

void Reorder::skipGap(TimePoint t) {
  while (waiting_ > 0 && !holds(slot(next_), next_)) {
    slot(next_) = reorderSlot{next_ + 1, reorderSlot::kNoPacket, false, true, t};
    ++Skipped;
    ++next_;
  }
  drain();
}

void Reorder::flushAll() {
  while (waiting_ > 0) skipGap(kUnsetTime);
}

void Reorder::Tick(TimePoint now) {
  for (int i = 0; i < kMaxSkipsPerTick; ++i) {
    if (waiting_ < 1 || !IsSet(oldest_)) break;
    const Duration limit = Bound ? Bound(next_) : Timeout;
    if (now - oldest_ < limit) break;
    skipGap(now);
  }
  if (waiting_ == 0 && !slots_.empty() && now - lastPush_ >= kGiveBackAfter) giveBack();
}

void Reorder::giveBack() {
  std::vector<reorderSlot>().swap(slots_);
  std::vector<Bytes>().swap(pool_);
  std::vector<std::uint32_t>().swap(freeBufs_);
  pooledBytes_ = 0;
  emptyBufs_ = 0;
}

std::uint32_t Reorder::storePacket(ByteView pkt) {
  std::uint32_t idx;
  if (freeBufs_.empty()) {
    idx = static_cast<std::uint32_t>(pool_.size());
    pool_.emplace_back();
  } else {
    idx = freeBufs_.back();
    freeBufs_.pop_back();
    if (pool_[idx].capacity() == 0) --emptyBufs_;
  }
  Bytes& buf = pool_[idx];
  const std::size_t before = buf.capacity();
  buf.assign(pkt.begin(), pkt.end());
  pooledBytes_ += buf.capacity() - before;
  return idx;
}

void Reorder::releasePacket(std::uint32_t idx) {
  Bytes& buf = pool_[idx];
  buf.clear();
  if (pooledBytes_ > kRetainedPacketBytes) {
    pooledBytes_ -= buf.capacity();
    Bytes().swap(buf);
  }
  if (buf.capacity() == 0) ++emptyBufs_;
  freeBufs_.push_back(idx);
}

// After a burst the pool may hold many entries that gave their memory back.
// Once nothing waits, no slot refers to the pool, so it can be rebuilt from
// the buffers that kept theirs.
void Reorder::compactPool() {
  std::erase_if(pool_, [](const Bytes& b) { return b.capacity() == 0; });
  pool_.shrink_to_fit();
  freeBufs_.resize(pool_.size());
  for (std::size_t i = 0; i < freeBufs_.size(); ++i) freeBufs_[i] = static_cast<std::uint32_t>(i);
  freeBufs_.shrink_to_fit();
  emptyBufs_ = 0;
}

Duration ReorderTimeout(TimePoint now, std::span<const PathDelay> paths) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (const PathDelay& p : paths) {
    if (!p.owdInit || now - p.lastData > kTimeoutRecentData) continue;
    lo = std::min(lo, p.owdLowMs);
    hi = std::max(hi, p.owdHighMs);
  }
  const double spread = hi >= lo ? hi - lo + kSpreadAllowanceMs : kNoPathTimeoutMs;
  return fromMillis(std::min(kMaxTimeoutMs, std::max(kMinTimeoutMs, spread)));
}

Duration GapBound(TimePoint now, std::uint64_t missing, Duration timeout,
                  std::span<const PathDelay> paths) {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  double lo = kNone;
  for (const PathDelay& p : paths) {
    if (p.owdInit && now - p.lastData < kBoundRecentData) lo = std::min(lo, p.owdLowMs);
  }
  // A path that already delivered a number beyond the gap is not waited for.
  // A path that can still bring it but is no slower than the fastest one
  // still gets the 10 ms allowance: only "no such path" means "skip now".
  bool anyCanBring = false;
  double b = 0;
  for (const PathDelay& p : paths) {
    const bool canBring = !p.rxData || p.rxMaxSeq <= missing;
    if (!canBring || !p.alive) continue;
    anyCanBring = true;
    if (!p.owdInit || lo == kNone) {
      b = std::max(b, millis(timeout));
    } else {
      b = std::max(b, p.owdHighMs - lo);
    }
  }
  if (!anyCanBring) return Duration::zero();
  return fromMillis(std::min(kBoundGain * b + kBoundAllowanceMs, kMaxBoundMs));
}

}  // namespace kestrune::core
