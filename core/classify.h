// classify.h: traffic classes of outgoing IP packets and the path choice that
// uses them. Classify reads only the packet; alivePaths, bestLatency and pick
// read the session's paths (in ascending ID order) and run under its lock.
// Nothing here allocates.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/config.h"
#include "core/path.h"
#include "core/time.h"
#include "core/wire.h"

namespace kestrune::core {

namespace classify_limits {
using namespace std::chrono_literals;
inline constexpr std::size_t kIPv4MinHeaderBytes = 20;
inline constexpr std::size_t kIPv6HeaderBytes = 40;  // extension headers are not followed
inline constexpr std::size_t kTCPMinHeaderBytes = 20;
inline constexpr std::size_t kUDPHeaderBytes = 8;
inline constexpr std::uint8_t kProtoICMP = 1;
inline constexpr std::uint8_t kProtoTCP = 6;
inline constexpr std::uint8_t kProtoUDP = 17;
inline constexpr std::uint8_t kProtoICMPv6 = 58;
inline constexpr std::uint16_t kDNSPort = 53;           // interactive at any size
inline constexpr std::uint16_t kBulkUDPPort = 443;      // bulk at any size
inline constexpr std::size_t kSmallUDPBytes = 700;      // whole packet; larger UDP is bulk
inline constexpr std::size_t kLatencyProbeBytes = 100;  // packet size that ranks paths by latency
// Queue a path may hold beyond the spread of the paths' base delays.
inline constexpr Duration kQueueSlack = 80ms;
// A path in its first STARTUP may queue this many times the limit when every
// path is full (see earliestArrival).
inline constexpr int kFirstStartupQueueFactor = 2;
inline constexpr std::size_t kMaxPaths = 256;  // one per 8-bit path ID
}  // namespace classify_limits

// Traffic classes.
inline constexpr std::uint8_t ClassBulk = 0;         // everything else
inline constexpr std::uint8_t ClassAck = 1;          // TCP without payload
inline constexpr std::uint8_t ClassInteractive = 2;  // ICMP, DNS, small UDP other than 443

// The class of an IP packet as read from the tunnel adapter. Only the first
// fragment of an IPv4 datagram is looked into.
std::uint8_t Classify(ByteView packet);

// Up to two paths, best first.
struct Picked {
  std::array<Path*, 2> p{};
  int n = 0;

  bool empty() const { return n == 0; }
  Path* const* begin() const { return p.data(); }
  Path* const* end() const { return p.data() + n; }
};

// The paths of order that are alive at now, in order. out needs room for
// order.size() paths (classify_limits::kMaxPaths always suffices); the filled
// part of out is returned.
std::span<Path*> alivePaths(std::span<Path* const> order, TimePoint now, std::span<Path*> out);

// The alive path other than leaveOut (may be null) with the earliest arrival
// of a 100-byte packet; on equal times the earlier one in order. Null if none.
// Queue and window limits do not apply here.
Path* bestLatency(std::span<Path* const> order, TimePoint now, const Path* leaveOut);

// The paths one IP packet of accounted size goes on: none (drop it), one, or
// two (auto mode, ClassInteractive). order is ascending by ID. Only paths the
// packet fits (Path::fits) take it, in every mode and class. Sets wasFull on
// every alive path that the bulk scheduler passes over for its queue or window.
Picked pick(Mode mode, std::span<Path* const> order, TimePoint now, std::size_t size,
            std::uint8_t cls);

}  // namespace kestrune::core
