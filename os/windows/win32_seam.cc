// win32_seam.cc: the portable helpers of the Win32 seam's records: error
// texts, address and GUID text forms, and reading an IPv4 address out of a
// socket address as an adapter list gives it.
#include "os/windows/win32_seam.h"

#include <algorithm>
#include <cstdio>

namespace kestrune::os::windows {

namespace {

std::string hex(unsigned v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, v);
  return buf;
}

// RFC 5952: lower case, no leading zeros, the longest run of two or more zero
// groups (the first of equal runs) written as "::".
std::string ipv6String(const std::array<std::uint8_t, 16>& b) {
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += hex(g[i], 1);
  }
  return out;
}

}  // namespace

IpAddress IpAddress::V4(net::IPv4 a) {
  IpAddress out;
  const auto b = a.Bytes();
  std::copy(b.begin(), b.end(), out.bytes.begin());
  return out;
}

IpAddress IpAddress::V6(const std::array<std::uint8_t, 16>& b) {
  IpAddress out;
  out.family = win32::kAfInet6;
  out.bytes = b;
  return out;
}

std::string IpAddress::String() const {
  if (IsV6()) return ipv6String(bytes);
  return net::IPv4(bytes[0], bytes[1], bytes[2], bytes[3]).String();
}

std::string IpPrefix::String() const { return addr.String() + "/" + std::to_string(bits); }

std::string GuidString(const Guid& g) {
  std::string s = hex(g.data1, 8) + "-" + hex(g.data2, 4) + "-" + hex(g.data3, 4) + "-";
  for (std::size_t i = 0; i < g.data4.size(); ++i) {
    if (i == 2) s += '-';
    s += hex(g.data4[i], 2);
  }
  return s;
}

std::string FillInserts(std::string_view text, std::span<const std::string> inserts) {
  std::string out;
  bool removed = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    unsigned n = 0;
    while (j < text.size() && j < i + 3 && text[j] >= '0' && text[j] <= '9')
      n = n * 10 + static_cast<unsigned>(text[j++] - '0');
    if (j == i + 1 || n == 0) {  // not an insert: kept as it stands
      out += text[i];
      continue;
    }
    if (j < text.size() && text[j] == '!') {  // "%1!s!": the format goes with it
      const std::size_t close = text.find('!', j + 1);
      if (close != std::string_view::npos) j = close + 1;
    }
    if (n <= inserts.size()) {
      out += inserts[n - 1];
    } else {
      removed = true;
    }
    i = j - 1;
  }
  if (!removed) return out;
  std::string tidy;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const bool endsClause = k + 1 == out.size() || out[k + 1] == '.' || out[k + 1] == ',';
    if (out[k] == ' ' && (tidy.empty() || tidy.back() == ' ' || endsClause)) continue;
    tidy += out[k];
  }
  return tidy;
}

std::optional<net::IPv4> IPv4Of(const SocketAddress& a) {
  // sockaddr_in: family, port, then the address at byte 4. sockaddr_in6:
  // family, port, flow information, then the address at byte 8.
  constexpr int kInLength = 16, kIn6Length = 28;
  constexpr std::size_t kInAddr = 4, kIn6Addr = 8;
  const auto& b = a.bytes;
  if (a.family == win32::kAfInet && a.length >= kInLength)
    return net::IPv4(b[kInAddr], b[kInAddr + 1], b[kInAddr + 2], b[kInAddr + 3]);
  if (a.family != win32::kAfInet6 || a.length < kIn6Length) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i) {
    if (b[kIn6Addr + i] != 0) return std::nullopt;
  }
  if (b[kIn6Addr + 10] != 0xff || b[kIn6Addr + 11] != 0xff) return std::nullopt;
  return net::IPv4(b[kIn6Addr + 12], b[kIn6Addr + 13], b[kIn6Addr + 14], b[kIn6Addr + 15]);
}

}  // namespace kestrune::os::windows
