// status.h: the `status` command: the running tunnel's status, as the local
// status API of `up` or the control API of `serve` gives it, copied to
// standard output byte for byte.
#pragma once

#include <span>
#include <string>

#include "cli/cli.h"
#include "core/result.h"

namespace kestrune::cli {

[[nodiscard]] Result<> cmdStatus(Invocation& inv, std::span<const std::string> args);

}  // namespace kestrune::cli
