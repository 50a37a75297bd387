// import.h: the `import` command: a device link saved as the device
// configuration file, readable only by its owner.
#pragma once

#include <span>
#include <string>

#include "cli/cli.h"
#include "core/result.h"

namespace kestrune::cli {

// Reads the link (the first argument) before the flags, so a link that is no
// link fails before anything else; then saves it at the config flag's path.
[[nodiscard]] Result<> cmdImport(Invocation& inv, std::span<const std::string> args);

}  // namespace kestrune::cli
