// host.cc: this machine on Windows: the DNS host name, getaddrinfo through
// Winsock (started once; os/addrinfo.h), the IP Helper's adapter addresses and
// localtime_s.
// winsock2.h must come before windows.h and the IP helper.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include "os/host.h"

#include "os/addrinfo.h"

namespace kestrune::os {

using addrinfo_walk::fromSockaddr;
using net::IPv4;

namespace {

void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

std::string lookupErrorText(int rc) {
  std::string text = gai_strerrorA(rc);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

}  // namespace

std::string HostName() {
  char buf[256];
  DWORD n = sizeof buf;
  if (GetComputerNameExA(ComputerNameDnsHostname, buf, &n) == 0) return "";
  return std::string(buf, n);
}

Result<std::vector<IPv4>> LookupIPv4(const std::string& host) {
  startWinsock();
  addrinfo* list = nullptr;
  if (const int rc = addrinfo_walk::query(host, AF_INET, &list); rc != 0)
    return Fail("getaddrinfo: error " + std::to_string(rc));
  auto out = addrinfo_walk::ipv4Addresses(list);
  freeaddrinfo(list);
  return out;
}

Result<std::vector<std::optional<IPv4>>> LookupAll(const std::string& host) {
  startWinsock();
  addrinfo* list = nullptr;
  if (const int rc = addrinfo_walk::query(host, AF_UNSPEC, &list); rc != 0)
    return Fail(lookupErrorText(rc));
  auto out = addrinfo_walk::allAddresses(list);
  freeaddrinfo(list);
  return out;
}

std::vector<IPv4> InterfaceAddrs() {
  std::vector<IPv4> out;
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
  return out;
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

}  // namespace kestrune::os
