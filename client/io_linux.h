// io_linux.h: the Linux UDP socket and TUN device behind the platform's
// UdpSocket and TunDevice. Both wake a blocked reader on Close and close their
// descriptor only after every call inside has left, so a descriptor number the
// system hands out again is never touched.
#pragma once

#include <memory>
#include <string>

#include "client/platform.h"

namespace kestrune::client::linux_io {

// Takes fd, a bound IPv4 UDP socket.
std::unique_ptr<UdpSocket> NewUdpSocket(int fd, Endpoint local);
// Takes fd, the non-blocking TUN file of the named interface (IFF_TUN, IFF_NO_PI).
[[nodiscard]] Result<std::unique_ptr<TunDevice>> NewTunDevice(int fd, std::string name);

}  // namespace kestrune::client::linux_io
