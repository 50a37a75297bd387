// host.cc: this machine on Linux: gethostname, getaddrinfo (os/addrinfo.h),
// getifaddrs and localtime_r.
#include "os/host.h"

#include <ifaddrs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "os/addrinfo.h"

namespace kestrune::os {

using addrinfo_walk::fromSockaddr;
using net::IPv4;

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Result<std::vector<IPv4>> LookupIPv4(const std::string& host) {
  addrinfo* list = nullptr;
  if (const int rc = addrinfo_walk::query(host, AF_INET, &list); rc != 0)
    return Fail(gai_strerror(rc));
  auto out = addrinfo_walk::ipv4Addresses(list);
  freeaddrinfo(list);
  return out;
}

Result<std::vector<std::optional<IPv4>>> LookupAll(const std::string& host) {
  addrinfo* list = nullptr;
  if (const int rc = addrinfo_walk::query(host, AF_UNSPEC, &list); rc != 0)
    return Fail(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  auto out = addrinfo_walk::allAddresses(list);
  freeaddrinfo(list);
  return out;
}

std::vector<IPv4> InterfaceAddrs() {
  std::vector<IPv4> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET)
      out.push_back(fromSockaddr(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)));
  }
  freeifaddrs(list);
  return out;
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace kestrune::os
