// addr.cc: IPv4 addresses, endpoints and prefixes in their text forms.
#include "net/addr.h"

#include <charconv>

namespace kestrune::net {

namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A decimal number of 1 to maxDigits digits, without sign or leading zero.
bool parseDecimal(std::string_view s, std::size_t maxDigits, unsigned& out) {
  if (s.empty() || s.size() > maxDigits) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string IPv4::String() const {
  if (!valid_) return "";
  const auto b = Bytes();
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

Result<IPv4> ParseIPv4(std::string_view text) {
  const auto bad = [&] { return Fail("cannot parse " + Quote(text) + " as an IPv4 address"); };
  std::string_view s = text;
  if (startsWithFold(s, "::ffff:")) s.remove_prefix(7);
  std::uint32_t v = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = s.find('.');
    const std::string_view field = part < 3 ? s.substr(0, dot) : s;
    if (part < 3 && dot == std::string_view::npos) return bad();
    unsigned n = 0;
    if (!parseDecimal(field, 3, n) || n > 255) return bad();
    v = (v << 8) | n;
    if (part < 3) s.remove_prefix(dot + 1);
  }
  return IPv4::FromUint(v);
}

std::string Endpoint::String() const {
  if (!IsValid()) return "";
  return addr.String() + ":" + std::to_string(port);
}

Result<Endpoint> ParseEndpoint(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return Fail("cannot parse " + Quote(text) + " as address:port: no port");
  auto addr = ParseIPv4(text.substr(0, colon));
  if (!addr) return std::unexpected(addr.error());
  unsigned port = 0;
  if (!parseDecimal(text.substr(colon + 1), 5, port) || port == 0 || port > 65535)
    return Fail("cannot parse " + Quote(text) + " as address:port: bad port");
  return Endpoint{*addr, static_cast<std::uint16_t>(port)};
}

std::string Prefix4::String() const { return addr.String() + "/" + std::to_string(bits); }

Result<Prefix4> ParsePrefix4(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos)
    return Fail("cannot parse " + Quote(text) + " as address/length: no prefix length");
  auto addr = ParseIPv4(text.substr(0, slash));
  if (!addr) return std::unexpected(addr.error());
  unsigned bits = 0;
  if (!parseDecimal(text.substr(slash + 1), 2, bits))
    return Fail("cannot parse " + Quote(text) + " as address/length: bad prefix length");
  if (bits > 32)
    return Fail("cannot parse " + Quote(text) + " as address/length: prefix length over 32");
  return Prefix4{*addr, static_cast<int>(bits)};
}

}  // namespace kestrune::net
