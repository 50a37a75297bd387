// host.cc: the masquerade of the server's tunnel network: the nftables
// ruleset of its own table, applied and removed through nft (os/server_host.h).
#include "server/host.h"

#include "os/server_host.h"

namespace kestrune::server::host {

std::string TableName(std::string_view tun) {
  std::string t(kTablePrefix);
  for (char c : tun) t += (c == '.' || c == '-') ? '_' : c;
  return t;
}

namespace {

// An interface name as an nftables string literal.
std::string quoted(std::string_view name) {
  std::string q(1, '"');
  q += name;
  q += '"';
  return q;
}

}  // namespace

std::string MasqueradeRuleset(std::string_view tun, std::string_view outside,
                              const TunnelNet& net) {
  const std::string table = "ip " + TableName(tun);
  const std::string in = quoted(tun);
  const std::string out = quoted(outside);
  // The table is made, emptied and filled in one transaction, so a restart
  // replaces a table an earlier run left behind.
  return "add table " + table + "\n" + "delete table " + table + "\n" + "table " + table +
         " {\n"
         "  chain forward {\n"
         "    type filter hook forward priority filter; policy accept;\n"
         "    iifname " +
         in + " oifname " + out +
         " accept\n"
         "    iifname " +
         out + " oifname " + in +
         " ct state established,related accept\n"
         "    iifname " +
         out + " oifname " + in +
         " drop\n"
         "  }\n"
         "  chain postrouting {\n"
         "    type nat hook postrouting priority srcnat; policy accept;\n"
         "    ip saddr " +
         net.String() + " oifname " + out +
         " masquerade\n"
         "  }\n"
         "}\n";
}

Result<> ApplyMasquerade(std::string_view tun, std::string_view outside, const TunnelNet& net) {
  if (auto r = os::CheckInterfaceName(tun); !r) return r;
  if (auto r = os::CheckInterfaceName(outside); !r) return r;
  return os::RunNft(MasqueradeRuleset(tun, outside, net));
}

void RemoveMasquerade(std::string_view tun) {
  if (!os::CheckInterfaceName(tun)) return;
  (void)os::RunNft("delete table ip " + TableName(tun) + "\n");
}

}  // namespace kestrune::server::host
