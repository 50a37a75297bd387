// winsys.h: the Windows platform. Every decision lives here, above the Win32
// seam: which adapters are networks and of what kind, how a socket is pinned,
// how the adapter is made, and which addresses, routes, DNS servers and
// interface settings it gets, in which order. Portable, so tested natively.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "net/addr.h"
#include "os/platform.h"
#include "os/windows/win32_seam.h"

namespace kestrune::core {
struct WelcomePayload;  // core/crypto.h
}

namespace kestrune::os::windows {

namespace adapter_consts {
inline constexpr std::string_view kName = "Kestrune";
inline constexpr std::string_view kTunnelType = "Kestrune";
// The same on every run, so Windows sees the same adapter each time:
// {6B8D3A52-0F8E-4C59-9F3E-B0D1A7E2C4F1}.
inline constexpr Guid kGuid = {
    0x6B8D3A52, 0x0F8E, 0x4C59, {0x9F, 0x3E, 0xB0, 0xD1, 0xA7, 0xE2, 0xC4, 0xF1}};
inline constexpr std::string_view kWintunDll = "wintun.dll";
// The processor architecture of wintun.dll that this build loads.
#if defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kWintunArchitecture = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kWintunArchitecture = "x86";
#else
inline constexpr std::string_view kWintunArchitecture = "amd64";
#endif
// A unique-local address that gives the adapter an IPv6 side: fd77:b0d::2/64.
inline constexpr IpPrefix kIPv6Address = {
    {win32::kAfInet6, {0xfd, 0x77, 0x0b, 0x0d, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}, 64};
// IPv6 refuses a smaller MTU; IPv6 packets are dropped in the tunnel anyway.
inline constexpr int kMinIPv6MTU = 1280;
}  // namespace adapter_consts

// Searched case-insensitively in an adapter's name and description joined by
// one space. "tap-" and "tap " keep plain "tap" from matching.
namespace adapter_patterns {
inline constexpr std::string_view kVirtual =
    "hyper-v|vmware|virtualbox|vbox|wsl|docker|loopback|npcap|vethernet|host-only";
inline constexpr std::string_view kVPN =
    "vpn|tap-|tap |wireguard|wintun|openvpn|tunnel|zerotier|tailscale|anyconnect|fortinet|"
    "forticlient|pangp|nordlynx|proton|kestrune";
inline constexpr std::string_view kUSB =
    "remote ndis|rndis|android|apple mobile device|iphone|ipad|usb tether|mobile usb|"
    "samsung mobile|huawei mobile|modem";
inline constexpr std::string_view kCellular =
    "wireless wan|mobile broadband|cellular|wwan|\\blte\\b|\\b5g\\b";
inline constexpr std::string_view kWifi = "802\\.11|wireless|wi-?fi|wlan";
// How a Hyper-V switch's host adapter is named, in lower case: "vEthernet (External)".
inline constexpr std::string_view kSwitchHost = "vethernet (";
}  // namespace adapter_patterns

// "usb", "cellular", "bluetooth", "wifi" or "ethernet"; the first rule that applies wins.
std::string kindOf(std::string_view name, std::string_view description, std::uint32_t ifType);

// The networks among the adapters, in their order: up, not loopback, not the
// adapter tunLUID (0: none), not virtual or VPN, with a usable IPv4 address
// and an IPv4 gateway. A Hyper-V external switch's host adapter ("vEthernet
// (...)") counts as the PC's own link when a physical adapter with its MAC
// address is listed without an IPv4 address of its own: that adapter is
// bound to the switch, which carries its traffic.
std::vector<Network> usableNetworks(std::span<const AdapterRow> adapters, std::uint64_t tunLUID);

// The routes that draw all traffic into the adapter, in the order they are
// added: two halves of each family, more specific than any default route.
struct TunnelRoute {
  IpPrefix prefix;
  bool required = true;  // a failed IPv6 half is logged, not returned
};
std::span<const TunnelRoute> tunnelRoutes();

// The adapter's MTU: below 1 the default, else it must be one IPv4 allows.
// The adapter and the interface setting always get the same value.
[[nodiscard]] Result<int> tunMTU(int mtu);

// A welcome's Address, MTU and DNS as the adapter gets them.
struct TunnelPlan {
  net::Prefix4 address;
  int mtu = 0;
  std::vector<net::IPv4> dns;  // the IPv4 servers in order; others and unparsable ones skipped
};
[[nodiscard]] Result<TunnelPlan> planTunnel(const core::WelcomePayload& welcome);

// Why wintun.dll did not load, as the loader found it: the code of the
// failed load and where the file lies, if anywhere.
struct WintunLoadFailure {
  std::uint32_t code = 0;
  std::string appDir;     // the program's folder
  std::string systemDir;  // the system folder
  bool inAppDir = false;
  bool inSystemDir = false;
  std::string systemText;  // the system's words, inserts filled
};
// What a user can act on: which file is missing from which folders, or which
// file is of the wrong architecture and which one is needed.
std::string wintunLoadText(const WintunLoadFailure& f);

namespace admin_texts {
inline constexpr std::string_view kAdapterNeedsAdmin =
    "creating the adapter needs administrator rights: run kestrune from a console opened with "
    "\"Run as administrator\", or use the installed Kestrune service";
}  // namespace admin_texts

// The platform over sys, which it owns.
std::unique_ptr<Platform> NewWinSys(std::unique_ptr<Win32> sys);

}  // namespace kestrune::os::windows
