// caller_real.cc: the caller lookup on Windows: the owner of a loopback
// connection from the IPv4 TCP table with process ids, and that process's
// token (elevation, and the Administrators group, checked on an
// identification copy as CheckTokenMembership wants it).
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <memory>
#include <vector>

#include "os/windows/caller.h"
#include "os/windows/text.h"

namespace kestrune::os::windows {

namespace {

using windows_text::systemError;

std::unexpected<Error> failed(const char* call, DWORD code) {
  return Fail(std::string(call) + ": " + systemError(code));
}

DWORD networkOrder(net::IPv4 a) { return htonl(a.Uint()); }

class SystemLookup final : public CallerLookup {
 public:
  Result<std::uint32_t> OwnerOf(const net::Endpoint& peer, const net::Endpoint& local) override {
    std::vector<unsigned char> buf;
    DWORD size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the call that sizes it and the next.
    for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
      buf.resize(size);
      rc = GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, AF_INET,
                               TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    if (rc != NO_ERROR) return failed("GetExtendedTcpTable", rc);
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& r = table->table[i];
      // The caller's row: its end is the peer, its remote end us.
      if (r.dwLocalAddr == networkOrder(peer.addr) &&
          ntohs(static_cast<u_short>(r.dwLocalPort)) == peer.port &&
          r.dwRemoteAddr == networkOrder(local.addr) &&
          ntohs(static_cast<u_short>(r.dwRemotePort)) == local.port)
        return static_cast<std::uint32_t>(r.dwOwningPid);
    }
    return Fail("no process owns the connection from " + peer.String());
  }

  Result<TokenFacts> TokenOf(std::uint32_t pid) override {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return failed("OpenProcess", GetLastError());
    HANDLE token = nullptr;
    const BOOL opened = OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE, &token);
    const DWORD openError = GetLastError();
    CloseHandle(process);
    if (opened == 0) return failed("OpenProcessToken", openError);
    TokenFacts facts;
    TOKEN_ELEVATION e{};
    DWORD size = 0;
    if (GetTokenInformation(token, TokenElevation, &e, sizeof e, &size) != 0)
      facts.elevated = e.TokenIsElevated != 0;
    HANDLE copy = nullptr;
    if (DuplicateToken(token, SecurityIdentification, &copy) != 0) {
      BYTE sid[SECURITY_MAX_SID_SIZE];
      DWORD sidSize = sizeof sid;
      BOOL member = FALSE;
      if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sidSize) != 0 &&
          CheckTokenMembership(copy, sid, &member) != 0)
        facts.administrators = member != 0;
      CloseHandle(copy);
    }
    CloseHandle(token);
    return facts;
  }
};

}  // namespace

CallerCheck SystemAdminCallerCheck() {
  auto lookup = std::make_shared<SystemLookup>();
  return [lookup](const net::Endpoint& peer, const net::Endpoint& local) {
    return CallerIsElevatedAdmin(*lookup, peer, local);
  };
}

}  // namespace kestrune::os::windows
