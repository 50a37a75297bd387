// nets_cmd.cc: the `nets` command: a fresh platform lists its networks.
#include "client/nets_cmd.h"

#include <cstdio>
#include <memory>

#include "client/nets.h"
#include "client/platform.h"

namespace kestrune::client {

Result<> cmdNets(Invocation& inv, std::span<const std::string> args) {
  inv.ParseFlags(args);
  const std::unique_ptr<Platform> sys = newPlatform(inv.flags.fullRoute, inv.flags.iface.values);
  return runNets(*sys, stdout);
}

}  // namespace kestrune::client
