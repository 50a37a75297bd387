// caller.h: who is at the other end of a loopback TCP connection: the process
// that owns it (the system's TCP table) and what its token may do. The
// decision sits above a thin seam, so it is tested on any system; caller.cc
// holds the real seam on Windows.
#pragma once

#include <cstdint>
#include <functional>

#include "core/result.h"
#include "net/addr.h"

namespace kestrune::os::windows {

// What the owner's token says.
struct TokenFacts {
  bool elevated = false;        // TokenElevation
  bool administrators = false;  // the Administrators group is enabled in it
};

class CallerLookup {
 public:
  virtual ~CallerLookup() = default;
  // The process id that owns the connection from peer to local (as seen from
  // our side), from the TCP table with owner ids.
  [[nodiscard]] virtual Result<std::uint32_t> OwnerOf(const net::Endpoint& peer,
                                                      const net::Endpoint& local) = 0;
  [[nodiscard]] virtual Result<TokenFacts> TokenOf(std::uint32_t pid) = 0;
};

// Whether the caller at peer is a process with an elevated administrator
// token; an error when it cannot be told (then the caller counts as not).
[[nodiscard]] Result<bool> CallerIsElevatedAdmin(CallerLookup& lookup, const net::Endpoint& peer,
                                                 const net::Endpoint& local);

// CallerIsElevatedAdmin over the system's lookup; empty where there is none
// (not Windows).
using CallerCheck =
    std::function<Result<bool>(const net::Endpoint& peer, const net::Endpoint& local)>;
CallerCheck SystemAdminCallerCheck();

}  // namespace kestrune::os::windows
