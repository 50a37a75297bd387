// udp_socket.h: the Winsock form of a path's UDP socket. For os/windows only;
// built on Windows alone.
#pragma once

#include <cstdint>
#include <memory>

#include "core/result.h"
#include "net/addr.h"
#include "net/io.h"

namespace kestrune::os::windows {

// Takes sock, a bound IPv4 UDP socket (a SOCKET), also when it fails: the
// socket is closed then.
[[nodiscard]] Result<std::unique_ptr<net::UdpSocket>> AdoptUdpSocket(std::uintptr_t sock,
                                                                     net::Endpoint local);

}  // namespace kestrune::os::windows
