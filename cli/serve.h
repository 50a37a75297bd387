// serve.h: the `serve` command: the manager and its control API in the
// foreground until an interrupt or a termination request.
#pragma once

#include <span>
#include <string>

#include "cli/cli.h"
#include "core/result.h"

namespace kestrune::cli {

// Parses the flags from all of args, builds the platform and the manager on
// the config flag's path, and serves on the api flag's address until the run
// context ends. The link, mode and for flags have no effect here.
[[nodiscard]] Result<> cmdServe(Invocation& inv, std::span<const std::string> args);

}  // namespace kestrune::cli
