// netlink.h: the few rtnetlink requests the Linux platform makes (links,
// addresses, routes), through libmnl. Every call opens its own netlink socket in
// the calling thread's network namespace, so calls share nothing and may overlap.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "net/addr.h"

namespace kestrune::os::netlink {

using net::IPv4;
using net::Prefix4;

struct Link {
  int index = 0;
  std::string name;
  unsigned flags = 0;  // IFF_UP, IFF_RUNNING, IFF_LOOPBACK, ...
  unsigned type = 0;   // ARPHRD_*
  std::string kind;    // the driver's link kind ("veth", "tun", "wireguard"); empty for hardware
  int mtu = 0;
};

struct Addr4 {
  int index = 0;
  IPv4 local;
  int prefix = 0;
  bool secondary = false;
};

struct NextHop {
  IPv4 gateway;  // empty for an on-link route
  int oif = 0;
};

// A route of the main table.
struct Route4 {
  IPv4 dst;
  int dstLen = 0;
  std::uint32_t priority = 0;  // metric
  std::vector<NextHop> hops;   // one, or several for a multipath route
};

// A route to add or delete, IPv4 or IPv6, in the main table.
struct RouteEntry {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> dst{};  // the first 4 bytes for IPv4
  int dstLen = 0;
  IPv4 gateway;  // IPv4 only; empty: on-link
  int oif = 0;
  std::uint32_t metric = 0;

  std::string String() const;  // "0.0.0.0/1", "8000::/1"
};

RouteEntry Route4Entry(IPv4 dst, int dstLen, IPv4 gateway, int oif, std::uint32_t metric);

[[nodiscard]] Result<std::vector<Link>> Links();
[[nodiscard]] Result<std::vector<Addr4>> Addrs4();
// Unicast IPv4 routes of the main table.
[[nodiscard]] Result<std::vector<Route4>> Routes4();

// Sets the MTU (when mtu > 0) and brings the link up or down.
[[nodiscard]] Result<> SetLink(int index, int mtu, bool up);
// An address that exists already is success.
[[nodiscard]] Result<> AddAddr4(int index, const Prefix4& addr);
[[nodiscard]] Result<> DelAddr4(int index, const Prefix4& addr);
[[nodiscard]] Result<> AddAddr6(int index, const std::array<std::uint8_t, 16>& addr, int prefix);
// A route that exists already is success.
[[nodiscard]] Result<> AddRoute(const RouteEntry& r);
[[nodiscard]] Result<> DelRoute(const RouteEntry& r);

}  // namespace kestrune::os::netlink
