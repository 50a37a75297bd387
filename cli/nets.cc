// nets.cc: the `nets` command: a fresh platform lists its networks.
#include "cli/nets.h"

#include <memory>

namespace kestrune::cli {

Result<> runNets(os::Platform& sys, std::FILE* out) {
  auto nets = sys.Networks();
  if (!nets) return std::unexpected(nets.error());
  if (nets->empty()) {
    std::fputs("no network with an internet gateway found\n", out);
    return {};
  }
  for (const os::Network& n : *nets) {
    std::fprintf(out, "%-10s %-28s %-16s gw %-16s %s\n", n.Kind.c_str(), n.Name.c_str(),
                 n.IP.String().c_str(), n.Gateway.String().c_str(), n.Desc.c_str());
  }
  return {};
}

Result<> cmdNets(Invocation& inv, std::span<const std::string> args) {
  inv.ParseFlags(args);
  const std::unique_ptr<os::Platform> sys =
      os::newPlatform(inv.flags.fullRoute, inv.flags.iface.values);
  return runNets(*sys, stdout);
}

}  // namespace kestrune::cli
