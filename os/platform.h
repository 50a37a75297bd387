// platform.h: everything the engine needs from the operating system's
// networking, behind one interface: list the usable networks, pin a UDP socket
// to one of them, create and configure the tunnel adapter, keep host routes to
// the server out of the tunnel, and clean up. Portable: no system headers here;
// os/linux and os/windows implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "net/addr.h"
#include "net/io.h"

namespace kestrune::core {
struct WelcomePayload;  // core/crypto.h
}

namespace kestrune::os {

namespace platform_limits {
inline constexpr int kDefaultTunMTU = 1420;      // an MTU below 1 means this one
inline constexpr int kMinTunMTU = 68;            // the smallest MTU IPv4 allows
inline constexpr int kMaxTunMTU = 65535;         // the largest IP packet
inline constexpr std::size_t kTunHeadroom = 16;  // every adapter buffer starts with this much room
inline constexpr int kSocketBufferBytes = 4 << 20;  // path socket send and receive buffers
}  // namespace platform_limits

// One usable network: an adapter that reaches the internet by itself.
struct Network {
  std::string ID;             // "id": stable while the adapter exists, unique in one listing
  std::string Name;           // "name": the adapter's name; also the path's name
  std::string Desc;           // "description": driver or hardware text
  std::string Kind;           // "kind": "usb", "cellular", "bluetooth", "wifi" or "ethernet"
  net::IPv4 IP;               // "ip": the socket for this network is bound to it
  net::IPv4 Gateway;          // "gateway": the server route points at it
  std::uint32_t IfIndex = 0;  // "ifIndex"
  std::uint64_t LUID = 0;     // never written: the interface that routes are placed on
  std::uint64_t Speed = 0;    // "linkSpeed": receive link speed in bits per second
  net::Endpoint Remote;       // never written: server address and port for this network, if set

  bool operator==(const Network&) const = default;
};

// Exactly "id", "name", "description", "kind", "ip", "gateway", "ifIndex", "linkSpeed", in this
// order.
json::Ordered ToJson(const Network& n);

// The seven operating-system operations. Calls may overlap from several threads.
class Platform {
 public:
  virtual ~Platform() = default;

  // The usable networks now, in the system's adapter order; never the tunnel adapter.
  [[nodiscard]] virtual Result<std::vector<Network>> Networks() = 0;
  // A socket bound to the network's IP (the system picks the port) whose
  // datagrams leave through that network whatever the routing table says.
  [[nodiscard]] virtual Result<std::unique_ptr<net::UdpSocket>> Bind(const Network& net) = 0;
  // Creates the tunnel adapter with this MTU (below 1: the default) and remembers it.
  [[nodiscard]] virtual Result<std::unique_ptr<net::TunDevice>> CreateTUN(int mtu) = 0;
  // Address, routes, DNS servers and MTU of the adapter, from the welcome's
  // Address, DNS and MTU. A welcome the system would reject fails before anything changes.
  [[nodiscard]] virtual Result<> ConfigureTUN(net::TunDevice& dev,
                                              const core::WelcomePayload& welcome) = 0;
  // A host route to server through the network's gateway; one that exists already is success.
  [[nodiscard]] virtual Result<> AddServerRoute(const Network& net, net::IPv4 server) = 0;
  // Deletes that route; failures are not reported.
  virtual void RemoveServerRoute(const Network& net, net::IPv4 server) = 0;
  // The last step of a shutdown, after the adapter was closed: undoes whatever else this object
  // changed.
  virtual void Cleanup() = 0;
};

// The platform of this system, from the flags full-route and iface.
std::unique_ptr<Platform> newPlatform(bool fullRoute, std::vector<std::string> ifaces);

}  // namespace kestrune::os
