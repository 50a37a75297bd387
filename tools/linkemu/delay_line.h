// delay_line.h: one emulated link direction (one NFQUEUE queue). Holds packet
// ids in arrival order until their one-way delay has passed, drops a seeded
// random fraction, and drops everything while the link is down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>

#include "core/time.h"

namespace kestrune::linkemu {

struct LinkConfig {
  Duration delay{};   // one-way delay added to every packet
  double loss = 0;    // fraction of packets dropped at random, 0 to 1
  bool down = false;  // drop every packet that arrives while set
};

struct QueueStats {
  std::uint64_t passed = 0;       // packets accepted after their delay
  std::uint64_t passedBytes = 0;  // their IP lengths
  std::uint64_t lost = 0;         // dropped by the random loss
  std::uint64_t cut = 0;          // dropped while the link was down
  std::size_t maxHeld = 0;        // most packets held at once
  std::uint64_t lateCount = 0;    // releases made at or after their due time
  Duration lateSum{};             // how far those releases trailed their due time
  Duration lateMax{};
  std::uint64_t lateOver1ms = 0;  // releases more than 1 ms after their due time
};

enum class Arrival { Held, Lost, Cut };

class DelayLine {
 public:
  DelayLine(std::uint16_t queue, std::uint64_t seed);

  // A new delay applies to packets that arrive from now on; packets already
  // held keep their due time, and no packet is released before one that
  // arrived earlier (FIFO), so a shorter delay drains behind the longer one.
  void Configure(const LinkConfig& config) { config_ = config; }

  // Decides the fate of a packet the kernel queued. Held packets wait for
  // ReleaseDue; Lost and Cut packets need a drop verdict now.
  Arrival Arrive(TimePoint now, std::uint32_t id, std::uint32_t bytes);

  // Pops every packet due at `now` and returns the id of the last one: a
  // batch accept of that id releases exactly the popped packets, since they
  // are the oldest ones this queue still holds.
  std::optional<std::uint32_t> ReleaseDue(TimePoint now);

  // Pops everything, due or not (shutdown).
  std::optional<std::uint32_t> ReleaseAll(TimePoint now);

  TimePoint NextDue() const { return held_.empty() ? kUnsetTime : held_.front().due; }
  std::size_t Held() const { return held_.size(); }
  std::uint16_t Queue() const { return queue_; }
  const LinkConfig& Config() const { return config_; }
  const QueueStats& Stats() const { return stats_; }

 private:
  struct HeldPacket {
    TimePoint due;
    std::uint32_t id;
    std::uint32_t bytes;
  };

  std::optional<std::uint32_t> release(TimePoint now, bool all);
  bool drawLoss();

  std::uint16_t queue_;
  LinkConfig config_;
  // Bounded by the kernel queue's maximum length: every held packet is one
  // the kernel still keeps queued.
  std::deque<HeldPacket> held_;
  std::mt19937_64 rng_;
  QueueStats stats_;
};

}  // namespace kestrune::linkemu
