// addr.h: IPv4 addresses, UDP endpoints and address prefixes with their text
// forms. Portable: no system headers here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kestrune::net {

// An IPv4 address. The default value is the empty address, written as "".
class IPv4 {
 public:
  constexpr IPv4() = default;
  constexpr IPv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
      : v_((std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d),
        valid_(true) {}
  // From the address as a number in host order: 10.0.0.1 is 0x0a000001.
  static constexpr IPv4 FromUint(std::uint32_t v) {
    IPv4 a;
    a.v_ = v;
    a.valid_ = true;
    return a;
  }
  static constexpr IPv4 FromBytes(std::span<const std::uint8_t, 4> b) {
    return IPv4(b[0], b[1], b[2], b[3]);
  }

  constexpr bool IsValid() const { return valid_; }
  constexpr std::uint32_t Uint() const { return v_; }
  constexpr std::array<std::uint8_t, 4> Bytes() const {
    return {static_cast<std::uint8_t>(v_ >> 24), static_cast<std::uint8_t>(v_ >> 16),
            static_cast<std::uint8_t>(v_ >> 8), static_cast<std::uint8_t>(v_)};
  }
  constexpr bool IsUnspecified() const { return valid_ && v_ == 0; }
  constexpr bool IsLoopback() const { return valid_ && (v_ >> 24) == 127; }
  constexpr bool IsLinkLocal() const { return valid_ && (v_ >> 16) == 0xa9fe; }  // 169.254/16
  constexpr bool IsMulticast() const { return valid_ && (v_ >> 28) == 0xe; }     // 224/4
  constexpr bool IsBroadcast() const { return valid_ && v_ == 0xffffffff; }

  std::string String() const;  // "a.b.c.d", or "" for the empty address

  constexpr bool operator==(const IPv4&) const = default;
  constexpr auto operator<=>(const IPv4&) const = default;

 private:
  std::uint32_t v_ = 0;
  bool valid_ = false;
};

// Dotted decimal ("10.0.0.1"; no leading zeros) or its IPv6-mapped form ("::ffff:10.0.0.1").
[[nodiscard]] Result<IPv4> ParseIPv4(std::string_view text);

// An IPv4 address and a UDP port; empty when the address is.
struct Endpoint {
  IPv4 addr;
  std::uint16_t port = 0;

  bool IsValid() const { return addr.IsValid(); }
  std::string String() const;  // "a.b.c.d:port", or "" when empty
  bool operator==(const Endpoint&) const = default;
};

// "a.b.c.d:port" with a port of 1 to 65535.
[[nodiscard]] Result<Endpoint> ParseEndpoint(std::string_view text);

// An address with its prefix length, as in "10.7.0.2/24".
struct Prefix4 {
  IPv4 addr;
  int bits = 0;

  std::string String() const;
  bool operator==(const Prefix4&) const = default;
};

// "a.b.c.d/len" with len from 0 to 32.
[[nodiscard]] Result<Prefix4> ParsePrefix4(std::string_view text);

}  // namespace kestrune::net
