// host.h: this machine: its host name, name lookups through the system
// resolver, its own IPv4 addresses and its local time. Portable: no system
// headers here.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "net/addr.h"

namespace kestrune::os {

// Empty when the system gives none.
std::string HostName();

// One blocking lookup of host's IPv4 addresses, in the resolver's order and
// without repeats; fails with the resolver's text. The system resolver cannot
// be interrupted: callers that need a time limit run it on a thread.
[[nodiscard]] Result<std::vector<net::IPv4>> LookupIPv4(const std::string& host);

// One blocking lookup of every address family, in the answer's order: an
// IPv4 address (an IPv4-mapped IPv6 one included), or nullopt for an address
// of another family.
[[nodiscard]] Result<std::vector<std::optional<net::IPv4>>> LookupAll(const std::string& host);

// This machine's IPv4 addresses; empty when they cannot be listed.
std::vector<net::IPv4> InterfaceAddrs();

// t as local date and time (for log stamps: core/log.h SetLogLocalTime).
std::tm LocalTime(std::time_t t);

}  // namespace kestrune::os
