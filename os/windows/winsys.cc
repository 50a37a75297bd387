// winsys.cc: the Windows platform over the Win32 seam. Networks come from the
// adapter list; sockets are pinned with IP_UNICAST_IF; the adapter is a
// Wintun adapter whose removal takes its addresses, routes and DNS settings
// with it, so Cleanup has nothing left to undo.
#include "os/windows/winsys.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include "core/crypto.h"
#include "core/log.h"
#include "os/windows/wintun_device.h"

namespace kestrune::os::windows {

namespace {

struct Patterns {
  std::regex virtualRe, vpnRe, usbRe, cellularRe, wifiRe;
};

// Compiled once; searching a const regex from several threads is safe.
const Patterns& patterns() {
  constexpr auto kFlags = std::regex::ECMAScript | std::regex::icase | std::regex::optimize;
  static const Patterns p = {
      std::regex(std::string(adapter_patterns::kVirtual), kFlags),
      std::regex(std::string(adapter_patterns::kVPN), kFlags),
      std::regex(std::string(adapter_patterns::kUSB), kFlags),
      std::regex(std::string(adapter_patterns::kCellular), kFlags),
      std::regex(std::string(adapter_patterns::kWifi), kFlags),
  };
  return p;
}

bool found(const std::regex& re, const std::string& s) { return std::regex_search(s, re); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

IpAddress unspecified(std::uint16_t family) {
  IpAddress a;
  a.family = family;
  return a;
}

const TunnelRoute kTunnelRoutes[] = {
    {{IpAddress::V4(net::IPv4(0, 0, 0, 0)), 1}, true},
    {{IpAddress::V4(net::IPv4(128, 0, 0, 0)), 1}, true},
    {{IpAddress::V6({0x00}), 1}, false},
    {{IpAddress::V6({0x80}), 1}, false},
};

std::string joined(const std::vector<net::IPv4>& servers) {
  std::string out;
  for (const net::IPv4& s : servers) {
    if (!out.empty()) out += ',';
    out += s.String();
  }
  return out;
}

bool succeededOrExists(const SysResult<>& r) {
  return r || r.error().code == win32::kErrorObjectAlreadyExists;
}

class WinSys final : public Platform {
 public:
  explicit WinSys(std::unique_ptr<Win32> sys) : sys_(std::move(sys)) {}

  Result<std::vector<Network>> Networks() override {
    auto rows = sys_->GetAdaptersAddresses(win32::kAfInet, win32::kGaaFlagIncludeGateways);
    if (!rows) return std::unexpected(ToError(rows.error()));
    return usableNetworks(*rows, tunLUID_.load());
  }

  Result<std::unique_ptr<net::UdpSocket>> Bind(const Network& net) override {
    if (!net.IP.IsValid() || net.IP.IsUnspecified())
      return Fail("bind: network " + Quote(net.Name) + " has no address");
    auto s = sys_->OpenUdpSocket();
    if (!s) return std::unexpected(ToError(s.error()));
    // The index in network byte order: this option, unlike most, wants it so.
    const std::uint32_t i = net.IfIndex;
    const std::uint8_t index[4] = {static_cast<std::uint8_t>(i >> 24),
                                   static_cast<std::uint8_t>(i >> 16),
                                   static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    // Before the bind: from then on the datagrams leave through this
    // interface, though the tunnel's routes would take them.
    if (auto r = sys_->SetSocketOption(*s, win32::kIpProtoIp, win32::kIpUnicastIf, index); !r) {
      sys_->CloseSocket(*s);
      return std::unexpected(ToError(r.error()));
    }
    // Don't Fragment on every datagram: the network never fragments them
    // (many NATs and carriers drop fragments), and the session's own probes
    // find what the path carries. Without it the path still works, its
    // large datagrams sent in fragments as before.
    const std::uint8_t on[4] = {1, 0, 0, 0};  // a DWORD, in the machine's (little-endian) order
    (void)sys_->SetSocketOption(*s, win32::kIpProtoIp, win32::kIpDontFragment, on);
    auto port = sys_->BindSocket(*s, net.IP, 0);
    if (!port) {
      sys_->CloseSocket(*s);
      return std::unexpected(ToError(port.error()));
    }
    auto sock = sys_->AdoptSocket(*s, net::Endpoint{net.IP, *port});
    if (!sock) return std::unexpected(sock.error());
    // A smaller buffer still works.
    (void)(*sock)->SetReadBuffer(platform_limits::kSocketBufferBytes);
    (void)(*sock)->SetWriteBuffer(platform_limits::kSocketBufferBytes);
    return sock;
  }

  Result<std::unique_ptr<net::TunDevice>> CreateTUN(int mtu) override {
    constexpr std::string_view kCreating = "Error creating interface";
    if (auto m = tunMTU(mtu); !m) return Wrap(kCreating, m.error());
    // Unknown counts as elevated: the steps below then name what failed.
    if (auto elevated = sys_->TokenIsElevated(); elevated && !*elevated)
      return Wrap(kCreating, Error{std::string(admin_texts::kAdapterNeedsAdmin)});
    if (auto r = sys_->LoadWintun(); !r)
      return Wrap(kCreating, Error{"Error loading " + std::string(adapter_consts::kWintunDll) +
                                   " DLL: " + r.error().text});
    auto adapter = sys_->WintunCreateAdapter(adapter_consts::kName, adapter_consts::kTunnelType,
                                             adapter_consts::kGuid);
    if (!adapter) return Wrap(kCreating, ToError(adapter.error()));
    auto session = sys_->WintunStartSession(*adapter, wintun_limits::kRingCapacity);
    if (!session) {
      sys_->WintunCloseAdapter(*adapter);
      return Wrap("Error starting session", ToError(session.error()));
    }
    tunLUID_.store(sys_->WintunGetAdapterLUID(*adapter));
    return NewWintunDevice(*sys_, *adapter, std::move(*session),
                           std::string(adapter_consts::kName));
  }

  // Works on the adapter created last; the device itself is not needed here.
  // A failed step takes the tunnel's routes away again (and the addresses and
  // name servers set here), so the PC keeps its own connection while the
  // client tries again.
  Result<> ConfigureTUN(net::TunDevice&, const core::WelcomePayload& welcome) override {
    auto plan = planTunnel(welcome);
    if (!plan) return std::unexpected(plan.error());
    const std::uint64_t luid = tunLUID_.load();
    if (luid == 0) return Fail("no adapter was created");
    auto r = configure(luid, *plan);
    if (!r) undoConfigure(luid, plan->address);
    return r;
  }

  Result<> AddServerRoute(const Network& net, net::IPv4 server) override {
    if (!server.IsValid() || server.IsUnspecified() || !net.Gateway.IsValid() || net.LUID == 0)
      return Fail("route to " + server.String() + " via " + Quote(net.Name) +
                  ": no address or gateway");
    if (auto r = sys_->CreateIpForwardEntry2(serverRoute(net, server)); !succeededOrExists(r))
      return std::unexpected(ToError(r.error()));
    return {};
  }

  void RemoveServerRoute(const Network& net, net::IPv4 server) override {
    auto row = sys_->GetIpForwardEntry2(serverRoute(net, server));
    if (row) (void)sys_->DeleteIpForwardEntry2(*row);
  }

  // Name servers written to the registry outlive the adapter, whose GUID
  // comes back on the next run.
  void Cleanup() override { clearRegistryNameServers(); }

 private:
  static RouteRow serverRoute(const Network& net, net::IPv4 server) {
    RouteRow r;
    r.luid = net.LUID;
    r.destination = {IpAddress::V4(server), 32};
    r.nextHop = IpAddress::V4(net.Gateway);
    return r;
  }

  Result<> configure(std::uint64_t luid, const TunnelPlan& plan) {
    if (auto r = setAddresses(luid, plan.address); !r) return Wrap("address", r.error());
    if (auto r = addTunnelRoutes(luid); !r) return r;
    if (auto r = setNameServers(luid, joined(plan.dns)); !r) return Wrap("dns", r.error());
    for (const std::uint16_t family : {win32::kAfInet, win32::kAfInet6}) {
      if (auto r = setInterface(luid, family, plan.mtu); !r)
        return Wrap("interface settings", r.error());
    }
    return {};
  }

  // Routes first: they are what takes the PC's traffic.
  void undoConfigure(std::uint64_t luid, const net::Prefix4& address) {
    for (const TunnelRoute& t : tunnelRoutes()) {
      RouteRow row;
      row.luid = luid;
      row.destination = t.prefix;
      row.nextHop = unspecified(t.prefix.addr.family);
      if (auto found = sys_->GetIpForwardEntry2(row)) (void)sys_->DeleteIpForwardEntry2(*found);
    }
    for (const UnicastRow& a : {UnicastRow{luid, {IpAddress::V4(address.addr), address.bits}},
                                UnicastRow{luid, adapter_consts::kIPv6Address}})
      (void)sys_->DeleteUnicastIpAddressEntry(a);
    clearRegistryNameServers();
  }

  // SetInterfaceDnsSettings came with Windows 10 2004; before it the
  // interface's registry value is what the DNS client reads.
  Result<> setNameServers(std::uint64_t luid, const std::string& servers) {
    const DnsSettings dns{win32::kDnsSettingNameServer | win32::kDnsSettingSearchList, servers, ""};
    auto r = sys_->SetInterfaceDnsSettings(luid, dns);
    if (r) return {};
    if (r.error().code != win32::kErrorProcNotFound) return std::unexpected(ToError(r.error()));
    auto guid = sys_->ConvertInterfaceLuidToGuid(luid);
    if (!guid) return std::unexpected(ToError(guid.error()));
    if (auto set = sys_->SetInterfaceNameServerValue(*guid, servers); !set)
      return std::unexpected(ToError(set.error()));
    std::lock_guard lock(registryMu_);
    registryDns_ = *guid;
    return {};
  }

  void clearRegistryNameServers() {
    std::lock_guard lock(registryMu_);
    if (!registryDns_) return;
    if (auto r = sys_->SetInterfaceNameServerValue(*registryDns_, ""); !r)
      Log("name servers of the adapter not cleared (" + Describe(r.error()) + ")");
    registryDns_.reset();
  }

  // Every address of the adapter goes, of both families; then the tunnel's
  // own, and the IPv6 one, whose failure only loses the IPv6 side.
  Result<> setAddresses(std::uint64_t luid, const net::Prefix4& address) {
    auto table = sys_->GetUnicastIpAddressTable(win32::kAfUnspec);
    if (!table) return std::unexpected(ToError(table.error()));
    for (const UnicastRow& row : *table) {
      if (row.luid != luid) continue;
      auto r = sys_->DeleteUnicastIpAddressEntry(row);
      if (!r && r.error().code != win32::kErrorNotFound)  // gone meanwhile: as good
        return std::unexpected(ToError(r.error()));
    }
    const UnicastRow v4{luid, {IpAddress::V4(address.addr), address.bits}};
    if (auto r = sys_->CreateUnicastIpAddressEntry(v4); !r)
      return std::unexpected(ToError(r.error()));
    const UnicastRow v6{luid, adapter_consts::kIPv6Address};
    if (auto r = sys_->CreateUnicastIpAddressEntry(v6); !r)
      Log("IPv6 address " + v6.address.String() + " not set (" + Describe(r.error()) +
          "); IPv6 may bypass the tunnel");
    return {};
  }

  Result<> addTunnelRoutes(std::uint64_t luid) {
    for (const TunnelRoute& t : tunnelRoutes()) {
      RouteRow row;
      row.luid = luid;
      row.destination = t.prefix;
      row.nextHop = unspecified(t.prefix.addr.family);
      const auto r = sys_->CreateIpForwardEntry2(row);
      if (succeededOrExists(r)) continue;
      if (t.required) return Fail("route " + t.prefix.String() + ": " + Describe(r.error()));
      Log("IPv6 route " + t.prefix.String() + " not set (" + Describe(r.error()) +
          "); IPv6 may bypass the tunnel");
    }
    return {};
  }

  // A family whose row cannot be read (IPv6 switched off) is left alone.
  Result<> setInterface(std::uint64_t luid, std::uint16_t family, int mtu) {
    auto row = sys_->GetIpInterfaceEntry(luid, family);
    if (!row) return {};
    row->useAutomaticMetric = false;
    row->metric = 0;
    row->nlMtu = static_cast<std::uint32_t>(
        family == win32::kAfInet6 ? std::max(mtu, adapter_consts::kMinIPv6MTU) : mtu);
    row->routerDiscovery = win32::kRouterDiscoveryDisabled;
    row->dadTransmits = 0;
    if (auto r = sys_->SetIpInterfaceEntry(*row); !r) return std::unexpected(ToError(r.error()));
    return {};
  }

  const std::unique_ptr<Win32> sys_;
  std::atomic<std::uint64_t> tunLUID_{0};  // the adapter created last; read without a lock
  std::mutex registryMu_;
  std::optional<Guid> registryDns_;  // guarded by registryMu_: the key whose NameServer we set
};

}  // namespace

std::string kindOf(std::string_view name, std::string_view description, std::uint32_t ifType) {
  const Patterns& p = patterns();
  const std::string s = std::string(name) + " " + std::string(description);
  if (found(p.usbRe, s)) return "usb";
  if (found(p.cellularRe, s) || ifType == win32::kIfTypeWwanPP || ifType == win32::kIfTypeWwanPP2)
    return "cellular";
  if (lower(s).find("bluetooth") != std::string::npos) return "bluetooth";
  if (found(p.wifiRe, s) || ifType == win32::kIfTypeIeee80211) return "wifi";
  return "ethernet";
}

namespace {

// The first IPv4 address of a that is neither link-local nor loopback.
net::IPv4 usableAddress(const AdapterRow& a) {
  for (const SocketAddress& u : a.unicast) {
    const auto v4 = IPv4Of(u);
    if (!v4 || v4->IsLinkLocal() || v4->IsLoopback()) continue;
    return *v4;
  }
  return {};
}

bool isVirtualOrVPN(const AdapterRow& a) {
  const Patterns& p = patterns();
  const std::string s = a.friendlyName + " " + a.description;
  return found(p.virtualRe, s) || found(p.vpnRe, s);
}

// A host adapter of an external switch, over a physical adapter in the list:
// same MAC address, up, not virtual, and no IPv4 address of its own.
bool isSwitchUplink(const AdapterRow& a, std::span<const AdapterRow> adapters) {
  if (lower(a.friendlyName).find(adapter_patterns::kSwitchHost) != 0 || a.physicalAddress.empty())
    return false;
  for (const AdapterRow& b : adapters) {
    if (&b == &a || b.physicalAddress != a.physicalAddress) continue;
    if (b.operStatus != win32::kIfOperStatusUp || isVirtualOrVPN(b)) continue;
    if (!usableAddress(b).IsValid()) return true;
  }
  return false;
}

}  // namespace

std::vector<Network> usableNetworks(std::span<const AdapterRow> adapters, std::uint64_t tunLUID) {
  std::vector<Network> out;
  for (const AdapterRow& a : adapters) {
    if (a.operStatus != win32::kIfOperStatusUp) continue;
    if (a.ifType == win32::kIfTypeSoftwareLoopback) continue;
    if (tunLUID != 0 && a.luid == tunLUID) continue;
    if (isVirtualOrVPN(a) && !isSwitchUplink(a, adapters)) continue;
    const net::IPv4 ip = usableAddress(a);
    net::IPv4 gateway;
    for (const SocketAddress& g : a.gateways) {
      const auto v4 = IPv4Of(g);
      if (!v4 || v4->IsUnspecified()) continue;
      gateway = *v4;
      break;
    }
    if (!ip.IsValid() || !gateway.IsValid()) continue;
    Network n;
    n.ID = GuidString(a.networkGuid) + "/" + std::to_string(a.ifIndex);
    n.Name = a.friendlyName;
    n.Desc = a.description;
    n.Kind = kindOf(a.friendlyName, a.description, a.ifType);
    n.IP = ip;
    n.Gateway = gateway;
    n.IfIndex = a.ifIndex;
    n.LUID = a.luid;
    n.Speed = a.receiveLinkSpeed;
    out.push_back(std::move(n));
  }
  return out;
}

std::span<const TunnelRoute> tunnelRoutes() { return kTunnelRoutes; }

std::string wintunLoadText(const WintunLoadFailure& f) {
  const std::string arch(adapter_consts::kWintunArchitecture);
  const std::string dll(adapter_consts::kWintunDll);
  const std::string fix = " (reinstalling Kestrune puts it there)";
  if (f.code == win32::kErrorModNotFound && !f.inAppDir && !f.inSystemDir)
    return dll + " is in neither " + f.appDir + " nor " + f.systemDir + ": put the " + arch + " " +
           dll + " beside kestrune.exe" + fix;
  if (f.code == win32::kErrorBadExeFormat) {
    const std::string where = (f.inAppDir || !f.inSystemDir ? f.appDir : f.systemDir) + "\\" + dll;
    return where + " is not built for " + arch +
           ", which this kestrune.exe needs: replace it with the " + arch + " " + dll + fix;
  }
  return f.systemText;
}

Result<int> tunMTU(int mtu) {
  if (mtu < 1) return platform_limits::kDefaultTunMTU;
  if (mtu < platform_limits::kMinTunMTU || mtu > platform_limits::kMaxTunMTU)
    return Fail("MTU " + std::to_string(mtu) + " is outside " +
                std::to_string(platform_limits::kMinTunMTU) + " to " +
                std::to_string(platform_limits::kMaxTunMTU));
  return mtu;
}

Result<TunnelPlan> planTunnel(const core::WelcomePayload& welcome) {
  auto prefix = net::ParsePrefix4(welcome.Address);
  if (!prefix) return std::unexpected(prefix.error());
  const net::IPv4 a = prefix->addr;
  if (a.IsUnspecified() || a.IsLoopback() || a.IsMulticast() || a.IsBroadcast())
    return Fail("tunnel address " + Quote(welcome.Address) + " is not a host address");
  if (prefix->bits == 0)
    return Fail("tunnel address " + Quote(welcome.Address) +
                ": prefix length 0 would take every address");
  TunnelPlan plan;
  plan.address = *prefix;
  auto m = tunMTU(welcome.MTU);
  if (!m) return std::unexpected(m.error());
  plan.mtu = *m;
  for (const std::string& s : welcome.DNS) {
    auto server = net::ParseIPv4(s);
    // The system refuses these as name servers, which would fail the whole step.
    if (!server || server->IsUnspecified() || server->IsMulticast() || server->IsBroadcast())
      continue;
    plan.dns.push_back(*server);
  }
  return plan;
}

std::unique_ptr<Platform> NewWinSys(std::unique_ptr<Win32> sys) {
  return std::make_unique<WinSys>(std::move(sys));
}

}  // namespace kestrune::os::windows
