// delay_line.cc: per-queue hold, loss and cut decisions of the link emulator.
#include "tools/linkemu/delay_line.h"

#include <algorithm>

namespace kestrune::linkemu {

namespace {
// Spreads the queue number over the seed so the queues draw different streams.
constexpr std::uint64_t kQueueSeedStride = 0x9E3779B97F4A7C15ULL;  // 2^64 / golden ratio
constexpr double kTwoToMinus53 = 1.0 / 9007199254740992.0;
}  // namespace

DelayLine::DelayLine(std::uint16_t queue, std::uint64_t seed)
    : queue_(queue), rng_(seed ^ (kQueueSeedStride * (queue + 1ULL))) {}

bool DelayLine::drawLoss() {
  if (config_.loss <= 0) return false;
  const double u = static_cast<double>(rng_() >> 11) * kTwoToMinus53;  // uniform in [0, 1)
  return u < config_.loss;
}

Arrival DelayLine::Arrive(TimePoint now, std::uint32_t id, std::uint32_t bytes) {
  if (config_.down) {
    ++stats_.cut;
    return Arrival::Cut;
  }
  if (drawLoss()) {
    ++stats_.lost;
    return Arrival::Lost;
  }
  TimePoint due = now + config_.delay;
  if (!held_.empty()) due = std::max(due, held_.back().due);  // FIFO after a delay cut
  held_.push_back({due, id, bytes});
  stats_.maxHeld = std::max(stats_.maxHeld, held_.size());
  return Arrival::Held;
}

std::optional<std::uint32_t> DelayLine::release(TimePoint now, bool all) {
  std::optional<std::uint32_t> last;
  while (!held_.empty() && (all || held_.front().due <= now)) {
    const HeldPacket& p = held_.front();
    if (p.due <= now) {
      const Duration late = now - p.due;
      ++stats_.lateCount;
      stats_.lateSum += late;
      stats_.lateMax = std::max(stats_.lateMax, late);
      if (late > std::chrono::milliseconds(1)) ++stats_.lateOver1ms;
    }
    ++stats_.passed;
    stats_.passedBytes += p.bytes;
    last = p.id;
    held_.pop_front();
  }
  return last;
}

std::optional<std::uint32_t> DelayLine::ReleaseDue(TimePoint now) { return release(now, false); }

std::optional<std::uint32_t> DelayLine::ReleaseAll(TimePoint now) { return release(now, true); }

}  // namespace kestrune::linkemu
