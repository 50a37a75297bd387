// nets.cc: the `nets` command: a fresh platform lists its networks.
#include "cli/nets.h"

#include <memory>
#include <string>

#include "os/process.h"

namespace kestrune::cli {

Result<> runNets(os::Platform& sys, std::FILE* out) {
  auto nets = sys.Networks();
  if (!nets) return std::unexpected(nets.error());
  std::string text;
  if (nets->empty()) text = "no network with an internet gateway found\n";
  for (const os::Network& n : *nets) {
    const int size =
        std::snprintf(nullptr, 0, "%-10s %-28s %-16s gw %-16s %s\n", n.Kind.c_str(), n.Name.c_str(),
                      n.IP.String().c_str(), n.Gateway.String().c_str(), n.Desc.c_str());
    std::string line(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(line.data(), line.size(), "%-10s %-28s %-16s gw %-16s %s\n", n.Kind.c_str(),
                  n.Name.c_str(), n.IP.String().c_str(), n.Gateway.String().c_str(),
                  n.Desc.c_str());
    line.pop_back();
    text += line;
  }
  // Adapter names are often localised: a console gets them through its writer.
  if (out == stdout) return os::WriteStdout(text);
  std::fputs(text.c_str(), out);
  return {};
}

Result<> cmdNets(Invocation& inv, std::span<const std::string> args) {
  inv.ParseFlags(args);
  const std::unique_ptr<os::Platform> sys =
      os::newPlatform(inv.flags.fullRoute, inv.flags.iface.values);
  return runNets(*sys, stdout);
}

}  // namespace kestrune::cli
