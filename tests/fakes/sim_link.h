// sim_link.h: one simulated network link in virtual time, for the multipath
// simulator and session tests: a serialising queue at a fixed rate with a
// tail-drop buffer, propagation delay, jitter, random loss and outages.
// Deterministic for a given seed; no threads, no clock: the caller passes now.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "core/time.h"

namespace kestrune::fakes {

// The link is dark in [from, to): what is sent then, or would arrive then, is lost.
struct Outage {
  TimePoint from;
  TimePoint to;
};

struct SimLinkParams {
  double rateBitsPerSec = 0;    // serialisation rate; 0: no limit
  std::size_t bufferBytes = 0;  // queue limit, the packet being sent included; 0: none
  Duration bufferDepth{0};      // queue limit as time at the rate; 0: none
  Duration delay{0};            // one-way propagation delay
  Duration jitter{0};           // extra delay drawn uniformly from [0, jitter)
  double loss = 0;              // probability that a sent packet is lost
  std::vector<Outage> outages;
};

struct SimLinkCounters {
  std::uint64_t sent = 0;         // Send calls
  std::uint64_t tailDrops = 0;    // refused: the queue was full
  std::uint64_t lost = 0;         // lost at random
  std::uint64_t outageDrops = 0;  // lost to an outage
  std::uint64_t delivered = 0;
  std::uint64_t deliveredBytes = 0;
};

// splitmix64: small, fast and the same on every platform and library.
class SimRandom {
 public:
  explicit SimRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }  // [0, 1)

 private:
  std::uint64_t state_;
};

class SimLink {
 public:
  SimLink(SimLinkParams params, std::uint64_t seed)
      : params_(std::move(params)), lossRng_(seed), jitterRng_(seed ^ 0x6A09E667F3BCC909ULL) {}

  // Queues one datagram sent at now. Returns false only when the queue is
  // full (tail drop); loss and outages take the packet silently, as a
  // network does. Packets leave in the order sent, never reordered.
  bool Send(TimePoint now, std::vector<std::uint8_t> datagram) {
    ++counters_.sent;
    if (Down(now)) {
      ++counters_.outageDrops;
      return true;
    }
    const std::size_t size = datagram.size();
    if (queuedBytes(now) + static_cast<double>(size) > queueLimit()) {
      ++counters_.tailDrops;
      return false;
    }
    busyUntil_ = std::max(now, busyUntil_) + transmission(size);
    // A packet lost at random has still used the link's capacity. Both draws
    // happen for every packet, so the loss setting does not shift the jitter.
    const bool lost = lossRng_.Unit() < params_.loss;
    const Duration jitter = jitterDraw();
    if (lost) {
      ++counters_.lost;
      return true;
    }
    const TimePoint arrival = std::max(busyUntil_ + params_.delay + jitter, lastArrival_);
    lastArrival_ = arrival;
    inFlight_.push_back({arrival, std::move(datagram)});
    return true;
  }
  bool Send(TimePoint now, std::span<const std::uint8_t> datagram) {
    return Send(now, std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
  }

  // Hands every datagram that has arrived by now to fn(std::vector<uint8_t>&),
  // in order; fn may change or keep the bytes. Returns how many it got.
  template <class Fn>
  std::size_t Deliver(TimePoint now, Fn&& fn) {
    std::size_t n = 0;
    while (!inFlight_.empty() && inFlight_.front().arrival <= now) {
      InFlight p = std::move(inFlight_.front());
      inFlight_.pop_front();
      if (Down(p.arrival)) {
        ++counters_.outageDrops;
        continue;
      }
      ++counters_.delivered;
      counters_.deliveredBytes += p.datagram.size();
      ++n;
      fn(p.datagram);
    }
    return n;
  }

  // When the next datagram arrives; unset when nothing is in flight.
  TimePoint NextEvent() const { return inFlight_.empty() ? kUnsetTime : inFlight_.front().arrival; }

  bool Down(TimePoint t) const {
    return std::any_of(params_.outages.begin(), params_.outages.end(),
                       [t](const Outage& o) { return t >= o.from && t < o.to; });
  }
  // Scripts a further outage while the simulation runs.
  void AddOutage(TimePoint from, TimePoint to) { params_.outages.push_back({from, to}); }

  const SimLinkParams& Params() const { return params_; }
  const SimLinkCounters& Counters() const { return counters_; }

 private:
  struct InFlight {
    TimePoint arrival;
    std::vector<std::uint8_t> datagram;
  };

  Duration transmission(std::size_t bytes) const {
    if (params_.rateBitsPerSec <= 0) return Duration::zero();
    return Duration(std::llround(static_cast<double>(bytes) * 8e9 / params_.rateBitsPerSec));
  }
  // Bytes sent but not yet serialised at now.
  double queuedBytes(TimePoint now) const {
    if (busyUntil_ <= now || params_.rateBitsPerSec <= 0) return 0;
    return static_cast<double>((busyUntil_ - now).count()) * params_.rateBitsPerSec / 8e9;
  }
  double queueLimit() const {
    double limit = HUGE_VAL;
    if (params_.bufferBytes > 0) limit = static_cast<double>(params_.bufferBytes);
    if (params_.bufferDepth > Duration::zero() && params_.rateBitsPerSec > 0)
      limit = std::min(
          limit, static_cast<double>(params_.bufferDepth.count()) * params_.rateBitsPerSec / 8e9);
    return limit;
  }
  Duration jitterDraw() {
    const double u = jitterRng_.Unit();
    return Duration(static_cast<std::int64_t>(u * static_cast<double>(params_.jitter.count())));
  }

  SimLinkParams params_;
  SimRandom lossRng_;
  SimRandom jitterRng_;
  TimePoint busyUntil_;    // when the link finishes serialising what it has
  TimePoint lastArrival_;  // keeps arrivals in sending order
  std::deque<InFlight> inFlight_;
  SimLinkCounters counters_;
};

}  // namespace kestrune::fakes
