// platform.cc: the Linux platform. Networks are read from rtnetlink and
// sysfs; sockets are pinned with SO_BINDTODEVICE; the adapter is a TUN device
// named "kestrune"; addresses, routes and link settings go through netlink and
// DNS through systemd-resolved. No command is ever run.
#include "os/linux/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "core/crypto.h"
#include "core/log.h"
#include "os/host.h"
#include "os/linux/io.h"
#include "os/linux/resolved.h"

namespace kestrune::os {

using net::Endpoint;
using net::IPv4;
using net::ParseIPv4;
using net::ParsePrefix4;
using net::Prefix4;
using net::TunDevice;
using net::UdpSocket;

namespace linux_sys {

namespace {

// Link kinds of tunnels, VPNs and other virtual links.
constexpr std::array<std::string_view, 22> kVirtualKinds = {
    "tun",    "wireguard", "dummy",   "ipip", "gre",  "gretap", "ip6gre", "ip6gretap",
    "ip6tnl", "sit",       "vti",     "vti6", "xfrm", "geneve", "vxlan",  "ifb",
    "nlmon",  "vrf",       "bareudp", "amt",  "gtp",  "macsec"};
// Names that VPN clients, container and virtual machine tools give their links.
constexpr std::array<std::string_view, 13> kVirtualNamePrefixes = {
    "tun",      "tap",    "wg",    "tailscale", "zt",    "nordlynx", "proton",
    "kestrune", "docker", "virbr", "vboxnet",   "vmnet", "utun"};
// Drivers of phones tethered over USB and of USB modems.
constexpr std::array<std::string_view, 7> kUsbDrivers = {
    "rndis_host", "ipheth", "cdc_ether", "cdc_ncm", "cdc_eem", "cdc_subset", "huawei_cdc_ncm"};
// Drivers of mobile broadband modems.
constexpr std::array<std::string_view, 6> kCellularDrivers = {"qmi_wwan",   "cdc_mbim", "mhi_net",
                                                              "sierra_net", "ipa",      "rmnet"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

template <std::size_t N>
bool startsWithAny(const std::array<std::string_view, N>& prefixes, std::string_view s) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return s.starts_with(p); });
}

bool parsePort(std::string_view s, std::uint16_t& out) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v == 0 || v > 65535)
    return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

std::string kindOf(const LinkFacts& f) {
  if (contains(kUsbDrivers, f.driver) || f.name.starts_with("usb")) return "usb";
  if (f.devtype == "wwan" || contains(kCellularDrivers, f.driver) || f.kind == "rmnet" ||
      f.type == ARPHRD_RAWIP || f.name.starts_with("wwan"))
    return "cellular";
  if (f.devtype == "bluetooth" || f.name.starts_with("bnep")) return "bluetooth";
  if (f.wireless || f.devtype == "wlan") return "wifi";
  return "ethernet";
}

bool isVirtual(const LinkFacts& f) {
  return contains(kVirtualKinds, f.kind) || startsWithAny(kVirtualNamePrefixes, f.name);
}

std::vector<Network> usableNetworks(const std::vector<netlink::Link>& links,
                                    const std::vector<netlink::Addr4>& addrs,
                                    const std::vector<netlink::Route4>& routes, int tunIndex,
                                    const std::function<LinkFacts(const netlink::Link&)>& facts) {
  std::vector<Network> out;
  for (const netlink::Link& l : links) {
    if ((l.flags & IFF_UP) == 0 || (l.flags & IFF_RUNNING) == 0) continue;
    if ((l.flags & IFF_LOOPBACK) != 0 || l.index == tunIndex) continue;
    IPv4 ip;
    for (const netlink::Addr4& a : addrs) {
      if (a.index != l.index || a.local.IsUnspecified() || a.local.IsLinkLocal() ||
          a.local.IsLoopback())
        continue;
      ip = a.local;
      break;
    }
    IPv4 gateway;
    std::uint32_t bestMetric = 0;
    for (const netlink::Route4& r : routes) {
      if (r.dstLen != 0 || (gateway.IsValid() && r.priority >= bestMetric)) continue;
      for (const netlink::NextHop& h : r.hops) {
        if (h.oif != l.index || !h.gateway.IsValid() || h.gateway.IsUnspecified()) continue;
        gateway = h.gateway;
        bestMetric = r.priority;
        break;
      }
    }
    if (!ip.IsValid() || !gateway.IsValid()) continue;
    const LinkFacts f = facts(l);
    if (isVirtual(f)) continue;
    Network n;
    n.ID = l.name + "/" + std::to_string(l.index);
    n.Name = l.name;
    n.Desc = f.driver.empty() ? f.kind : f.driver;
    n.Kind = kindOf(f);
    n.IP = ip;
    n.Gateway = gateway;
    n.IfIndex = static_cast<std::uint32_t>(l.index);
    n.LUID = n.IfIndex;
    n.Speed = f.speedBps;
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::vector<IfaceChoice>> parseIfaceFlags(const std::vector<std::string>& flags) {
  std::vector<IfaceChoice> out;
  for (const std::string& flag : flags) {
    const std::size_t eq = flag.find('=');
    IfaceChoice c;
    c.name = flag.substr(0, eq);
    if (c.name.empty() || c.name.size() >= IFNAMSIZ ||
        c.name.find_first_of("/ :") != std::string::npos)
      return Fail("iface " + Quote(flag) + ": bad interface name");
    if (eq != std::string::npos) {
      const std::string_view remote = std::string_view(flag).substr(eq + 1);
      const std::size_t colon = remote.rfind(':');
      if (colon == std::string_view::npos || colon == 0 ||
          !parsePort(remote.substr(colon + 1), c.port))
        return Fail("iface " + Quote(flag) + ": want NAME=host:port");
      c.host = std::string(remote.substr(0, colon));
    }
    std::erase_if(out,
                  [&](const IfaceChoice& o) { return o.name == c.name; });  // the last one counts
    out.push_back(std::move(c));
  }
  return out;
}

Result<int> tunMTU(int mtu) {
  if (mtu < 1) return platform_limits::kDefaultTunMTU;
  if (mtu < platform_limits::kMinTunMTU || mtu > platform_limits::kMaxTunMTU)
    return Fail("MTU " + std::to_string(mtu) + " is outside " +
                std::to_string(platform_limits::kMinTunMTU) + " to " +
                std::to_string(platform_limits::kMaxTunMTU));
  return mtu;
}

Result<TunnelPlan> planTunnel(std::string_view address, std::span<const std::string> dns, int mtu) {
  TunnelPlan plan;
  auto prefix = ParsePrefix4(address);
  if (!prefix) return std::unexpected(prefix.error());
  const IPv4 a = prefix->addr;
  if (a.IsUnspecified() || a.IsLoopback() || a.IsMulticast() || a.IsBroadcast())
    return Fail("tunnel address " + Quote(address) + " is not a host address");
  if (prefix->bits == 0)
    return Fail("tunnel address " + Quote(address) + ": prefix length 0 would take every address");
  plan.address = *prefix;
  auto m = tunMTU(mtu);
  if (!m) return std::unexpected(m.error());
  plan.mtu = *m;
  for (const std::string& s : dns) {
    auto server = ParseIPv4(s);
    if (!server || server->IsUnspecified() || server->IsMulticast() || server->IsBroadcast())
      continue;
    plan.dns.push_back(*server);
  }
  return plan;
}

}  // namespace linux_sys

namespace {

using namespace linux_sys;

constexpr std::array<std::uint8_t, 16> kTunIPv6 = {0xfd, 0x77, 0x0b, 0x0d, 0, 0, 0, 0,
                                                   0,    0,    0,    0,    0, 0, 0, 2};
constexpr int kTunIPv6Prefix = 64;
constexpr std::string_view kTunIPv6Text = "fd77:b0d::2/64";

std::string errnoText(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// The routes that draw all traffic into the adapter: two halves of each family,
// more specific than any default route. The IPv6 ones are optional.
std::vector<netlink::RouteEntry> fullRoutes(int tunIndex) {
  std::vector<netlink::RouteEntry> r = {
      netlink::Route4Entry(IPv4(0, 0, 0, 0), 1, IPv4(), tunIndex, 0),
      netlink::Route4Entry(IPv4(128, 0, 0, 0), 1, IPv4(), tunIndex, 0),
  };
  for (std::uint8_t first : {std::uint8_t{0x00}, std::uint8_t{0x80}}) {
    netlink::RouteEntry v6;
    v6.ipv6 = true;
    v6.dst[0] = first;
    v6.dstLen = 1;
    v6.oif = tunIndex;
    r.push_back(v6);
  }
  return r;
}

std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

LinkFacts readFacts(const netlink::Link& l) {
  LinkFacts f;
  f.name = l.name;
  f.kind = l.kind;
  f.type = l.type;
  const std::string base = "/sys/class/net/" + l.name;  // kernel link names hold no '/'
  std::error_code ec;
  const auto driver = std::filesystem::read_symlink(base + "/device/driver", ec);
  if (!ec) f.driver = driver.filename().string();
  std::ifstream uevent(base + "/uevent");
  for (std::string line; std::getline(uevent, line);) {
    if (line.starts_with("DEVTYPE=")) f.devtype = line.substr(8);
  }
  f.wireless = std::filesystem::exists(base + "/wireless", ec) ||
               std::filesystem::exists(base + "/phy80211", ec);
  const std::string speed =
      readFirstLine(base + "/speed");  // Mbit/s; unreadable or -1 while unknown
  long mbps = 0;
  if (std::from_chars(speed.data(), speed.data() + speed.size(), mbps).ec == std::errc() &&
      mbps > 0)
    f.speedBps = static_cast<std::uint64_t>(mbps) * 1'000'000;
  return f;
}

Result<IPv4> resolveIPv4(const std::string& host) {
  if (auto a = ParseIPv4(host)) return *a;
  auto found = LookupIPv4(host);
  if (!found) return Fail("cannot resolve " + host + ": " + found.error().text);
  if (found->empty()) return Fail("cannot resolve " + host + ": no IPv4 address");
  return found->front();
}

class LinuxSys final : public Platform {
 public:
  LinuxSys(bool fullRoute, const std::vector<std::string>& ifaces)
      : fullRoute_(fullRoute), ifaces_(parseIfaceFlags(ifaces)) {}

  Result<std::vector<Network>> Networks() override {
    if (!ifaces_) return std::unexpected(ifaces_.error());
    auto links = netlink::Links();
    if (!links) return std::unexpected(links.error());
    auto addrs = netlink::Addrs4();
    if (!addrs) return std::unexpected(addrs.error());
    auto routes = netlink::Routes4();
    if (!routes) return std::unexpected(routes.error());
    std::vector<Network> nets =
        usableNetworks(*links, *addrs, *routes, tunIndex_.load(), readFacts);
    if (ifaces_->empty()) return nets;
    std::vector<Network> chosen;
    for (Network& n : nets) {
      const auto c = std::find_if(ifaces_->begin(), ifaces_->end(),
                                  [&](const IfaceChoice& c) { return c.name == n.Name; });
      if (c == ifaces_->end()) continue;
      if (!c->host.empty()) {
        auto remote = remoteFor(*c);
        if (!remote) return Wrap("iface " + c->name, remote.error());
        n.Remote = *remote;
      }
      chosen.push_back(std::move(n));
    }
    return chosen;
  }

  Result<std::unique_ptr<UdpSocket>> Bind(const Network& net) override {
    if (!net.IP.IsValid() || net.Name.empty() || net.Name.size() >= IFNAMSIZ)
      return Fail("bind: network " + Quote(net.Name) + " has no usable address or name");
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(errnoText("socket", errno));
    int err = 0;
    const auto fail = [&](std::string what) {
      ::close(fd);
      return Fail(errnoText(what, err));
    };
    // Pinned to the interface, the socket's datagrams follow that interface's
    // routes and never the tunnel's.
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, net.Name.c_str(),
                   static_cast<socklen_t>(net.Name.size())) < 0) {
      err = errno;
      return fail("binding to device " + net.Name);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(net.IP.Uint());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) < 0) {
      err = errno;
      return fail("bind " + net.IP.String());
    }
    socklen_t len = sizeof(sa);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
      err = errno;
      return fail("getsockname");
    }
    return adopt(fd, Endpoint{net.IP, ntohs(sa.sin_port)});
  }

  Result<std::unique_ptr<TunDevice>> CreateTUN(int mtu) override {
    auto m = tunMTU(mtu);
    if (!m) return Wrap("Error creating interface", m.error());
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Fail(errnoText("Error creating interface: open /dev/net/tun", errno));
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, kTunName.data(), kTunName.size());
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(errnoText("Error creating interface: " + std::string(kTunName), err));
    }
    const std::string name(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
    const int index = static_cast<int>(if_nametoindex(name.c_str()));
    if (index == 0) {
      const int err = errno;
      ::close(fd);
      return Fail(errnoText("Error creating interface: " + name, err));
    }
    if (auto r = netlink::SetLink(index, *m, false); !r) {
      ::close(fd);
      return Wrap("Error creating interface", r.error());
    }
    auto dev = linux_io::NewTunDevice(fd, name);
    if (!dev) return Wrap("Error creating interface", dev.error());
    tunIndex_.store(index);
    return dev;
  }

  Result<> ConfigureTUN(TunDevice&, const core::WelcomePayload& welcome) override {
    auto plan = planTunnel(welcome.Address, welcome.DNS, welcome.MTU);
    if (!plan) return std::unexpected(plan.error());
    const int index = tunIndex_.load();
    if (index == 0) return Fail("no adapter was created");
    if (auto r = setAddress(index, plan->address); !r) return Wrap("address", r.error());
    if (auto r = netlink::SetLink(index, plan->mtu, true); !r)
      return Wrap("interface settings", r.error());
    if (fullRoute_) {
      if (auto r = addFullRoutes(index); !r) return r;
    }
    return setDNS(index, plan->dns);
  }

  Result<> AddServerRoute(const Network& net, IPv4 server) override {
    if (!server.IsValid() || server.IsUnspecified() || !net.Gateway.IsValid() || net.IfIndex == 0)
      return Fail("route to " + server.String() + " via " + Quote(net.Name) +
                  ": no address or gateway");
    const auto hostRoute =
        netlink::Route4Entry(server, 32, net.Gateway, static_cast<int>(net.IfIndex), 0);
    if (auto r = netlink::AddRoute(hostRoute); !r) return r;
    std::lock_guard lock(mu_);
    if (std::none_of(serverRoutes_.begin(), serverRoutes_.end(),
                     [&](const auto& s) { return same(s, hostRoute); }))
      serverRoutes_.push_back(hostRoute);
    return {};
  }

  void RemoveServerRoute(const Network& net, IPv4 server) override {
    const auto hostRoute =
        netlink::Route4Entry(server, 32, net.Gateway, static_cast<int>(net.IfIndex), 0);
    (void)netlink::DelRoute(hostRoute);
    std::lock_guard lock(mu_);
    std::erase_if(serverRoutes_, [&](const auto& s) { return same(s, hostRoute); });
  }

  void Cleanup() override {
    std::vector<netlink::RouteEntry> left;
    {
      std::lock_guard lock(mu_);
      left.swap(serverRoutes_);
    }
    for (const auto& r : left) (void)netlink::DelRoute(r);
    const int index = tunIndex_.load();
    if (index == 0) return;
    // Normally gone with the adapter; removed here in case it outlived its device.
    if (fullRoute_) {
      for (const auto& r : fullRoutes(index)) (void)netlink::DelRoute(r);
    }
    if (dnsSet_.exchange(false)) resolved::RevertLink(index);
  }

 private:
  static bool same(const netlink::RouteEntry& a, const netlink::RouteEntry& b) {
    return a.dst == b.dst && a.dstLen == b.dstLen && a.gateway == b.gateway && a.oif == b.oif;
  }

  static Result<std::unique_ptr<UdpSocket>> adopt(int fd, Endpoint local) {
    auto s = linux_io::NewUdpSocket(fd, local);
    // A smaller buffer still works.
    (void)s->SetReadBuffer(platform_limits::kSocketBufferBytes);
    (void)s->SetWriteBuffer(platform_limits::kSocketBufferBytes);
    return s;
  }

  // Replaces every other IPv4 address of the adapter with addr.
  static Result<> setAddress(int index, const Prefix4& addr) {
    auto addrs = netlink::Addrs4();
    if (!addrs) return std::unexpected(addrs.error());
    for (const auto& a : *addrs) {
      if (a.index != index || (a.local == addr.addr && a.prefix == addr.bits)) continue;
      if (auto r = netlink::DelAddr4(index, Prefix4{a.local, a.prefix}); !r) return r;
    }
    return netlink::AddAddr4(index, addr);
  }

  static Result<> addFullRoutes(int index) {
    bool v6Address = true;
    if (auto r = netlink::AddAddr6(index, kTunIPv6, kTunIPv6Prefix); !r) {
      Log("IPv6 address " + std::string(kTunIPv6Text) + " not set (" + r.error().text +
          "); IPv6 may bypass the tunnel");
      v6Address = false;
    }
    for (const auto& route : fullRoutes(index)) {
      auto r = netlink::AddRoute(route);
      if (r) continue;
      if (!route.ipv6) return Fail("route " + route.String() + ": " + r.error().text);
      if (v6Address)
        Log("IPv6 route " + route.String() + " not set (" + r.error().text +
            "); IPv6 may bypass the tunnel");
    }
    return {};
  }

  Result<> setDNS(int index, const std::vector<IPv4>& servers) {
    auto set = resolved::SetLinkDNS(index, servers, fullRoute_);
    if (!set) return Wrap("dns", set.error());
    if (*set) {
      dnsSet_.store(true);
    } else if (!servers.empty()) {
      std::string list;
      for (const IPv4& s : servers) list += (list.empty() ? "" : " ") + s.String();
      Log("DNS servers " + list + " not set: systemd-resolved is not running");
    }
    return {};
  }

  Result<Endpoint> remoteFor(const IfaceChoice& c) {
    const std::string key = c.host + ":" + std::to_string(c.port);
    {
      std::lock_guard lock(mu_);
      if (auto it = remotes_.find(key); it != remotes_.end()) return it->second;
    }
    auto addr = resolveIPv4(c.host);  // without the lock: a lookup may take seconds
    if (!addr) return std::unexpected(addr.error());
    const Endpoint e{*addr, c.port};
    std::lock_guard lock(mu_);
    remotes_[key] = e;
    return e;
  }

  const bool fullRoute_;
  const Result<std::vector<IfaceChoice>> ifaces_;  // parsed once; its error is Networks' error
  std::atomic<int> tunIndex_{0};                   // the adapter created last; read without a lock
  std::atomic<bool> dnsSet_{false};                // resolved holds DNS settings for the adapter
  std::mutex mu_;
  std::vector<netlink::RouteEntry> serverRoutes_;  // guarded by mu_: added and not yet removed
  std::map<std::string, Endpoint> remotes_;  // guarded by mu_: resolved iface remotes, by host:port
};

}  // namespace

std::unique_ptr<Platform> newPlatform(bool fullRoute, std::vector<std::string> ifaces) {
  return std::make_unique<LinuxSys>(fullRoute, ifaces);
}

}  // namespace kestrune::os
