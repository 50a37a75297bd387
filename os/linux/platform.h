// platform.h: the decisions of the Linux platform that need no system calls:
// which links are usable networks and of what kind, the iface flags, and the
// checks a welcome passes before the adapter is touched.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "net/addr.h"
#include "os/linux/netlink.h"
#include "os/platform.h"

namespace kestrune::os::linux_sys {

using net::IPv4;
using net::Prefix4;

inline constexpr std::string_view kTunName = "kestrune";

// What the system knows about one link beyond netlink (sysfs).
struct LinkFacts {
  std::string name;
  std::string kind;     // netlink link kind ("veth", "tun", ...); empty for hardware
  std::string driver;   // the device's driver ("iwlwifi", "rndis_host"); empty for virtual links
  std::string devtype;  // DEVTYPE of the link's uevent ("wlan", "wwan", "bluetooth")
  unsigned type = 0;    // ARPHRD_*
  bool wireless = false;
  std::uint64_t speedBps = 0;
};

// "usb", "cellular", "bluetooth", "wifi" or "ethernet"; the first rule that applies wins.
std::string kindOf(const LinkFacts& f);
// Tunnel, VPN and other virtual links that never count as a network.
bool isVirtual(const LinkFacts& f);

// The listing from netlink's tables: links that are up and running, not
// loopback, not the tunnel adapter (tunIndex), not virtual, with a usable IPv4
// address and a default gateway (the one with the lowest metric), in link order.
std::vector<Network> usableNetworks(const std::vector<netlink::Link>& links,
                                    const std::vector<netlink::Addr4>& addrs,
                                    const std::vector<netlink::Route4>& routes, int tunIndex,
                                    const std::function<LinkFacts(const netlink::Link&)>& facts);

// One iface flag: NAME, or NAME=host:port.
struct IfaceChoice {
  std::string name;
  std::string host;  // empty: no remote of its own
  std::uint16_t port = 0;
};

[[nodiscard]] Result<std::vector<IfaceChoice>> parseIfaceFlags(
    const std::vector<std::string>& flags);

// A welcome's Address, MTU and DNS as the adapter will get them.
struct TunnelPlan {
  Prefix4 address;
  int mtu = 0;
  std::vector<IPv4> dns;  // the IPv4 servers, in order; entries that do not parse are skipped
};

// The adapter's MTU: below 1 the default, else it must be one the interface takes.
[[nodiscard]] Result<int> tunMTU(int mtu);
[[nodiscard]] Result<TunnelPlan> planTunnel(std::string_view address,
                                            std::span<const std::string> dns, int mtu);

}  // namespace kestrune::os::linux_sys
