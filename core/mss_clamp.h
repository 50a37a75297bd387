// mss_clamp.h: lowers the maximum segment size that TCP SYNs announce, so the
// segments of the connection fit the smallest path of the tunnel. Both ends
// clamp the SYNs that pass through them, in both directions, as a router on
// a small link does. Reads and writes only the packet; allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/wire.h"

namespace kestrune::core {

namespace mss_limits {
// An MSS counts the bytes after the minimal IPv4 and TCP headers.
inline constexpr std::size_t kHeaderBytes = 40;
inline constexpr std::uint8_t kOptionEnd = 0;
inline constexpr std::uint8_t kOptionNop = 1;
inline constexpr std::uint8_t kOptionMss = 2;
inline constexpr std::size_t kOptionMssBytes = 4;
inline constexpr std::uint8_t kFlagSyn = 0x02;
inline constexpr std::size_t kFlagsOffset = 13;     // in the TCP header
inline constexpr std::size_t kChecksumOffset = 16;  // in the TCP header
}  // namespace mss_limits

// The MSS that lets an IP packet of at most ipBytes through.
inline constexpr std::uint16_t MssFor(std::size_t ipBytes) {
  return static_cast<std::uint16_t>(
      ipBytes > mss_limits::kHeaderBytes ? ipBytes - mss_limits::kHeaderBytes : 0);
}

// Where the MSS value of an IPv4 TCP segment with SYN set (a SYN or a
// SYN-ACK) sits in the packet; 0 when the packet is no such segment, is a
// later fragment, or carries no well-formed MSS option.
std::size_t SynMssOffset(ByteView packet);

// Lowers the MSS at offset (from SynMssOffset) to mss if it is larger and
// updates the TCP checksum to match; true when the packet changed.
bool ClampMss(std::span<std::uint8_t> packet, std::size_t offset, std::uint16_t mss);

}  // namespace kestrune::core
