// names.h: the address, I/O and platform names the client's code uses
// unqualified. They live in net/ and os/; the client sees os/ only through
// its interface headers.
#pragma once

#include "net/addr.h"
#include "net/io.h"
#include "os/platform.h"

namespace kestrune::client {

using net::ClosedError;
using net::Datagram;
using net::DatagramBatch;
using net::Endpoint;
using net::IPv4;
using net::IsClosed;
using net::IsRecoverable;
using net::ParseEndpoint;
using net::ParseIPv4;
using net::ParsePrefix4;
using net::Prefix4;
using net::RetryError;
using net::TunDevice;
using net::UdpSocket;
using os::Network;
using os::Platform;
namespace platform_limits = os::platform_limits;

}  // namespace kestrune::client
