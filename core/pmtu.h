// pmtu.h: the MTU search of one path. Our own padded probes, which the peer
// acknowledges, find the largest datagram the path carries; no ICMP is
// needed, and none is trusted. A path starts at the base size, which every
// IPv4 path carries, so it is usable at once; it carries larger packets only
// once a probe of their size came through. Not thread-safe: the session calls
// it under its lock.
//
// Sizes are outer IPv4 datagrams (IP and UDP headers included): a data packet
// carrying an IP packet of n bytes is n + 76 bytes (AccountedBytes).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/time.h"

namespace kestrune::core {

namespace pmtu_limits {
using namespace std::chrono_literals;
// A datagram this large crosses every IPv4 path a tunnel is worth running on
// (the usual base of datagram PMTU discovery).
inline constexpr std::size_t kBaseBytes = 1200;
// Tries per size before the size counts as too large: a single probe may be
// lost to congestion.
inline constexpr int kMaxProbes = 3;
// A probe is lost when its acknowledgement has not come after this many
// round trips, kept within the two bounds below.
inline constexpr int kProbeTimeoutRtts = 3;
inline constexpr Duration kMinProbeTimeout = 100ms;
inline constexpr Duration kMaxProbeTimeout = 1s;
// A path below the full size searches upward again this often: the network
// behind it may have changed.
inline constexpr Duration kRaisePeriod = 10min;
// A path that loses packets is checked for a black hole (large datagrams
// lost, small ones passing) at most this often.
inline constexpr Duration kSuspectPeriod = 5s;
// Loss above this on a path, as its peer reports it, raises the suspicion.
inline constexpr double kSuspectLoss = 0.1;
}  // namespace pmtu_limits

// One probe to send: its number (echoed in the acknowledgement) and size.
struct PmtuProbe {
  std::uint32_t id = 0;
  std::size_t size = 0;
};

class PmtuSearch {
 public:
  // One phase at a time:
  //  Searching  probes between the largest size that came through (lo) and
  //             the smallest that did not (hi): the full size first, then
  //             the base size (does the peer answer at all?), then halving.
  //  Settled    lo is the path's size; above the full size nothing is tried,
  //             below it the search starts again after kRaisePeriod.
  //  Confirming large packets were lost: probes of lo check it still holds.
  //  Off        no search: not started, stopped by the owner, or the peer
  //             acknowledged no probe, not even of the base size, while the
  //             path was alive (it does not take part). The path carries the
  //             full size, as paths did before probes existed.
  enum class Phase : std::uint8_t { Searching, Settled, Confirming, Off };

  // full: the largest datagram the tunnel sends (its MTU + 76); a full size
  // at or below the base size needs no search.
  void Start(TimePoint now, std::size_t full);
  // Leaves the search: the path carries the full size (the peer is known not
  // to take part, or the owner turned the search off).
  void Stop();

  // The largest datagram the path may carry now.
  std::size_t usable() const { return phase_ == Phase::Off ? full_ : lo_; }
  // True while probes are under way (the owner ticks often then).
  bool probing() const { return phase_ == Phase::Searching || phase_ == Phase::Confirming; }
  // True while the search may still raise usable() before it settles.
  bool searching() const { return phase_ == Phase::Searching; }
  Phase phase() const { return phase_; }

  // The probe to send now, if one is due. rtt is the path's smoothed round
  // trip (no probe goes before the path has one); alive tells whether small
  // packets pass: a probe lost while the path is dead says nothing about its
  // size and is sent again.
  std::optional<PmtuProbe> Next(TimePoint now, std::optional<Duration> rtt, bool alive);
  // The acknowledgement of probe id arrived.
  void OnAck(TimePoint now, std::uint32_t id);
  // The path loses packets while small ones pass: confirm the current size
  // (at most every kSuspectPeriod, and only above the base size).
  void Suspect(TimePoint now);

 private:
  void settle(TimePoint now);
  void lost(TimePoint now);
  std::size_t candidate() const;

  Phase phase_ = Phase::Off;
  std::size_t base_ = pmtu_limits::kBaseBytes;
  std::size_t full_ = std::numeric_limits<std::size_t>::max();  // Off: anything
  std::size_t lo_ = 0;     // came through (or the base size, assumed)
  std::size_t hi_ = 0;     // did not come through; full_ + 1 before the full size failed
  bool answered_ = false;  // the peer acknowledged a probe of this search
  // The probe in flight.
  bool inFlight_ = false;
  std::uint32_t id_ = 0;
  std::size_t size_ = 0;
  TimePoint deadline_;
  int tries_ = 0;  // probes of size_ lost so far
  TimePoint settledAt_;
  TimePoint suspectedAt_;
};

}  // namespace kestrune::core
