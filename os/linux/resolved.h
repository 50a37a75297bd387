// resolved.h: DNS servers of the tunnel adapter through systemd-resolved
// on the system bus. libsystemd is loaded when first needed; without it, or
// without a running resolved, nothing is changed.
#pragma once

#include <span>

#include "core/result.h"
#include "net/addr.h"

namespace kestrune::os::resolved {

using net::IPv4;

// Gives the link these DNS servers (an empty list clears them). With
// defaultRoute the link answers every name ("~." routing domain); without, its
// servers serve no name unless someone adds domains. Returns false, having
// changed nothing, when systemd-resolved is not running.
[[nodiscard]] Result<bool> SetLinkDNS(int ifindex, std::span<const IPv4> servers,
                                      bool defaultRoute);

// Drops every DNS setting made for the link; failures are ignored.
void RevertLink(int ifindex);

}  // namespace kestrune::os::resolved
