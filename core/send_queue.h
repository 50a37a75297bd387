// send_queue.h: the paced send queue of one path. Bulk data packets wait in
// it, in the order they were queued, until their departure time: the pacing
// horizon when they were queued (which path choice used to predict their
// arrival), or the end of their hold (delay evening) when that is later.
// Not thread-safe: the session calls it under its lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/time.h"
#include "core/wire.h"

namespace kestrune::core {

namespace send_queue_limits {
using namespace std::chrono_literals;
// A queue holds at most this many packets (about 100 ms at 1 Gbit/s); its
// time limit is the session's (see Session::queueCap).
inline constexpr std::size_t kMaxQueuedPackets = 8192;
}  // namespace send_queue_limits

// One queued data packet, never immediate (bulk; in bond and failover mode,
// any class). buf holds the IP packet where sealing wants
// it: behind room for the protected header and the data header, with room for the tag after it.
struct queuedPacket {
  Bytes buf;
  std::uint64_t seq = 0;     // the session seq, taken when the packet was queued
  std::uint32_t sentMs = 0;  // the data header's time: when it was queued
  TimePoint departAt;        // the pacing horizon it was charged at
  TimePoint holdUntil;       // it does not leave before this either
  std::uint32_t size = 0;    // accounted bytes
};

class SendQueue {
 public:
  bool empty() const { return q_.empty(); }
  std::size_t size() const { return q_.size(); }
  // When the head may leave; kNever when the queue is empty. A packet never
  // leaves before the one queued ahead of it.
  TimePoint headDue() const;
  void push(queuedPacket p) { q_.push_back(std::move(p)); }
  // Puts p at position at (0: the head), ahead of what waits there.
  void insert(std::size_t at, queuedPacket p) {
    q_.insert(q_.begin() + static_cast<std::ptrdiff_t>(std::min(at, q_.size())), std::move(p));
  }
  queuedPacket pop();
  // The path's pacing horizon moved from before to after at now (a new
  // bandwidth estimate re-timed it): departures still ahead move with it,
  // by the same factor.
  void retime(TimePoint now, TimePoint before, TimePoint after);
  // Empties the queue, moving every packet's buffer to spare; returns how
  // many packets there were.
  std::size_t clear(std::vector<Bytes>& spare);

 private:
  std::deque<queuedPacket> q_;
};

}  // namespace kestrune::core
