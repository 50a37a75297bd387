// engine_os.cc: what the engine asks of the system outside the platform
// interface: the host name sent in the hello, the server's name lookup with a
// time limit, and this machine's own addresses (no server routes to itself).
#ifdef _WIN32
// winsock2.h must come before windows.h and the IP helper.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "client/engine.h"

namespace kestrune::client {

namespace {

IPv4 fromSockaddr(const sockaddr_in* sin) { return IPv4::FromUint(ntohl(sin->sin_addr.s_addr)); }

#ifdef _WIN32
void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#endif

// One blocking lookup of host's IPv4 addresses, in the resolver's order.
Result<std::vector<IPv4>> lookupNow(const std::string& host) {
#ifdef _WIN32
  startWinsock();
#endif
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
#ifdef _WIN32
    return Fail("getaddrinfo: error " + std::to_string(rc));
#else
    return Fail(gai_strerror(rc));
#endif
  }
  std::vector<IPv4> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    const IPv4 ip = fromSockaddr(reinterpret_cast<const sockaddr_in*>(a->ai_addr));
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace

std::string systemHostName() {
#ifdef _WIN32
  char buf[256];
  DWORD n = sizeof buf;
  if (GetComputerNameExA(ComputerNameDnsHostname, buf, &n) == 0) return "";
  return std::string(buf, n);
#else
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
#endif
}

// The system resolver cannot be interrupted, so the lookup runs on a thread
// of its own that is left to finish by itself when the limit or stop comes
// first; it touches nothing but its shared state.
Result<std::vector<IPv4>> systemLookupIPv4(const std::string& host, Duration limit,
                                           std::stop_token stop) {
  struct shared {
    std::mutex mu;
    std::condition_variable_any done;
    bool finished = false;                                   // guarded by mu
    Result<std::vector<IPv4>> result = std::vector<IPv4>{};  // guarded by mu
  };
  auto st = std::make_shared<shared>();
  std::thread([st, host] {
    auto r = lookupNow(host);
    {
      std::lock_guard lock(st->mu);
      st->result = std::move(r);
      st->finished = true;
    }
    st->done.notify_all();
  }).detach();

  std::unique_lock lock(st->mu);
  if (st->done.wait_for(lock, stop, limit, [&] { return st->finished; })) return st->result;
  if (stop.stop_requested()) return Fail(std::string(engine_errors::kCanceled));
  return Fail("lookup timed out");
}

std::vector<IPv4> systemInterfaceAddrs() {
  std::vector<IPv4> out;
#ifdef _WIN32
  ULONG size = 16 * 1024;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<unsigned char> buf(size);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    const ULONG rc = GetAdaptersAddresses(
        AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, list, &size);
    if (rc == ERROR_BUFFER_OVERFLOW) continue;
    if (rc != NO_ERROR) return out;
    for (auto* a = list; a != nullptr; a = a->Next) {
      for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        const sockaddr* sa = u->Address.lpSockaddr;
        if (sa != nullptr && sa->sa_family == AF_INET)
          out.push_back(fromSockaddr(reinterpret_cast<const sockaddr_in*>(sa)));
      }
    }
    return out;
  }
#else
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET)
      out.push_back(fromSockaddr(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)));
  }
  freeifaddrs(list);
#endif
  return out;
}

}  // namespace kestrune::client
