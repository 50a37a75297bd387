// addrinfo.h: the walk through a getaddrinfo answer, the same on Linux and
// Windows (both have the BSD socket calls). For os/ only.
#pragma once

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/addr.h"

namespace kestrune::os::addrinfo_walk {

inline net::IPv4 fromSockaddr(const sockaddr_in* sin) {
  return net::IPv4::FromUint(ntohl(sin->sin_addr.s_addr));
}

// One getaddrinfo of host's datagram addresses of family (AF_INET or
// AF_UNSPEC); 0, or the resolver's error code.
inline int query(const std::string& host, int family, addrinfo** list) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  return getaddrinfo(host.c_str(), nullptr, &hints, list);
}

// The IPv4 addresses of an answer, in its order, without repeats.
inline std::vector<net::IPv4> ipv4Addresses(const addrinfo* list) {
  std::vector<net::IPv4> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    const net::IPv4 ip = fromSockaddr(reinterpret_cast<const sockaddr_in*>(a->ai_addr));
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

// Every address of an answer, in its order: an IPv4 one (an IPv4-mapped IPv6
// one included: ten zero bytes, two 0xff bytes, then the IPv4 address), or
// nullopt for an address of another family.
inline std::vector<std::optional<net::IPv4>> allAddresses(const addrinfo* list) {
  std::vector<std::optional<net::IPv4>> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_addr == nullptr) continue;
    if (a->ai_family == AF_INET) {
      out.push_back(fromSockaddr(reinterpret_cast<const sockaddr_in*>(a->ai_addr)));
    } else if (a->ai_family == AF_INET6) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(
          &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
      const bool mapped = std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; }) &&
                          b[10] == 0xff && b[11] == 0xff;
      out.push_back(mapped ? std::optional<net::IPv4>(net::IPv4(b[12], b[13], b[14], b[15]))
                           : std::nullopt);
    }
  }
  return out;
}

}  // namespace kestrune::os::addrinfo_walk
