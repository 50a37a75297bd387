// run_context.cc: the run context and the process-wide watch behind every
// live one: the first context installs the system's stop handlers, the last
// one removes them (os/stop_signals.h).
#include "os/run_context.h"

#include <vector>

#include "os/stop_signals.h"

namespace kestrune::os {

namespace {

class SignalWatch {
 public:
  // Never destroyed: a process may end while a watch is live.
  static SignalWatch& get() {
    static SignalWatch* w = new SignalWatch;
    return *w;
  }

  void Add(const std::stop_source& s) {
    std::lock_guard setup(setupMu_);
    {
      std::lock_guard lock(mu_);
      active_.push_back(s);
    }
    if (users_++ == 0) stop_signals::Install();
  }

  void Remove(const std::stop_source& s) {
    std::lock_guard setup(setupMu_);
    {
      std::lock_guard lock(mu_);
      std::erase(active_, s);
    }
    if (--users_ == 0) stop_signals::Uninstall();
  }

  // Ends every live context; runs on the system's watcher thread (POSIX) or
  // on the console control thread (Windows), never in a signal handler.
  void CancelAll() {
    std::vector<std::stop_source> sources;
    {
      std::lock_guard lock(mu_);
      sources = active_;
    }
    for (auto& s : sources) s.request_stop();
  }

 private:
  // Lock order: setupMu_, then mu_. CancelAll takes only mu_.
  std::mutex setupMu_;  // serialises Install and Uninstall
  int users_ = 0;       // guarded by setupMu_
  std::mutex mu_;
  std::vector<std::stop_source> active_;  // guarded by mu_
};

}  // namespace

void stop_signals::CancelAll() { SignalWatch::get().CancelAll(); }

RunContext::RunContext()
    : wake_(source_.get_token(), std::function<void()>([this] {
              std::lock_guard lock(mu_);
              ended_.notify_all();
            })) {
  SignalWatch::get().Add(source_);
}

RunContext::~RunContext() {
  SignalWatch::get().Remove(source_);
  source_.request_stop();
}

void RunContext::CancelAfter(Duration d) {
  if (d <= Duration{0}) return;
  timer_ = std::jthread([this, d](std::stop_token own) {
    bool ended = false;
    {
      std::unique_lock lock(mu_);
      ended = ended_.wait_for(lock, own, d, [this] { return Done(); });
    }
    if (!ended && !own.stop_requested()) Cancel();
  });
}

void RunContext::Wait() {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [this] { return Done(); });
}

bool RunContext::WaitFor(Duration d) {
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, d, [this] { return Done(); });
}

}  // namespace kestrune::os
