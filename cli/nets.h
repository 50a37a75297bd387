// nets.h: the `nets` command: one line per usable network, as the platform
// lists them.
#pragma once

#include <cstdio>
#include <span>
#include <string>

#include "cli/cli.h"
#include "core/result.h"
#include "os/platform.h"

namespace kestrune::cli {

// Lists sys's networks on out: "%-10s %-28s %-16s gw %-16s %s" (kind, name,
// address, gateway, description) per network, or the line "no network with an
// internet gateway found". The listing's error is returned as is.
[[nodiscard]] Result<> runNets(os::Platform& sys, std::FILE* out);

// Flags (none is read), a fresh platform, and its listing on standard output.
[[nodiscard]] Result<> cmdNets(Invocation& inv, std::span<const std::string> args);

}  // namespace kestrune::cli
