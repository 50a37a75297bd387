// nets.cc: the `nets` command body.
#include "client/nets.h"

namespace kestrune::client {

Result<> runNets(Platform& sys, std::FILE* out) {
  auto nets = sys.Networks();
  if (!nets) return std::unexpected(nets.error());
  if (nets->empty()) {
    std::fputs("no network with an internet gateway found\n", out);
    return {};
  }
  for (const Network& n : *nets) {
    std::fprintf(out, "%-10s %-28s %-16s gw %-16s %s\n", n.Kind.c_str(), n.Name.c_str(),
                 n.IP.String().c_str(), n.Gateway.String().c_str(), n.Desc.c_str());
  }
  return {};
}

}  // namespace kestrune::client
