// virtual_clock.h: a clock whose waits run in virtual time. Time moves only
// when the test says so; each step wakes the waits whose deadline it reaches.
// RunUntil steps from one deadline to the next, once every thread that waits
// on the clock waits again, so a failover takes milliseconds to test.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/time.h"

namespace kestrune::fakes {

namespace virtual_clock_limits {
using namespace std::chrono_literals;
// Real time the threads may take to settle after one step. Only a hung
// thread gets near it.
inline constexpr std::chrono::steady_clock::duration kSettleLimit = 10s;
inline constexpr int kSettleSpins = 64;  // yields before the settle poll starts to nap
inline constexpr std::chrono::steady_clock::duration kSettleNap = 20us;
}  // namespace virtual_clock_limits

// A thread that has waited on the clock counts as one of its threads until it
// ends; a thread waits on one clock only, which outlives it.
class VirtualClock final : public Clock {
 public:
  // What moves with the clock besides the waits on it; set before RunUntil.
  struct World {
    int tasks = 0;                         // threads that wait on this clock, at least
    std::function<bool()> idle;            // the threads that block elsewhere are blocked
    std::function<TimePoint()> nextEvent;  // the next timed event outside the waits; unset: none
    std::function<void()> advanced;        // after each step: hands over what became due
  };

  TimePoint Now() const override { return TimePoint(Duration(now_.load())); }

  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 std::stop_token stop, TimePoint deadline,
                 const std::function<bool()>& ready) const override {
    waiter w{deadline, &cv, lock.mutex(), &ready, stop};
    {
      std::lock_guard g(mu_);
      joinLocked();
      if (deadline <= Now()) return ready();
      waiters_.push_back(&w);
      ++waits_;
    }
    w.parked = true;
    cv.wait(lock, stop, [&] { return w.due.load() || ready(); });
    w.parked = false;
    // Out of the list before returning; an Advance that is about to notify
    // cv holds a pin and needs the caller's lock, so it is let go meanwhile.
    lock.unlock();
    {
      std::unique_lock g(mu_);
      std::erase(waiters_, &w);
      unpinned_.wait(g, [&] { return w.pins == 0; });
    }
    lock.lock();
    return ready();
  }

  void SetWorld(World w) { world_ = std::move(w); }

  void Advance(Duration d) { AdvanceTo(Now() + d); }

  // Moves time to t (never back) and wakes the waits that reach their deadline.
  void AdvanceTo(TimePoint t) {
    std::vector<waiter*> due;
    {
      std::lock_guard g(mu_);
      if (t > Now()) now_.store(t.time_since_epoch().count());
      for (waiter* w : waiters_) {
        if (!w->due.load() && w->deadline <= t) {
          w->due.store(true);
          ++w->pins;
          due.push_back(w);
        }
      }
    }
    for (waiter* w : due) {
      // Taking the waiter's lock orders the flag before its next look at it.
      { std::lock_guard l(*w->mu); }
      w->cv->notify_all();
    }
    {
      std::lock_guard g(mu_);
      for (waiter* w : due) --w->pins;
    }
    unpinned_.notify_all();
  }

  // The earliest deadline of the waits; unset when none has one.
  TimePoint NextDeadline() const {
    std::lock_guard g(mu_);
    TimePoint next = kUnsetTime;
    for (const waiter* w : waiters_) {
      if (w->deadline != kNever && !w->due.load() && (!IsSet(next) || w->deadline < next))
        next = w->deadline;
    }
    return next;
  }

  // True when every thread of this clock, at least tasks of them, is blocked
  // in a wait: none due, none whose condition holds (it was notified but has
  // not woken yet).
  bool Settled(int tasks) const {
    std::lock_guard g(mu_);
    if (threads_ < tasks || static_cast<int>(waiters_.size()) != threads_) return false;
    for (const waiter* w : waiters_) {
      if (w->due.load()) return false;
      // Never blocks: a waiter's lock is taken before mu_ everywhere else.
      std::unique_lock l(*w->mu, std::try_to_lock);
      if (!l.owns_lock() || !w->parked || w->stop.stop_requested() || (*w->ready)()) return false;
    }
    return true;
  }

  // Steps virtual time until pred holds (true) or the clock reaches deadline
  // (false, with the clock at deadline). Before each step the world settles:
  // its tasks all wait on the clock and its other threads are idle. pred is
  // also checked while it settles, for a state that only a thread blocked
  // outside the clock reaches.
  template <class Pred>
  bool RunUntil(Pred pred, TimePoint deadline) {
    return run(pred, deadline) == ran::pred;
  }

  // Lets d pass and the world settle; false when it got stuck on the way.
  bool RunFor(Duration d) {
    auto never = [] { return false; };
    return run(never, Now() + d) == ran::deadline;
  }

  // Waits in real time, the clock standing still, until pred holds: for a
  // thread that blocks outside the clock. False after kSettleLimit.
  template <class Pred>
  bool Await(Pred pred) const {
    const auto limit = std::chrono::steady_clock::now() + virtual_clock_limits::kSettleLimit;
    for (int spins = 0; !pred(); ++spins) {
      if (std::chrono::steady_clock::now() > limit) return false;
      nap(spins);
    }
    return true;
  }

 private:
  struct waiter {
    const TimePoint deadline;
    std::condition_variable_any* const cv;
    std::mutex* const mu;  // the caller's lock
    const std::function<bool()>* const ready;
    const std::stop_token stop;
    bool parked = false;           // guarded by *mu: blocked in cv's wait
    std::atomic<bool> due{false};  // the clock reached deadline; written under mu_
    int pins = 0;                  // guarded by mu_: an Advance is about to notify cv
  };

  // Counts the calling thread among the clock's threads until it ends.
  void joinLocked() const {
    struct member {
      const VirtualClock* clock = nullptr;
      ~member() {
        if (clock == nullptr) return;
        std::lock_guard g(clock->mu_);
        --clock->threads_;
      }
    };
    thread_local member self;
    if (self.clock == this) return;
    self.clock = this;
    ++threads_;
  }

  enum class ran { pred, deadline, stuck };
  enum class settled { world, pred, stuck };

  template <class Pred>
  ran run(Pred& pred, TimePoint deadline) {
    for (;;) {
      const settled s = settle(pred);
      if (s == settled::stuck) return ran::stuck;
      if (s == settled::pred || pred()) return ran::pred;
      const TimePoint now = Now();
      if (now >= deadline) return ran::deadline;
      TimePoint next = NextDeadline();
      if (world_.nextEvent) {
        const TimePoint e = world_.nextEvent();
        if (IsSet(e) && (!IsSet(next) || e < next)) next = e;
      }
      if (!IsSet(next) || next > deadline) next = deadline;
      AdvanceTo(std::max(next, now));
      if (world_.advanced) world_.advanced();
    }
  }

  // Waits in real time until the world has settled or pred holds; stuck,
  // with a note, when that takes longer than a live thread ever does.
  template <class Pred>
  settled settle(Pred& pred) const {
    using namespace virtual_clock_limits;
    const auto limit = std::chrono::steady_clock::now() + kSettleLimit;
    for (int spins = 0;; ++spins) {
      if (quiet()) return settled::world;
      if (pred()) return settled::pred;
      if (std::chrono::steady_clock::now() > limit) {
        std::fprintf(stderr, "virtual clock: the threads did not settle within %lld s\n",
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::seconds>(kSettleLimit).count()));
        return settled::stuck;
      }
      nap(spins);
    }
  }

  // The world is idle, the clock's threads wait, and the world is still
  // idle: work handed between a thread that blocks elsewhere and one of the
  // clock's (a notify, a send) shows in one of the looks, or as a new wait.
  bool quiet() const {
    const auto idle = [this] { return !world_.idle || world_.idle(); };
    const std::uint64_t before = waits();
    return idle() && Settled(world_.tasks) && idle() && waits() == before;
  }

  std::uint64_t waits() const {
    std::lock_guard g(mu_);
    return waits_;
  }

  static void nap(int spins) {
    if (spins < virtual_clock_limits::kSettleSpins)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(virtual_clock_limits::kSettleNap);
  }

  // Away from zero, which means "unset".
  std::atomic<std::int64_t> now_{Duration(std::chrono::seconds(1)).count()};
  // Lock order: a waiter's lock, then mu_; mu_ is never held while blocking on a waiter's lock.
  mutable std::mutex mu_;
  mutable std::condition_variable unpinned_;
  mutable std::vector<waiter*> waiters_;  // guarded by mu_; registered on the waiters' stacks
  mutable std::uint64_t waits_ = 0;       // guarded by mu_; waits registered so far
  mutable int threads_ = 0;               // guarded by mu_; threads that waited and live on
  World world_;                           // set before RunUntil, read by the test thread only
};

}  // namespace kestrune::fakes
