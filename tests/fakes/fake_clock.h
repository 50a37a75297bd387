// fake_clock.h: a clock that moves only when the test says so. Safe to read
// from the engine's threads while the test advances it. Its waits run in
// real time for what it has left (the Clock default); a test whose waits
// should run in virtual time uses VirtualClock (virtual_clock.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/time.h"

namespace kestrune::fakes {

class FakeClock final : public Clock {
 public:
  TimePoint Now() const override { return TimePoint(Duration(now_.load())); }
  void Advance(Duration d) { now_.fetch_add(d.count()); }

 private:
  // Away from zero, which means "unset".
  std::atomic<std::int64_t> now_{Duration(std::chrono::seconds(1)).count()};
};

}  // namespace kestrune::fakes
