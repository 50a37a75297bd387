// handshake_queue.cc: the two-lane hello queue and the table of known sources.
#include "server/handshake_queue.h"

#include <algorithm>

namespace kestrune::server {

using namespace handshake_limits;

HandshakeQueue::Pushed HandshakeQueue::Push(QueuedHello h) {
  const bool known = h.known;
  Pushed result = Pushed::Queued;
  bool wasEmpty = false;
  {
    std::lock_guard lock(mu_);
    wasEmpty = known_.empty() && unknown_.empty();
    if (known_.size() + unknown_.size() >= kQueueHellos) {
      if (!known || unknown_.empty()) return Pushed::Dropped;
      // The newest unknown hello goes: the older ones have waited longer and
      // are as likely (or as unlikely) to be real.
      unknown_.pop_back();
      result = Pushed::QueuedDisplacing;
    }
    (known ? known_ : unknown_).push_back(std::move(h));
  }
  // The worker waits only on an empty queue: a flood costs no wake-up per hello.
  if (wasEmpty) ready_.notify_one();
  return result;
}

std::optional<QueuedHello> HandshakeQueue::takeLocked() {
  std::deque<QueuedHello>& lane = !known_.empty() ? known_ : unknown_;
  if (lane.empty()) return std::nullopt;
  QueuedHello h = std::move(lane.front());
  lane.pop_front();
  return h;
}

std::optional<QueuedHello> HandshakeQueue::Pop(const Clock& clock, std::stop_token stop,
                                               TimePoint deadline) {
  std::unique_lock lock(mu_);
  clock.WaitUntil(ready_, lock, std::move(stop), deadline,
                  [this] { return !known_.empty() || !unknown_.empty(); });
  return takeLocked();
}

std::optional<QueuedHello> HandshakeQueue::TryPop() {
  std::lock_guard lock(mu_);
  return takeLocked();
}

std::size_t HandshakeQueue::Size() {
  std::lock_guard lock(mu_);
  return known_.size() + unknown_.size();
}

void KnownSources::Welcomed(net::IPv4 source, TimePoint now) {
  std::lock_guard lock(mu_);
  if (last_.size() >= kKnownSources && !last_.contains(source.Uint())) {
    // Rare (tens of thousands of welcomed addresses within the hour): a scan
    // for the oldest is cheaper than keeping an order on every welcome.
    const auto oldest =
        std::min_element(last_.begin(), last_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    last_.erase(oldest);
  }
  last_[source.Uint()] = now;
}

bool KnownSources::Known(net::IPv4 source, TimePoint now) {
  std::lock_guard lock(mu_);
  const auto it = last_.find(source.Uint());
  if (it == last_.end()) return false;
  if (now - it->second < kKnownFor) return true;
  last_.erase(it);
  return false;
}

std::size_t KnownSources::Size() {
  std::lock_guard lock(mu_);
  return last_.size();
}

}  // namespace kestrune::server
