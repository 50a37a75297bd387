// probe.cc: the `probe` command: a fresh platform probes every network on
// every port of the server named by the link or the endpoint flag.
#include "cli/probe.h"

#include <cstdio>
#include <memory>

#include "client/probe.h"
#include "os/platform.h"

namespace kestrune::cli {

Result<> cmdProbe(Invocation& inv, std::span<const std::string> args) {
  inv.ParseFlags(args);
  auto cfg = LoadDeviceConfig(inv.flags);
  if (!cfg) return std::unexpected(cfg.error());
  const std::unique_ptr<os::Platform> sys =
      os::newPlatform(inv.flags.fullRoute, inv.flags.iface.values);
  return client::probe(*sys, inv.flags.endpoint, *cfg, stdout);
}

}  // namespace kestrune::cli
