// host.h: what the server sets up on its host beyond the sockets and the TUN
// (os/server_host.h): the nftables masquerade out through the outside
// interface, as a ruleset of its own table.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "server/store.h"

namespace kestrune::server::host {

inline constexpr std::string_view kDefaultTunName = "kestrune0";
// The nftables table of one server is this followed by its TUN's name.
inline constexpr std::string_view kTablePrefix = "kestrune_";

// The nftables script that (re)creates this server's table: tunnel traffic
// may leave through outside and is masqueraded there; from outside only
// answers come back in. Both names must have passed os::CheckInterfaceName.
std::string MasqueradeRuleset(std::string_view tun, std::string_view outside, const TunnelNet& net);
std::string TableName(std::string_view tun);

[[nodiscard]] Result<> ApplyMasquerade(std::string_view tun, std::string_view outside,
                                       const TunnelNet& net);
// Deletes the table; failures are not reported.
void RemoveMasquerade(std::string_view tun);

}  // namespace kestrune::server::host
