// pacer.h: the one thread that sends the queued packets of many sessions (a
// client's, or all of a server's) at their departure times. It sleeps on the
// injected clock until the earliest departure any session reported, is woken
// when a session queues an earlier one, and lets every session send all that
// is due in one batch. No thread runs until the first packet is queued.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/time.h"

namespace kestrune::core {

// What the pacer drives: a session with paced send queues.
class Paced {
 public:
  // Sends every queued packet due at now; returns when the next one is due
  // (kNever: none is queued). Must not call back into the pacer.
  virtual TimePoint ReleaseDue(TimePoint now) = 0;

 protected:
  ~Paced() = default;
};

class Pacer {
 public:
  // The clock is not owned and must outlive the pacer.
  explicit Pacer(const Clock& clock) : clock_(clock) {}
  ~Pacer() { Stop(); }
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Drives s from now on; s must be removed before it goes.
  void Add(Paced* s);
  // Stops driving s; when it returns, no release of s runs or will run.
  void Remove(Paced* s);
  // A packet due at due was queued: wakes the thread if it sleeps longer,
  // starting it with the first packet.
  void Wake(TimePoint due);
  // Ends the thread for good (a later Wake starts none). Idempotent.
  void Stop();

 private:
  void run(std::stop_token stop);

  const Clock& clock_;
  // mu_ is a leaf: never held while a session releases, and sessions call
  // Wake without their own lock.
  std::mutex mu_;
  std::condition_variable_any wake_;  // the thread's sleep, on the clock
  std::condition_variable idle_;      // Remove waits on it for a running release
  std::vector<Paced*> sources_;       // guarded by mu_
  std::uint64_t changes_ = 0;         // guarded by mu_; Add and Remove so far
  TimePoint wakeAt_ = kNever;         // guarded by mu_; when the sleeping thread wakes
  Paced* busy_ = nullptr;             // guarded by mu_; the session releasing now
  bool stopped_ = false;              // guarded by mu_
  std::jthread thread_;               // guarded by mu_; started by the first Wake
};

}  // namespace kestrune::core
