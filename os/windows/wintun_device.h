// wintun_device.h: the tunnel adapter's packet interface over one packet
// session of the driver: one packet per read, waiting on the driver's read
// event; writes copy each packet into the send ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/io.h"
#include "os/windows/win32_seam.h"

namespace kestrune::os::windows {

namespace wintun_limits {
inline constexpr std::uint32_t kRingCapacity = 0x800000;  // 8 MiB each way
inline constexpr std::size_t kMaxPacketBytes = 0xFFFF;    // the largest packet the rings carry
}  // namespace wintun_limits

// Takes the adapter and its started session. Close ends the session once no
// call is inside, then closes the adapter, which removes it from the system
// with its addresses, routes and DNS settings.
std::unique_ptr<net::TunDevice> NewWintunDevice(Win32& sys, AdapterHandle adapter,
                                                std::unique_ptr<PacketSession> session,
                                                std::string name);

}  // namespace kestrune::os::windows
