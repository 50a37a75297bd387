// service.h: the `service` command: installs, removes, starts and stops the
// Windows service "Kestrune", and `service run`, which the service control
// manager executes. Where there is no Windows service manager every action
// answers that services are not available.
#pragma once

#include <span>
#include <string>

#include "cli/cli.h"
#include "core/result.h"

namespace kestrune::cli {

// args[0] is the action; the flags (config, api) follow it. With no argument
// at all the flags are not parsed and the usage text is the error.
[[nodiscard]] Result<> cmdService(Invocation& inv, std::span<const std::string> args);

}  // namespace kestrune::cli
