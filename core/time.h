// time.h: monotonic time as the core sees it. Durations are signed 64-bit
// nanoseconds; a TimePoint of zero means "unset". Time reaches the core only
// through a Clock, so tests and the simulator run in virtual time.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestrune {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

inline constexpr TimePoint kUnsetTime{};

inline bool IsSet(TimePoint t) { return t != kUnsetTime; }

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The real monotonic clock.
class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  }
};

// Whole milliseconds between two time points, rounded toward zero.
inline std::int64_t MillisBetween(TimePoint from, TimePoint to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

inline double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace kestrune
