// reorder.h: receive-side reorder buffer (16384 slots). Releases packets in
// sequence order; skips a gap when its wait runs out. The ring and the packet
// buffers exist only while data flows: made with the first data packet, given
// back once nothing has waited or arrived for a while, so an idle session
// holds none of it. Not thread-safe: the session calls it under its lock,
// delivery included.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "core/time.h"
#include "core/wire.h"

namespace kestrune::core {

namespace reorder_limits {
inline constexpr std::size_t kRingSlots = 16384;         // 2^14; slot = seq mod 16384
inline constexpr std::int64_t kOverflowWaiting = 12288;  // 3/4 of the ring
inline constexpr int kMaxSkipsPerTick = 64;              // keeps one tick short
inline constexpr Duration kInitialTimeout = std::chrono::milliseconds(40);

// Session-wide timeout from the paths' one-way delay spread.
inline constexpr Duration kTimeoutRecentData = std::chrono::seconds(1);  // paths counted
inline constexpr double kSpreadAllowanceMs = 10;                         // added to the spread
inline constexpr double kNoPathTimeoutMs = 20;  // no path carried data lately
inline constexpr double kMinTimeoutMs = 15;
inline constexpr double kMaxTimeoutMs = 400;

// Per-gap bound from the paths that could still bring the missing number.
inline constexpr Duration kBoundRecentData = std::chrono::seconds(2);  // paths giving the floor
inline constexpr double kBoundGain = 1.25;
inline constexpr double kBoundAllowanceMs = 10;
inline constexpr double kMaxBoundMs = 600;

// Packet buffers keep their capacity for reuse while the buffers together hold
// at most this much; above it a returned buffer gives its memory back. 1 MiB
// is about 700 full-size packets waiting, 100 ms at 80 Mbit/s.
inline constexpr std::size_t kRetainedPacketBytes = std::size_t{1} << 20;
// Once nothing waits, a pool with at least this many emptied buffers, and more
// emptied than kept, drops them.
inline constexpr std::size_t kCompactEmptyBuffers = 256;
// No data packet for this long and nothing waiting: the ring and the packet
// buffers are given back (a session's quiet spell starts after 1 s).
inline constexpr Duration kGiveBackAfter = std::chrono::seconds(2);
}  // namespace reorder_limits

// One ring position. A slot holds sequence number s exactly when seq == s + 1.
struct reorderSlot {
  static constexpr std::uint32_t kNoPacket = std::numeric_limits<std::uint32_t>::max();

  std::uint64_t seq = 0;          // held number + 1; 0: never used
  std::uint32_t pkt = kNoPacket;  // the waiting packet's buffer in the pool, if any
  bool delivered = false;         // the packet for this number was handed on
  bool skipped = false;           // this number was given up as lost
  TimePoint at;                   // arrival; for a skipped number, when it was skipped
};

class Reorder {
 public:
  // Called synchronously, under the session's lock: it must only copy the
  // packet (the view dies when it returns) and never call back into the session.
  using DeliverFn = std::function<void(ByteView packet)>;
  // Wait bound for the gap in front of the given number.
  using BoundFn = std::function<Duration(std::uint64_t missing)>;

  explicit Reorder(DeliverFn deliver);
  Reorder(Reorder&&) = default;
  Reorder& operator=(Reorder&&) = default;
  Reorder(const Reorder&) = delete;  // up to 384 KiB of ring: never copied by accident
  Reorder& operator=(const Reorder&) = delete;

  // Hands over one received data packet; copies it if it has to wait.
  void Push(TimePoint now, std::uint64_t seq, ByteView pkt, bool immediate);
  // Gives up at most 64 gaps whose oldest waiting successor has waited its
  // bound; gives the memory back after kGiveBackAfter without data.
  void Tick(TimePoint now);

  // Read-only state, for statistics and tests.
  std::uint64_t next() const { return next_; }
  bool started() const { return started_; }
  std::int64_t waiting() const { return waiting_; }
  TimePoint oldest() const { return oldest_; }
  // Memory held for the ring and the waiting packets' buffers.
  std::size_t HeldBytes() const {
    return slots_.capacity() * sizeof(reorderSlot) + pooledBytes_ +
           pool_.capacity() * sizeof(Bytes);
  }

  Duration Timeout = reorder_limits::kInitialTimeout;  // kept in [15, 400] ms by the session
  BoundFn Bound;                                       // replaces Timeout in Tick when set

  std::uint64_t Skipped = 0;  // numbers given up
  std::uint64_t Dups = 0;     // copies dropped as duplicates
  std::uint64_t Late = 0;     // packets delivered after their number was passed
  double LateMaxMs = 0;       // largest lateness of a skipped number's packet, from the skip
  double LateSumMs = 0;       // sum of those latenesses

 private:
  reorderSlot& slot(std::uint64_t seq) { return slots_[seq & (reorder_limits::kRingSlots - 1)]; }
  void giveBack();  // requires waiting_ == 0
  static bool holds(const reorderSlot& sl, std::uint64_t seq) {
    return sl.seq != 0 && sl.seq == seq + 1;
  }

  void pushLate(TimePoint now, std::uint64_t seq, ByteView pkt);
  void drain();
  TimePoint findOldest() const;
  void skipGap(TimePoint t);
  void flushAll();

  // The packet pool: buffers keep their capacity, so steady state allocates nothing.
  std::uint32_t storePacket(ByteView pkt);
  void releasePacket(std::uint32_t idx);
  void compactPool();  // requires waiting_ == 0

  DeliverFn deliver_;
  std::uint64_t next_ = 0;
  bool started_ = false;
  // kRingSlots while data flows, else empty. A number below next that arrives
  // after the ring was given back is handed on once, like one below the first.
  std::vector<reorderSlot> slots_;
  TimePoint lastPush_;  // the last data packet
  std::int64_t waiting_ = 0;
  TimePoint oldest_;
  bool lastSeqSeen_ = false;  // the number 2^64 - 1 was delivered

  std::vector<Bytes> pool_;              // packet buffers, one per packet ever waiting at once
  std::vector<std::uint32_t> freeBufs_;  // unused pool entries; the last released on top
  std::size_t pooledBytes_ = 0;          // capacity held by pool_'s buffers
  std::size_t emptyBufs_ = 0;            // unused entries holding no memory
};

Reorder NewReorder(Reorder::DeliverFn deliver);

// What the reorder waits need to know about one path; the fields are the
// path's own (owdLowMs and owdHighMs are its owdWindow()).
struct PathDelay {
  bool owdInit = false;
  TimePoint lastData;
  double owdLowMs = 0;
  double owdHighMs = 0;
  bool alive = false;  // alive(now)
  bool rxData = false;
  std::uint64_t rxMaxSeq = 0;
};

// The session-wide reorder timeout at now: the one-way delay spread of the
// paths that carried data within the last second plus 10 ms, kept in
// [15, 400] ms; 20 ms when no path did.
Duration ReorderTimeout(TimePoint now, std::span<const PathDelay> paths);

// The wait bound at now for the gap at number missing: 1.25 x how much later
// than the fastest path the slowest path that could still bring it delivers,
// plus 10 ms, at most 600 ms. Zero when no alive path can still bring it.
Duration GapBound(TimePoint now, std::uint64_t missing, Duration timeout,
                  std::span<const PathDelay> paths);

}  // namespace kestrune::core
