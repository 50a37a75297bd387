// close_gate.h: counts the calls inside a descriptor or handle so that Close
// can wake them, wait until they have left, and only then release it: a
// number the system hands out again is never touched by a late call. Used by
// the sockets and adapters of os/linux and os/windows. Portable.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace kestrune::os {

namespace close_gate_limits {
inline constexpr int kYieldsBeforePausing = 100;  // Close's first checks for the last call
inline constexpr std::chrono::microseconds kPollPause{200};  // and between the later ones
}  // namespace close_gate_limits

// Entering and leaving are one atomic step each, and a call that leaves
// touches the gate no more, so its owner may free it as soon as Close
// returns. Close polls for the last call to leave instead of being notified:
// std::atomic::wait can lose its wake-up in the Windows build's standard
// library (GCC 12 without a futex), and Close would then wait for ever; the
// calls it waits for were just woken, so the wait is short.
class CloseGate {
 public:
  // False once closed; otherwise the caller is inside until Leave().
  bool Enter() {
    active_.fetch_add(1);
    if (closed_.load()) {
      Leave();
      return false;
    }
    return true;
  }
  void Leave() { active_.fetch_sub(1); }
  bool Closed() const { return closed_.load(); }
  // For the first caller only: marks closed, runs wake, waits until no call is
  // inside, then returns true. Later callers get false at once.
  template <class Wake>
  bool Close(Wake wake) {
    if (closed_.exchange(true)) return false;
    wake();
    for (int polls = 0; active_.load() != 0; ++polls) {
      if (polls < close_gate_limits::kYieldsBeforePausing) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(close_gate_limits::kPollPause);
      }
    }
    return true;
  }

 private:
  std::atomic<bool> closed_{false};
  std::atomic<int> active_{0};  // calls inside
};

// One call inside the gate, for the scope of this object.
class Inside {
 public:
  explicit Inside(CloseGate& g) : g_(g), in_(g.Enter()) {}
  ~Inside() {
    if (in_) g_.Leave();
  }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
  explicit operator bool() const { return in_; }

 private:
  CloseGate& g_;
  bool in_;
};

}  // namespace kestrune::os
