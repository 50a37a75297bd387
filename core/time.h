// time.h: monotonic time as the core sees it. Durations are signed 64-bit
// nanoseconds; a TimePoint of zero means "unset". Time reaches the core only
// through a Clock, so tests and the simulator run in virtual time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

namespace kestrune {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

inline constexpr TimePoint kUnsetTime{};
inline constexpr TimePoint kNever = TimePoint::max();  // a wait without a deadline

inline bool IsSet(TimePoint t) { return t != kUnsetTime; }

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;

  // Waits on cv, with lock held, until ready() holds, stop is requested or
  // this clock reaches deadline (kNever: no deadline); returns ready().
  // Whoever changes what ready reads does so under lock and then notifies cv.
  // Every wait of the engine's tasks comes through here, so a test clock can
  // run them in virtual time and tell when all of them wait. This one waits
  // on the steady clock for as long as this clock has left until deadline.
  virtual bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         std::stop_token stop, TimePoint deadline,
                         const std::function<bool()>& ready) const {
    if (deadline == kNever) return cv.wait(lock, std::move(stop), [&ready] { return ready(); });
    const auto until = std::chrono::steady_clock::now() + (deadline - Now());
    return cv.wait_until(lock, std::move(stop), until, [&ready] { return ready(); });
  }

  // Waits until deadline or stop; true when the deadline came first.
  bool SleepUntil(std::stop_token stop, TimePoint deadline) const {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    WaitUntil(cv, lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

// The real monotonic clock.
class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  }
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 std::stop_token stop, TimePoint deadline,
                 const std::function<bool()>& ready) const override {
    if (deadline == kNever) return cv.wait(lock, std::move(stop), [&ready] { return ready(); });
    return cv.wait_until(lock, std::move(stop), deadline, [&ready] { return ready(); });
  }
};

// Whole milliseconds between two time points, rounded toward zero.
inline std::int64_t MillisBetween(TimePoint from, TimePoint to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

inline double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace kestrune
