// io.h: the Linux UDP socket and TUN device behind net's UdpSocket and
// TunDevice, for the client platform and the server alike. Both wake a blocked reader on Close and
// close their descriptor only after every call inside has left, so a descriptor number the system
// hands out again is never touched.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "net/addr.h"
#include "net/io.h"

namespace kestrune::os::linux_io {

using net::Endpoint;
using net::TunDevice;
using net::UdpSocket;

// Takes fd, a bound IPv4 UDP socket, and sets Don't Fragment on what it sends.
std::unique_ptr<UdpSocket> NewUdpSocket(int fd, Endpoint local);
// Takes fd, the non-blocking TUN file of the named interface (IFF_TUN, IFF_NO_PI).
[[nodiscard]] Result<std::unique_ptr<TunDevice>> NewTunDevice(int fd, std::string name);

}  // namespace kestrune::os::linux_io
