// config.h: keys, device links, the device configuration and the bonding
// mode. Pure data handling: no state, no locks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace kestrune::core {

inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kLinkPrefix = "kestrune://";

// A 32-byte X25519 private or public key; all zeros means "not set".
struct Key {
  std::array<std::uint8_t, 32> bytes{};

  std::string String() const;  // standard Base64, 44 characters
  std::string MarshalText() const { return String(); }
  [[nodiscard]] Result<> UnmarshalText(std::string_view text);
  bool IsZero() const;
  bool operator==(const Key&) const = default;
};

// Standard Base64 with padding, exactly 32 bytes; else kErrBadKey, which
// never quotes the text (it may be a private key).
inline constexpr std::string_view kErrBadKey =
    "kestrune: bad key (not 32 bytes in standard Base64)";
[[nodiscard]] Result<Key> ParseKey(std::string_view text);

// X25519 of the private key with the base point (clamped as X25519 prescribes).
Key PublicKey(const Key& privateKey);

// The device configuration, carried inside a device link and kept as the
// device configuration file. JSON keys n, e, p (left out when empty), s, k.
struct ClientConfig {
  std::string Name;
  std::string Endpoint;
  std::vector<int> Ports;
  Key ServerKey;
  Key PrivateKey;

  std::string Link() const;  // "kestrune://" + unpadded URL-safe Base64 of the compact JSON
};

json::Ordered ToJson(const ClientConfig& c);
// Decodes into c: unknown keys are ignored, absent keys leave fields as they were.
[[nodiscard]] Result<> FromJson(const json::Value& v, ClientConfig& c);
// Compact JSON (inside links) and the configuration file's form (two-space indent, no newline).
std::string EncodeCompact(const ClientConfig& c);
std::string EncodeFile(const ClientConfig& c);
[[nodiscard]] Result<ClientConfig> DecodeConfig(std::string_view text);

[[nodiscard]] Result<ClientConfig> ParseLink(std::string_view text);

// The bonding mode. Any value other than 1 and 2 behaves and prints as auto.
enum class Mode : std::uint8_t { Auto = 0, Bond = 1, Failover = 2 };

std::string_view String(Mode m);
Mode ParseMode(std::string_view text);  // "bond" -> Bond, "failover" -> Failover, else Auto

// Base64 in the two alphabets the system uses.
std::string Base64Encode(std::span<const std::uint8_t> data, bool urlSafe, bool pad);
[[nodiscard]] Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text, bool urlSafe,
                                                             bool pad);

}  // namespace kestrune::core
