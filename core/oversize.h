// oversize.h: what the tunnel does, as a router would, with an IP packet that
// fits none of its paths: a packet marked Don't Fragment is answered with an
// ICMP "fragmentation needed" that names the size that fits, so its sender's
// own path MTU discovery shrinks its packets; any other packet is cut into
// IPv4 fragments that fit. Reads only the packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/wire.h"

namespace kestrune::core {

namespace oversize_limits {
inline constexpr std::uint8_t kIcmpUnreachable = 3;
inline constexpr std::uint8_t kIcmpFragNeeded = 4;  // the code under kIcmpUnreachable
inline constexpr std::size_t kIcmpHeaderBytes = 8;
// An ICMP error quotes as much of the packet as fits in 576 bytes in all.
inline constexpr std::size_t kIcmpMaxBytes = 576;
inline constexpr std::uint8_t kTtl = 64;
inline constexpr std::uint16_t kFlagDF = 0x4000;
inline constexpr std::uint16_t kFlagMF = 0x2000;
inline constexpr std::uint16_t kOffsetMask = 0x1FFF;
inline constexpr std::uint8_t kOptionCopied = 0x80;  // option type bit: repeat in every fragment
inline constexpr std::size_t kMinMtu = 68;           // IPv4's smallest MTU
}  // namespace oversize_limits

// True when an IPv4 packet has Don't Fragment set.
bool DontFragment(ByteView packet);

// The ICMP "fragmentation needed" (type 3, code 4) from gateway to the
// packet's source, announcing mtu, as a router on a smaller link sends it.
// Empty when no answer is due: not a valid IPv4 packet, a later fragment, an
// ICMP error itself, or a source that cannot be answered (0/8, 127/8,
// multicast, broadcast).
Bytes FragNeeded(ByteView packet, std::uint32_t gateway, std::size_t mtu);

// The packet as IPv4 fragments of at most mtu bytes each (options not marked
// copied ride in the first fragment only). Empty when the packet is not valid
// IPv4, has Don't Fragment set, or mtu leaves no room for 8 bytes of data.
std::vector<Bytes> Fragment(ByteView packet, std::size_t mtu);

}  // namespace kestrune::core
