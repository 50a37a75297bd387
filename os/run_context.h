// run_context.h: the run context of a foreground command: it ends on an
// interrupt or a termination request from the system, on Cancel, or after a
// set time. The system's stop signals are watched only while a context lives.
// Portable: no system headers here.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/time.h"

namespace kestrune::os {

// A cancellation context that ends on an interrupt (Ctrl+C, Ctrl+Break,
// SIGINT) or a termination request (SIGTERM; console close, log-off,
// shut-down), on Cancel, or after CancelAfter's time. Destroying it releases
// the signal watch and cancels it, so every waiter and callback ends.
// Callbacks attach to Token() with std::stop_callback.
class RunContext {
 public:
  RunContext();
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  bool Done() const { return source_.stop_requested(); }
  void Cancel() { source_.request_stop(); }

  // Ends the context after d as well (the `for` flag); d <= 0 does nothing.
  void CancelAfter(Duration d);

  void Wait();
  bool WaitFor(Duration d);  // true when the context ended within d

 private:
  std::stop_source source_;
  std::mutex mu_;                                   // only for the waits below
  std::condition_variable_any ended_;               // notified when source_ stops
  std::stop_callback<std::function<void()>> wake_;  // notifies ended_
  std::jthread timer_;  // CancelAfter's wait; joined first on destruction
};

}  // namespace kestrune::os
