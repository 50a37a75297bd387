// win32_seam.h: the Windows calls of the platform behind one thin interface,
// in portable records, so that every decision above it (which rows, in which
// order, which errors count as success) is made and tested on any system.
// win32_real.cc implements it with IP Helper, Winsock and wintun.dll.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "net/addr.h"
#include "net/io.h"
#include "os/windows/sys_error.h"

namespace kestrune::os::windows {

// Numbers of the Windows API that the portable decisions use, as the system defines them.
namespace win32 {
inline constexpr std::uint16_t kAfUnspec = 0;
inline constexpr std::uint16_t kAfInet = 2;
inline constexpr std::uint16_t kAfInet6 = 23;

inline constexpr std::uint32_t kIfOperStatusUp = 1;
inline constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr std::uint32_t kIfTypeIeee80211 = 71;
inline constexpr std::uint32_t kIfTypeWwanPP = 243;
inline constexpr std::uint32_t kIfTypeWwanPP2 = 244;
inline constexpr std::uint32_t kGaaFlagIncludeGateways = 0x80;

inline constexpr int kIpProtoIp = 0;  // socket option level IPPROTO_IP
inline constexpr int kIpUnicastIf = 31;
inline constexpr int kIpDontFragment = 14;

inline constexpr std::uint32_t kRouterDiscoveryDisabled = 0;
inline constexpr std::uint64_t kDnsSettingNameServer = 0x0002;
inline constexpr std::uint64_t kDnsSettingSearchList = 0x0004;

inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorHandleEof = 38;
inline constexpr std::uint32_t kErrorBufferOverflow = 111;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorModNotFound = 126;
inline constexpr std::uint32_t kErrorBadExeFormat = 193;
inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kErrorNotFound = 1168;
inline constexpr std::uint32_t kErrorObjectAlreadyExists = 5010;
}  // namespace win32

// An IPv4 or IPv6 address as the IP Helper rows carry it.
struct IpAddress {
  std::uint16_t family = win32::kAfInet;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address in the first four

  static IpAddress V4(net::IPv4 a);
  static IpAddress V6(const std::array<std::uint8_t, 16>& b);
  bool IsV6() const { return family == win32::kAfInet6; }
  std::string String() const;  // "10.0.0.1", "fd77:b0d::2"
  bool operator==(const IpAddress&) const = default;
};

struct IpPrefix {
  IpAddress addr;
  int bits = 0;

  std::string String() const;  // "0.0.0.0/1", "8000::/1"
  bool operator==(const IpPrefix&) const = default;
};

// A GUID in its binary layout.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  bool operator==(const Guid&) const = default;
};

// Lower case, without braces: 8-4-4-4-12 hexadecimal digits.
std::string GuidString(const Guid& g);

// A socket address as an adapter list carries it: the family, the length the
// system gave, and the first bytes of the structure (sockaddr_in or sockaddr_in6).
struct SocketAddress {
  std::uint16_t family = 0;
  int length = 0;
  std::array<std::uint8_t, 28> bytes{};
};

// The IPv4 address in a, when a holds one: AF_INET of at least 16 bytes, or
// AF_INET6 of at least 28 bytes holding an IPv4-mapped address.
std::optional<net::IPv4> IPv4Of(const SocketAddress& a);

// One entry of GetAdaptersAddresses, with the fields the platform reads.
struct AdapterRow {
  std::uint32_t operStatus = 0;
  std::uint32_t ifType = 0;
  std::uint64_t luid = 0;
  std::string friendlyName;  // UTF-8; empty when absent
  std::string description;   // UTF-8; empty when absent
  std::vector<SocketAddress> unicast;
  std::vector<SocketAddress> gateways;
  Guid networkGuid;
  std::uint32_t ifIndex = 0;
  std::uint64_t receiveLinkSpeed = 0;
  std::vector<std::uint8_t> physicalAddress;  // the MAC address; empty when it has none
};

// A unicast address on an interface. Created in the preferred state, never expiring.
struct UnicastRow {
  std::uint64_t luid = 0;
  IpPrefix address;  // bits is the on-link prefix length
  bool operator==(const UnicastRow&) const = default;
};

struct RouteRow {
  std::uint64_t luid = 0;
  IpPrefix destination;
  IpAddress nextHop;  // unspecified: on-link
  std::uint32_t metric = 0;
  std::vector<std::uint8_t> system;  // the whole row as the system returned it, when it did
};

// The fields of an interface row that the platform sets; the rest of the row
// travels in system and is written back unchanged.
struct InterfaceRow {
  std::uint16_t family = win32::kAfInet;
  std::uint64_t luid = 0;
  bool useAutomaticMetric = true;
  std::uint32_t metric = 0;
  std::uint32_t nlMtu = 0;
  std::uint32_t routerDiscovery = 0;
  std::uint32_t dadTransmits = 0;
  std::vector<std::uint8_t> system;
};

struct DnsSettings {
  std::uint64_t flags = 0;  // win32::kDnsSetting*
  std::string nameServer;   // comma-separated
  std::string searchList;
};

using UdpHandle = std::uintptr_t;
using AdapterHandle = void*;

// One started packet session of the adapter (its rings in the driver).
class PacketSession {
 public:
  virtual ~PacketSession() = default;
  // Copies the next packet into room, releases it and returns its length. The
  // code tells what else happened: kErrorNoMoreItems (nothing waiting),
  // kErrorHandleEof (the adapter is going away), kErrorInsufficientBuffer (the
  // packet did not fit and was dropped).
  [[nodiscard]] virtual SysResult<std::size_t> ReceivePacket(std::span<std::uint8_t> room) = 0;
  // Blocks until the driver signals packets; false once Interrupt was called.
  virtual bool WaitForPackets() = 0;
  // Ends every wait, now and later. Safe from any thread.
  virtual void Interrupt() = 0;
  // Copies packet into the send ring. kErrorBufferOverflow: the ring is full;
  // kErrorHandleEof: the adapter is going away.
  [[nodiscard]] virtual SysResult<> SendPacket(std::span<const std::uint8_t> packet) = 0;
  // Ends the session; no other call may be running or follow.
  virtual void End() = 0;
};

// The Windows calls, one method each, named after the call.
class Win32 {
 public:
  virtual ~Win32() = default;

  // IP Helper.
  [[nodiscard]] virtual SysResult<std::vector<AdapterRow>> GetAdaptersAddresses(
      std::uint16_t family, std::uint32_t flags) = 0;
  [[nodiscard]] virtual SysResult<std::vector<UnicastRow>> GetUnicastIpAddressTable(
      std::uint16_t family) = 0;
  [[nodiscard]] virtual SysResult<> DeleteUnicastIpAddressEntry(const UnicastRow& row) = 0;
  [[nodiscard]] virtual SysResult<> CreateUnicastIpAddressEntry(const UnicastRow& row) = 0;
  [[nodiscard]] virtual SysResult<> CreateIpForwardEntry2(const RouteRow& row) = 0;
  // Looks up the route with row's interface, destination and next hop.
  [[nodiscard]] virtual SysResult<RouteRow> GetIpForwardEntry2(const RouteRow& row) = 0;
  [[nodiscard]] virtual SysResult<> DeleteIpForwardEntry2(const RouteRow& row) = 0;
  // On the interface whose GUID ConvertInterfaceLuidToGuid gives for luid.
  [[nodiscard]] virtual SysResult<> SetInterfaceDnsSettings(std::uint64_t luid,
                                                            const DnsSettings& settings) = 0;
  // The interface GUID that names the interface's registry key.
  [[nodiscard]] virtual SysResult<Guid> ConvertInterfaceLuidToGuid(std::uint64_t luid) = 0;
  // The interface's static IPv4 name servers where Windows kept them before
  // SetInterfaceDnsSettings existed: the value NameServer (comma-separated;
  // "" for none) in the interface's key, Interfaces\{guid} under
  // HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters. The key must
  // exist: it is never created.
  [[nodiscard]] virtual SysResult<> SetInterfaceNameServerValue(const Guid& guid,
                                                                std::string_view nameServer) = 0;
  [[nodiscard]] virtual SysResult<InterfaceRow> GetIpInterfaceEntry(std::uint64_t luid,
                                                                    std::uint16_t family) = 0;
  [[nodiscard]] virtual SysResult<> SetIpInterfaceEntry(const InterfaceRow& row) = 0;

  // Winsock.
  [[nodiscard]] virtual SysResult<UdpHandle> OpenUdpSocket() = 0;  // IPv4, unbound
  [[nodiscard]] virtual SysResult<> SetSocketOption(UdpHandle s, int level, int name,
                                                    std::span<const std::uint8_t> value) = 0;
  // Binds s and returns the port it got.
  [[nodiscard]] virtual SysResult<std::uint16_t> BindSocket(UdpHandle s, net::IPv4 ip,
                                                            std::uint16_t port) = 0;
  virtual void CloseSocket(UdpHandle s) = 0;
  // The socket object that owns s from now on, also on failure.
  [[nodiscard]] virtual Result<std::unique_ptr<net::UdpSocket>> AdoptSocket(
      UdpHandle s, net::Endpoint local) = 0;

  // Whether this process's token is elevated (TokenElevation): what changing
  // adapters, routes and the program's private folder needs.
  [[nodiscard]] virtual SysResult<bool> TokenIsElevated() = 0;

  // wintun.dll, loaded on first success; a failure is tried again on the next
  // call. Its error text says what was missing.
  [[nodiscard]] virtual Result<> LoadWintun() = 0;
  [[nodiscard]] virtual SysResult<AdapterHandle> WintunCreateAdapter(std::string_view name,
                                                                     std::string_view tunnelType,
                                                                     const Guid& requested) = 0;
  virtual std::uint64_t WintunGetAdapterLUID(AdapterHandle adapter) = 0;
  [[nodiscard]] virtual SysResult<std::unique_ptr<PacketSession>> WintunStartSession(
      AdapterHandle adapter, std::uint32_t ringCapacity) = 0;
  virtual void WintunCloseAdapter(AdapterHandle adapter) = 0;
};

// The seam on the running Windows (win32_real.cc; Windows builds only).
std::unique_ptr<Win32> NewSystemWin32();

}  // namespace kestrune::os::windows
