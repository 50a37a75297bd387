// caller.cc: the decision on a loopback caller: only a connection from this
// machine, owned by a process whose token is elevated and holds the
// Administrators group, counts as an administrator.
#include "os/windows/caller.h"

namespace kestrune::os::windows {

Result<bool> CallerIsElevatedAdmin(CallerLookup& lookup, const net::Endpoint& peer,
                                   const net::Endpoint& local) {
  if (!peer.addr.IsLoopback()) return false;
  auto pid = lookup.OwnerOf(peer, local);
  if (!pid) return std::unexpected(pid.error());
  auto token = lookup.TokenOf(*pid);
  if (!token) return std::unexpected(token.error());
  return token->elevated && token->administrators;
}

}  // namespace kestrune::os::windows
