// nets.h: the `nets` command: one line per usable network, as the platform
// lists them. Flag parsing and dispatch belong to the command line.
#pragma once

#include <cstdio>

#include "client/platform.h"
#include "core/result.h"

namespace kestrune::client {

// Lists sys's networks on out: "%-10s %-28s %-16s gw %-16s %s" (kind, name,
// address, gateway, description) per network, or the line "no network with an
// internet gateway found". The listing's error is returned as is.
[[nodiscard]] Result<> runNets(Platform& sys, std::FILE* out);

}  // namespace kestrune::client
