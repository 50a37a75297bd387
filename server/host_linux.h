// host_linux.h: what the server sets up on its Linux host: the UDP sockets of
// its ports, its TUN with the gateway address, IPv4 forwarding, and the
// nftables masquerade out through the outside interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/platform.h"
#include "core/result.h"
#include "server/store.h"

namespace kestrune::server::host {

inline constexpr std::string_view kDefaultTunName = "kestrune0";
// The nftables table of one server is this followed by its TUN's name.
inline constexpr std::string_view kTablePrefix = "kestrune_";
// Where nft is looked for; it is started directly, never through a shell.
inline constexpr std::string_view kNftPaths[] = {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"};

// An interface name as the command line may give it: 1 to 15 characters of
// A-Z, a-z, 0-9, "_", "." and "-", not "." or "..", so that it can stand in
// an nftables rule and a /proc path as it is.
[[nodiscard]] Result<> CheckInterfaceName(std::string_view name);

// A UDP socket bound to addr:port (port 0: one the system picks) with 4 MiB buffers.
[[nodiscard]] Result<std::unique_ptr<client::UdpSocket>> Listen(client::IPv4 addr,
                                                                std::uint16_t port);

// Creates the TUN (IPv4 only), gives it the gateway address with the
// network's prefix length and the MTU, and brings it up. Closing the device
// removes the interface.
[[nodiscard]] Result<std::unique_ptr<client::TunDevice>> CreateTun(std::string_view name,
                                                                   const TunnelNet& net, int mtu);

// The nftables script that (re)creates this server's table: tunnel traffic
// may leave through outside and is masqueraded there; from outside only
// answers come back in. Both names must have passed CheckInterfaceName.
std::string MasqueradeRuleset(std::string_view tun, std::string_view outside, const TunnelNet& net);
std::string TableName(std::string_view tun);

[[nodiscard]] Result<> ApplyMasquerade(std::string_view tun, std::string_view outside,
                                       const TunnelNet& net);
// Deletes the table; failures are not reported.
void RemoveMasquerade(std::string_view tun);

// net.ipv4.ip_forward.
[[nodiscard]] Result<bool> Forwarding();
[[nodiscard]] Result<> SetForwarding(bool on);

}  // namespace kestrune::server::host
