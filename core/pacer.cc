// pacer.cc: the pacer thread. One pass lets every session send what is due
// and collects their next departures; the thread then sleeps until the
// earliest of them, or until a Wake brings an earlier one.
#include "core/pacer.h"

#include <algorithm>

namespace kestrune::core {

void Pacer::Add(Paced* s) {
  std::lock_guard lock(mu_);
  sources_.push_back(s);
  ++changes_;
}

void Pacer::Remove(Paced* s) {
  std::unique_lock lock(mu_);
  std::erase(sources_, s);
  ++changes_;
  idle_.wait(lock, [&] { return busy_ != s; });
}

void Pacer::Wake(TimePoint due) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
  if (due < wakeAt_) {
    wakeAt_ = due;
    wake_.notify_one();
  }
}

void Pacer::Stop() {
  std::jthread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    t = std::move(thread_);
  }
  // t's destructor requests the stop, which wakes the sleep, and joins.
}

void Pacer::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Asleep until the earliest departure; a Wake that brings an earlier one
    // shortens the sleep (it does not cause a pass of its own).
    for (TimePoint deadline; (deadline = wakeAt_) > clock_.Now();) {
      clock_.WaitUntil(wake_, lock, stop, deadline, [&] { return wakeAt_ < deadline; });
      if (stop.stop_requested()) return;
    }
    const TimePoint now = clock_.Now();
    wakeAt_ = kNever;  // from here on, each Wake lowers it
    TimePoint next = kNever;
    const std::uint64_t seen = changes_;
    // By index: the list may change while a session releases; a pass that
    // saw a change may have missed one, so the next pass starts at once.
    for (std::size_t i = 0; i < sources_.size() && changes_ == seen; ++i) {
      Paced* s = sources_[i];
      busy_ = s;
      lock.unlock();
      const TimePoint due = s->ReleaseDue(now);
      lock.lock();
      busy_ = nullptr;
      idle_.notify_all();
      next = std::min(next, due);
    }
    if (changes_ != seen) next = now;
    wakeAt_ = std::min(wakeAt_, next);
  }
}

}  // namespace kestrune::core
