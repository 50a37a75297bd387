// probe.h: the `probe` command: flags, device configuration, platform, and
// the probe (client/probe.h) writing to standard output.
#pragma once

#include <span>
#include <string>

#include "cli/cli.h"
#include "core/result.h"

namespace kestrune::cli {

[[nodiscard]] Result<> cmdProbe(Invocation& inv, std::span<const std::string> args);

}  // namespace kestrune::cli
