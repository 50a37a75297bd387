// tick_gate.h: the wait of a timer loop that ticks every few milliseconds
// while data flows and much less often while its sessions are quiet, and
// that the first packet after a quiet spell wakes at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "core/time.h"

namespace kestrune::core {

class TickGate {
 public:
  // Runs isQuiet and records its answer for the next Wait. The flag is
  // raised before the check, so a packet that comes after it finds the flag
  // and wakes the loop; a packet before it makes the check false. A packet
  // that lands during the check clears the flag, and the answer is then
  // "not quiet": its wake has already been spent.
  template <class F>
  bool Settle(F&& isQuiet) {
    quiet_.store(true, std::memory_order_relaxed);
    if (!isQuiet()) quiet_.store(false, std::memory_order_relaxed);
    return quiet_.load(std::memory_order_relaxed);
  }

  // Waits until clock reaches deadline, or stop; a quiet wait also ends at Wake.
  void WaitUntil(const Clock& clock, std::stop_token stop, TimePoint deadline) {
    std::unique_lock lock(mu_);
    if (quiet_.load(std::memory_order_relaxed)) {
      clock.WaitUntil(wake_, lock, std::move(stop), deadline,
                      [this] { return !quiet_.load(std::memory_order_relaxed); });
    } else {
      clock.WaitUntil(wake_, lock, std::move(stop), deadline, [] { return false; });
    }
  }

  // Called for every data packet: one relaxed load unless the loop is quiet.
  // Safe under other locks: the loop never holds the gate's lock while it ticks.
  void Wake() {
    if (quiet_.load(std::memory_order_relaxed) &&
        quiet_.exchange(false, std::memory_order_relaxed)) {
      std::lock_guard lock(mu_);
      wake_.notify_one();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::atomic<bool> quiet_{false};
};

}  // namespace kestrune::core
