// serve.h: the `serve` command: the manager and its control API in the
// foreground until an interrupt or a termination request.
#pragma once

#include <span>
#include <string>

#include "cli/cli.h"
#include "client/manager.h"
#include "core/result.h"

namespace kestrune::cli {

// Parses the flags from all of args (the shared ones and paced), builds the
// platform and the manager on the config flag's path, records a paced switch
// given here in the settings, and serves on the api flag's address until the
// run context ends. The link, mode and for flags have no effect here.
[[nodiscard]] Result<> cmdServe(Invocation& inv, std::span<const std::string> args);

// Records the paced switch in the manager's settings when args give it;
// without it the saved switch stays.
void recordPaced(client::Manager& mgr, std::span<const std::string> args);

}  // namespace kestrune::cli
