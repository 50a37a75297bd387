// send_queue.cc: the release times of a path's send queue.
#include "core/send_queue.h"

#include <algorithm>

namespace kestrune::core {

TimePoint SendQueue::headDue() const {
  if (q_.empty()) return kNever;
  return std::max(q_.front().departAt, q_.front().holdUntil);
}

queuedPacket SendQueue::pop() {
  queuedPacket p = std::move(q_.front());
  q_.pop_front();
  // Its successor may have been due earlier (a shorter hold, or a horizon
  // re-timed); it leaves no earlier than this one did.
  if (!q_.empty())
    q_.front().holdUntil = std::max(q_.front().holdUntil, std::max(p.departAt, p.holdUntil));
  return p;
}

void SendQueue::retime(TimePoint now, TimePoint before, TimePoint after) {
  if (before <= now || after == before) return;
  const double k =
      static_cast<double>((after - now).count()) / static_cast<double>((before - now).count());
  for (queuedPacket& p : q_) {
    if (p.departAt > now)
      p.departAt =
          now +
          Duration(static_cast<Duration::rep>(static_cast<double>((p.departAt - now).count()) * k));
  }
}

std::size_t SendQueue::clear(std::vector<Bytes>& spare) {
  const std::size_t n = q_.size();
  for (queuedPacket& p : q_) spare.push_back(std::move(p.buf));
  q_.clear();
  return n;
}

}  // namespace kestrune::core
