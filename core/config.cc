// config.cc: keys and their Base64 text, the device configuration's JSON,
// device links and the bonding mode. Decoding is strict: a text is accepted
// only when it is the one canonical encoding of its bytes.
#include "core/config.h"

#include <array>

#include "core/primitives.h"

namespace kestrune::core {

namespace {

// Turns keys and device configurations into text and back. Two Base64 forms are in play: keys use
// the padded standard alphabet, links the unpadded URL-safe one. A link wraps the compact JSON, so
// ParseLink runs trimSpace, Base64Decode, DecodeConfig and FromJson in turn and the first error
// ends the chain. FromJson tolerates missing fields; only ParseLink insists on an endpoint and
// both keys. The functions share nothing but the constant tables below.
constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Lies outside the digit range 0 to 63; zero would not do as the marker because it is the digit
// 'A'.
constexpr std::uint8_t kNotBase64 = 0xff;

using DecodeTable = std::array<std::uint8_t, 256>;

// Inverts an alphabet: a character's entry is its position, so in the standard table 'B' gives 1
// and '/' gives 63. Every byte value has an entry, so lookups need no range check.
constexpr DecodeTable makeDecodeTable(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = kNotBase64;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr DecodeTable kStdDecode = makeDecodeTable(kStdAlphabet);
constexpr DecodeTable kUrlDecode = makeDecodeTable(kUrlAlphabet);

// Reports a position and never a piece of the text, since a link's text contains the private key.
std::unexpected<Error> illegalBase64(std::size_t at) {
  return Fail("illegal base64 data at input byte " + std::to_string(at));
}

// White space as the link reader trims it: ASCII space and controls, and the
// Unicode spaces a pasted link may carry (no-break space, line separators...).
constexpr std::string_view kUnicodeSpaces[] = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Repeats until a full pass removes nothing, because ASCII and Unicode spaces may alternate: a
// no-break space followed by a blank takes two passes. The result is a view into the caller's
// text, not a copy.
std::string_view trimSpace(std::string_view s) {
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    if (isAsciiSpace(s.front())) {
      s.remove_prefix(1);
      trimmed = true;
    } else if (isAsciiSpace(s.back())) {
      s.remove_suffix(1);
      trimmed = true;
    }
    for (auto sp : kUnicodeSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        trimmed = true;
      }
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        trimmed = true;
      }
    }
  }
  return s;
}

// An absent or null key leaves out untouched and counts as success; text that ParseKey refuses is
// an error and also leaves out as it was.
Result<> readKey(const json::Value& obj, std::string_view name, Key& out) {
  std::string text;
  const json::Value* v = json::Find(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (auto r = json::Get(obj, name, text); !r) return r;
  return out.UnmarshalText(text);
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data, bool urlSafe, bool pad) {
  const std::string_view alphabet = urlSafe ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  // Rounds up to whole groups: 32 bytes give 34 / 3 * 4 = 44 characters, the exact padded length.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One leftover byte becomes two characters and two bytes become three. The unused low bits stay
  // zero, which Base64Decode insists on.
  std::uint32_t v = std::uint32_t{data[i]} << 16;
  if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text, bool urlSafe, bool pad) {
  const DecodeTable& table = urlSafe ? kUrlDecode : kStdDecode;
  std::string_view body = text;
  if (pad) {
    if (text.size() % 4 != 0) return illegalBase64(text.size() / 4 * 4);
    // Strips two '=' at most. A third stays in body and fails the table lookup, as '=' is in
    // neither alphabet.
    for (int n = 0; n < 2 && body.ends_with('='); ++n) body.remove_suffix(1);
  }
  // A final group of one character cannot hold a whole byte.
  if (body.size() % 4 == 1) return illegalBase64(body.size() - 1);

  std::vector<std::uint8_t> out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const std::uint8_t v = table[static_cast<unsigned char>(body[i])];
    if (v == kNotBase64) return illegalBase64(i);
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps only the bits not yet written out, so acc never grows past 12 bits and ends as the
      // leftover. "QQ==" yields byte 65 with leftover 0; "QR==" yields 65 too but leaves 1, and is
      // refused below.
      acc &= (1u << bits) - 1;
    }
  }
  // The bits left over after the last byte must be zero: any other value is
  // not the encoding of these bytes.
  if (acc != 0) return illegalBase64(body.size() - 1);
  return out;
}

std::string Key::String() const { return Base64Encode(bytes, false, true); }

// The key changes only on success.
Result<> Key::UnmarshalText(std::string_view text) {
  auto k = ParseKey(text);
  if (!k) return std::unexpected(k.error());
  *this = *k;
  return {};
}

// Combines all 32 bytes without an early exit, so the loop's length does not depend on the key.
bool Key::IsZero() const {
  std::uint8_t any = 0;
  for (auto b : bytes) any |= b;
  return any == 0;
}

// Each key has exactly one accepted text. White space is not trimmed here, so a trailing newline
// makes the key bad.
Result<Key> ParseKey(std::string_view text) {
  auto raw = Base64Decode(text, false, true);
  // The text may be a private key: it is never quoted.
  if (!raw || raw->size() != Key{}.bytes.size()) return Fail(std::string(kErrBadKey));
  Key k;
  std::copy(raw->begin(), raw->end(), k.bytes.begin());
  return k;
}

Key PublicKey(const Key& privateKey) { return Key{crypto::X25519Base(privateKey.bytes)}; }

// Writes s and k even when a key is unset. The result holds the private key in readable form, so
// handle it as a secret.
json::Ordered ToJson(const ClientConfig& c) {
  json::Ordered o = json::Ordered::object();
  o["n"] = c.Name;
  o["e"] = c.Endpoint;
  if (!c.Ports.empty()) o["p"] = c.Ports;
  o["s"] = c.ServerKey.MarshalText();
  o["k"] = c.PrivateKey.MarshalText();
  return o;
}

// Fields are filled in order, so an error can leave c partly changed. DecodeConfig avoids passing
// that on by decoding into a local record.
Result<> FromJson(const json::Value& v, ClientConfig& c) {
  if (v.is_null()) return {};  // JSON null decodes to nothing, like an empty object
  if (auto r = json::RequireObject(v, "ClientConfig"); !r) return r;
  if (auto r = json::Get(v, "n", c.Name); !r) return r;
  if (auto r = json::Get(v, "e", c.Endpoint); !r) return r;
  if (auto r = json::Get(v, "p", c.Ports); !r) return r;
  if (auto r = readKey(v, "s", c.ServerKey); !r) return r;
  return readKey(v, "k", c.PrivateKey);
}

std::string EncodeCompact(const ClientConfig& c) { return json::Dump(ToJson(c)); }

std::string EncodeFile(const ClientConfig& c) { return json::Dump(ToJson(c), 2); }

// Success does not mean complete: JSON null gives a configuration with an empty endpoint and zero
// keys.
Result<ClientConfig> DecodeConfig(std::string_view text) {
  auto v = json::ParseSecret(text);
  if (!v) return std::unexpected(v.error());
  ClientConfig c;
  if (auto r = FromJson(*v, c); !r) return std::unexpected(r.error());
  return c;
}

// Does not check completeness: a configuration without an endpoint still gives a link, which
// ParseLink then refuses.
std::string ClientConfig::Link() const {
  const std::string j = EncodeCompact(*this);
  const auto* p = reinterpret_cast<const std::uint8_t*>(j.data());
  return std::string(kLinkPrefix) + Base64Encode({p, j.size()}, true, false);
}

Result<ClientConfig> ParseLink(std::string_view text) {
  text = trimSpace(text);
  if (!text.starts_with(kLinkPrefix)) return Fail("not a kestrune:// link");
  text.remove_prefix(kLinkPrefix.size());
  while (!text.empty() && (text.back() == '/' || text.back() == '=')) text.remove_suffix(1);

  // Unpadded decoding rejects '=', which is why trailing ones were removed above. Dropping '/'
  // loses no data either, as the URL-safe alphabet does not contain it.
  auto raw = Base64Decode(text, true, false);
  if (!raw) return std::unexpected(raw.error());
  auto c = DecodeConfig(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!c) return c;
  // A key missing from the JSON is still all zeros here, so this catches absent and zero keys
  // alike. Name and Ports may be empty.
  if (c->Endpoint.empty() || c->ServerKey.IsZero() || c->PrivateKey.IsZero())
    return Fail("kestrune link is incomplete");
  return c;
}

std::string_view String(Mode m) {
  switch (m) {
    case Mode::Bond:
      return "bond";
    case Mode::Failover:
      return "failover";
    default:
      return "auto";
  }
}

// Matches exactly, including case: "Bond" gives Auto, and no error tells the caller.
Mode ParseMode(std::string_view text) {
  if (text == "bond") return Mode::Bond;
  if (text == "failover") return Mode::Failover;
  return Mode::Auto;
}

}  // namespace kestrune::core
