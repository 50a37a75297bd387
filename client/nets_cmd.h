// nets_cmd.h: the `nets` command as the command line runs it: flags (none is
// read), a fresh platform, and its listing on standard output.
#pragma once

#include <span>
#include <string>

#include "client/cli.h"
#include "core/result.h"

namespace kestrune::client {

[[nodiscard]] Result<> cmdNets(Invocation& inv, std::span<const std::string> args);

}  // namespace kestrune::client
