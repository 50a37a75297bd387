// config_test.cc: key texts, Base64, the device configuration's JSON, device
// links and modes. Keys are the X25519 pairs of RFC 7748 section 6.1.
#include "core/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::core {
namespace {

// Alice stands for the device and Bob for the server: configurations and links below carry Bob's
// public key as "s" and Alice's private key as "k". The two public keys also serve as the expected
// results of deriving them from the private ones.
constexpr std::string_view kAlicePrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
constexpr std::string_view kAlicePublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
constexpr std::string_view kBobPrivate = "XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=";
constexpr std::string_view kBobPublic = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
constexpr std::string_view kZeroKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Made by an independent encoder from
// {"n":"laptop","e":"vpn.example.net:4433","p":[4434,4435],"s":<Bob public>,"k":<Alice private>}.
constexpr std::string_view kLaptopLink =
    "kestrune://"
    "eyJuIjoibGFwdG9wIiwiZSI6InZwbi5leGFtcGxlLm5ldDo0NDMzIiwicCI6WzQ0MzQsNDQzNV0sInMiOiIzcDdiZlh0OX"
    "diVFRX"
    "MkhDN09RMU56K0RROGhiZUdkTnJmeCtGRytJSzA4PSIsImsiOiJkd2R0Q25NWXBYMDhGc0Z5VWJKbVJkOU1MNGZyd0prcX"
    "NYZjdwUjI1TENvPSJ9";

// Takes two digits at a time. The bound is written as i + 1 < size, not i < size - 1, because the
// unsigned subtraction would wrap on an empty string. An odd last digit is dropped silently, and
// std::stoi throws if a pair doesn't start with a hex digit.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and can't be used in a function
// that returns a Key. After a bad text the test is marked failed but continues with a default Key.
Key mustKey(std::string_view text) {
  auto k = ParseKey(text);
  EXPECT_TRUE(k) << text;
  return k ? *k : Key{};
}

// Encodes whatever bytes it is given without checking that they are JSON, so tests can send cut or
// malformed documents through ParseLink. The flags select the URL-safe alphabet without padding,
// the form links use.
std::string linkOfJson(std::string_view json) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(json.data());
  return std::string(kLinkPrefix) + Base64Encode({p, json.size()}, true, false);
}

// Pastes both texts in without escaping, so they must not contain quotes or backslashes unless
// broken JSON is wanted. Name and ports are left out, which also makes this the smallest complete
// configuration when both keys are good.
std::string keyJson(std::string_view s, std::string_view k) {
  return R"({"e":"h:1","s":")" + std::string(s) + R"(","k":")" + std::string(k) + R"("})";
}

// The same values that kLaptopLink encodes. Keep the two in step: the link tests compare them in
// both directions.
ClientConfig laptop() {
  return {
      "laptop", "vpn.example.net:4433", {4434, 4435}, mustKey(kBobPublic), mustKey(kAlicePrivate)};
}

TEST(Key, TextRoundTripAndZero) {
  const Key k = mustKey(kAlicePublic);
  EXPECT_EQ(k.String(), kAlicePublic);
  // 32 bytes are ten groups of three plus two left over: 40 characters, then three more and one
  // "=", which makes 44.
  EXPECT_EQ(k.MarshalText().size(), 44u);
  // Compares the raw bytes with a separately written hex form. The text round trip alone would
  // still pass if parsing and printing shared the same mistake.
  EXPECT_EQ(std::vector<std::uint8_t>(k.bytes.begin(), k.bytes.end()),
            fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_FALSE(k.IsZero());
  EXPECT_TRUE(Key{}.IsZero());
  EXPECT_EQ(Key{}.String(), kZeroKey);
  EXPECT_TRUE(mustKey(kZeroKey).IsZero());

  Key viaText;
  ASSERT_TRUE(viaText.UnmarshalText(kBobPublic));
  EXPECT_EQ(viaText.String(), kBobPublic);
}

TEST(Key, RejectsEveryTextThatIsNotThirtyTwoBytesOfStandardBase64) {
  // Length alone can't decide: the 31-byte and 33-byte entries are also 44 characters long. In the
  // "Tmp=" entry the last character before the padding holds six bits, of which only four belong
  // to the key. "o" is 101000 and "p" is 101001, so "p" sets a bit that no key byte holds.
  const std::string_view bad[] = {
      "",
      "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo",    // 43: padding missing
      "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo==",  // 45
      "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTg==",   // 31 bytes
      "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmpq",   // 33 bytes
      "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo=",   // URL-safe alphabet
      " hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=",  // white space
      "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=\n",
      "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmp=",  // trailing bits not zero
      "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbT=o=",  // padding inside
      "\"quoted\"\\",
  };
  for (auto text : bad) {
    auto k = ParseKey(text);
    ASSERT_FALSE(k) << text;
    EXPECT_EQ(k.error().text, kErrBadKey);
    // Starts from a real key rather than an empty one, so a partial write or a reset on failure
    // would show in the comparison.
    Key untouched = mustKey(kAlicePublic);
    EXPECT_FALSE(untouched.UnmarshalText(text));
    EXPECT_EQ(untouched.String(), kAlicePublic) << "a failed UnmarshalText changed the key";
  }
}

TEST(Key, PublicKeyMatchesStandardX25519) {
  EXPECT_EQ(PublicKey(mustKey(kAlicePrivate)).String(), kAlicePublic);
  EXPECT_EQ(PublicKey(mustKey(kBobPrivate)).String(), kBobPublic);
}

struct Base64Case {
  std::string_view raw;
  std::string_view std;  // padded standard alphabet
  std::string_view url;  // unpadded URL-safe alphabet
};

TEST(Base64, KnownAnswersInBothAlphabets) {
  // The rows cover input lengths with remainders 0, 1 and 2 modulo three, which decide the
  // padding. The last row makes the alphabets differ: fb ff bf splits into the six-bit values 62,
  // 63, 62, 63, the two positions where standard Base64 has "+" and "/" and the URL-safe form has
  // "-" and "_".
  const Base64Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> raw(c.raw.begin(), c.raw.end());
    // The flags are URL-safe first, then padding. Only two combinations are tested here: standard
    // with padding, as in key texts, and URL-safe without it, as in links.
    EXPECT_EQ(Base64Encode(raw, false, true), c.std);
    EXPECT_EQ(Base64Encode(raw, true, false), c.url);
    auto s = Base64Decode(c.std, false, true);
    ASSERT_TRUE(s) << c.std;
    EXPECT_EQ(*s, raw);
    auto u = Base64Decode(c.url, true, false);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(*u, raw);
  }
}

struct BadBase64Case {
  std::string_view text;
  bool urlSafe;
  bool pad;
};

TEST(Base64, StrictDecoding) {
  // Each text must have exactly one accepted spelling. "Zg==" and "Zh==" both start with the eight
  // bits of "f", but "h" is 100001 and leaves 0001 in the four unused bits, so it is refused.
  // Likewise "Zm9=" ends in 111101, where "Zm8=" has 111100.
  const BadBase64Case cases[] = {
      {"Zg=", false, true},   // length not a multiple of 4
      {"Zg", false, true},    // padding missing
      {"Z===", false, true},  // three pad characters
      {"Zg==Zg==", false, true},
      {"Zh==", false, true},  // leftover bits set: not the encoding of
                              // "f"
      {"Zm9=", false, true},
      {"-_-_", false, true},  // URL-safe characters in the standard
                              // alphabet
      {"+/+/", true, false},  // and the other way round
      {"Zg==", true, false},  // padding in an unpadded text
      {"Z", true, false},     // one character holds no byte
      {"Zm9vY", true, false},
      {"Zh", true, false},
      {"Zm9v\n", true, false},
      {"Zm 9v", true, false},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text, c.urlSafe, c.pad);
    ASSERT_FALSE(r) << Quote(c.text);
    // Checks only the fixed start of the message, since the offset differs from case to case.
    // Exact offsets are checked with the link errors.
    EXPECT_TRUE(r.error().text.starts_with("illegal base64 data at input byte ")) << r.error().text;
  }
}

TEST(ClientConfigJson, KeysInOrderAndEmptyPortsLeftOut) {
  ClientConfig c = laptop();
  // Compares the whole text, so the key order n, e, p, s, k is part of what is tested, as is the
  // absence of spaces.
  EXPECT_EQ(EncodeCompact(c), R"({"n":"laptop","e":"vpn.example.net:4433","p":[4434,4435],"s":")" +
                                  std::string(kBobPublic) + R"(","k":")" +
                                  std::string(kAlicePrivate) + R"("})");
  // With no ports the "p" key disappears altogether instead of being written as an empty array.
  c.Ports.clear();
  c.Name = "<a&b>";
  EXPECT_EQ(EncodeCompact(c), R"({"n":"\u003ca\u0026b\u003e","e":"vpn.example.net:4433","s":")" +
                                  std::string(kBobPublic) + R"(","k":")" +
                                  std::string(kAlicePrivate) + R"("})");
}

TEST(ClientConfigJson, FileFormIsIndentedWithoutTrailingNewline) {
  const std::string want =
      "{\n"
      "  \"n\": \"laptop\",\n"
      "  \"e\": \"vpn.example.net:4433\",\n"
      "  \"p\": [\n"
      "    4434,\n"
      "    4435\n"
      "  ],\n"
      "  \"s\": \"" +
      std::string(kBobPublic) +
      "\",\n"
      "  \"k\": \"" +
      std::string(kAlicePrivate) +
      "\"\n"
      "}";
  // Two spaces per level, with each port on its own line. The comparison is exact, so the text
  // must end at the closing brace.
  EXPECT_EQ(EncodeFile(laptop()), want);
  auto back = DecodeConfig(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Ports, laptop().Ports);
  EXPECT_EQ(back->PrivateKey, laptop().PrivateKey);
}

TEST(ClientConfigJson, ReaderConventions) {
  // Keys match regardless of case, and an unknown key is skipped together with its nested value.
  auto c = DecodeConfig(R"({"N":"x","E":"h:1","P":[7],"S":")" + std::string(kBobPublic) +
                        R"(","K":")" + std::string(kAlicePrivate) + R"(","extra":{"deep":[1]}})");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->Name, "x");
  EXPECT_EQ(c->Endpoint, "h:1");
  EXPECT_EQ(c->Ports, std::vector<int>{7});
  EXPECT_EQ(c->ServerKey.String(), kBobPublic);
  EXPECT_EQ(c->PrivateKey.String(), kAlicePrivate);

  // FromJson writes into an existing object, so this starts from a filled one. Only "e" changes: a
  // null "s" acts like an absent key and keeps the server key.
  ClientConfig kept = laptop();
  ASSERT_TRUE(FromJson(json::Value::parse(R"({"e":"other:1","s":null})"), kept));
  EXPECT_EQ(kept.Endpoint, "other:1");
  EXPECT_EQ(kept.Name, "laptop") << "an absent key must leave the field alone";
  EXPECT_EQ(kept.ServerKey.String(), kBobPublic);

  // "AAAA" is valid Base64 but decodes to three bytes, so the failure comes from the key length
  // and not from the encoding.
  auto badKey = DecodeConfig(keyJson("AAAA", kAlicePrivate));
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().text, kErrBadKey);
  // Wrong types are refused rather than converted: a number as a key, a string as a port, an array
  // as the whole document. The last text is simply cut short.
  EXPECT_FALSE(DecodeConfig(R"({"s":5})"));
  EXPECT_FALSE(DecodeConfig(R"({"p":["a"]})"));
  EXPECT_FALSE(DecodeConfig("[]"));
  EXPECT_FALSE(DecodeConfig("{"));
}

TEST(Link, ParsesTheIssuedFormAndItsTolerableVariants) {
  const std::string base(kLaptopLink);
  // White space is removed from both ends, and a run of "/" and "=" in any order from the tail.
  // Removing those two can't eat into the data, because neither character occurs in the unpadded
  // URL-safe alphabet.
  const std::string variants[] = {
      base,
      "  " + base + "  ",
      base + "\n",
      "\t\r\n" + base + "\r\n",
      "\xc2\xa0" + base + "\xe2\x80\x83",  // no-break and em spaces from a pasted text
      base + "/",
      base + "=",
      base + "==",
      base + "/=",
      base + "//==/",
      " " + base + "/=\n",
  };
  for (const auto& text : variants) {
    auto c = ParseLink(text);
    ASSERT_TRUE(c) << Quote(text) << ": " << c.error().text;
    EXPECT_EQ(c->Name, "laptop");
    EXPECT_EQ(c->Endpoint, "vpn.example.net:4433");
    EXPECT_EQ(c->Ports, (std::vector<int>{4434, 4435}));
    EXPECT_EQ(c->ServerKey.String(), kBobPublic);
    EXPECT_EQ(c->PrivateKey.String(), kAlicePrivate);
  }
}

TEST(Link, OptionalNameAndPorts) {
  auto c = ParseLink(linkOfJson(keyJson(kBobPublic, kAlicePrivate)));
  ASSERT_TRUE(c) << c.error().text;
  // A missing name or port list isn't an error: the link parses and the fields stay empty.
  // Endpoint and both keys are required, as the error cases show.
  EXPECT_EQ(c->Name, "");
  EXPECT_TRUE(c->Ports.empty());
  EXPECT_EQ(c->Endpoint, "h:1");
}

struct LinkErrorCase {
  std::string text;
  std::string error;
};

TEST(Link, Errors) {
  // The JSON error texts are taken from the parser itself, so the cases check that ParseLink
  // passes them on unchanged without fixing their wording here.
  const std::string emptyJsonError = json::Parse("").error().text;
  const std::string laptopBody = std::string(kLaptopLink.substr(kLinkPrefix.size()));
  // The cases follow the stages of parsing: the case-sensitive prefix, Base64, JSON, key texts,
  // then completeness. A malformed key therefore reports kErrBadKey, while "incomplete" is left
  // for documents that decode but lack an endpoint or a usable key. Even "null" gets that far,
  // because it decodes to a configuration with nothing set.
  const LinkErrorCase cases[] = {
      {"Kestrune://" + laptopBody, "not a kestrune:// link"},
      {"KESTRUNE://" + laptopBody, "not a kestrune:// link"},
      {"kestrune:/" + laptopBody, "not a kestrune:// link"},
      {laptopBody, "not a kestrune:// link"},
      {"", "not a kestrune:// link"},
      // Nothing after the prefix is empty JSON, not an incomplete link.
      {"kestrune://", emptyJsonError},
      {"kestrune:///=/=", emptyJsonError},
      {"  kestrune://\n", emptyJsonError},
      {"kestrune://ab+c", "illegal base64 data at input byte 2"},
      {"kestrune://ab=c", "illegal base64 data at input byte 2"},
      {linkOfJson("{\"e\":"), json::Parse("{\"e\":").error().text},
      {linkOfJson(keyJson(std::string(kBobPublic.substr(0, 43)), kAlicePrivate)),
       std::string(kErrBadKey)},
      {linkOfJson(keyJson(std::string(kBobPublic) + "A", kAlicePrivate)), std::string(kErrBadKey)},
      {linkOfJson(keyJson("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTg==", kAlicePrivate)),
       std::string(kErrBadKey)},
      {linkOfJson(keyJson("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmpq", kAlicePrivate)),
       std::string(kErrBadKey)},
      {linkOfJson(keyJson(kBobPublic, "bad")), std::string(kErrBadKey)},
      {linkOfJson(keyJson(kZeroKey, kAlicePrivate)), "kestrune link is incomplete"},
      {linkOfJson(keyJson(kBobPublic, kZeroKey)), "kestrune link is incomplete"},
      {linkOfJson(R"({"s":")" + std::string(kBobPublic) + R"(","k":")" +
                  std::string(kAlicePrivate) + "\"}"),
       "kestrune link is incomplete"},
      {linkOfJson(R"({"e":"h:1"})"), "kestrune link is incomplete"},
      {linkOfJson("null"), "kestrune link is incomplete"},
  };
  for (const auto& c : cases) {
    auto r = ParseLink(c.text);
    ASSERT_FALSE(r) << Quote(c.text);
    EXPECT_EQ(r.error().text, c.error) << Quote(c.text);
  }
}

// A private key may be damaged in a link or a configuration file; the error
// says so, but never repeats it.
TEST(Link, NoErrorQuotesAKey) {
  const std::string key(kAlicePrivate);
  // Keeps 40 of the 44 characters: no longer a valid key, but still most of the secret, so quoting
  // it in an error would matter.
  const std::string cut = key.substr(0, 40);
  const std::string texts[] = {
      keyJson(kBobPublic, cut),                                     // too short
      keyJson(kBobPublic, key + "AAAA"),                            // too long
      R"({"e":"h:1","k":")" + cut,                                  // the file ends inside it
      R"({"e":"h:1","k":")" + cut + "\n" + key.substr(40) + "\"}",  // a line break inside
      R"({"e":"h:1","k":)" + cut + "}",                             // not a string
  };
  for (const std::string& text : texts) {
    auto fromFile = DecodeConfig(text);
    ASSERT_FALSE(fromFile) << text;
    // Looks for the first eight characters, which all the texts contain, so a message that quotes
    // only the beginning of the key is caught too.
    EXPECT_EQ(fromFile.error().text.find(key.substr(0, 8)), std::string::npos)
        << fromFile.error().text;
    auto fromLink = ParseLink(linkOfJson(text));
    ASSERT_FALSE(fromLink) << text;
    // The same document must give the same error through a link, so the link path can't add text
    // of its own that repeats the input.
    EXPECT_EQ(fromLink.error().text, fromFile.error().text);
  }
}

TEST(Link, RoundTripsThroughLink) {
  ClientConfig c = laptop();
  c.Name = "Ноутбук \"<&>\" \\";
  const std::string link = c.Link();
  EXPECT_TRUE(link.starts_with(kLinkPrefix));
  auto back = ParseLink(link);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->Name, c.Name);
  EXPECT_EQ(back->Endpoint, c.Endpoint);
  EXPECT_EQ(back->Ports, c.Ports);
  EXPECT_EQ(back->ServerKey, c.ServerKey);
  EXPECT_EQ(back->PrivateKey, c.PrivateKey);
  // A round trip would hide an error made the same way in both directions. This compares the
  // output with the link from the independent encoder.
  EXPECT_EQ(laptop().Link(), kLaptopLink);
}

TEST(ModeText, ParseAndPrint) {
  // Matching is exact: other case, a leading space, a shortened word or an empty text all fall
  // back to Auto without reporting an error.
  const std::pair<std::string_view, Mode> parse[] = {
      {"auto", Mode::Auto},  {"bond", Mode::Bond},     {"failover", Mode::Failover},
      {"", Mode::Auto},      {"FAILOVER", Mode::Auto}, {"Bond", Mode::Auto},
      {" bond", Mode::Auto}, {"fail", Mode::Auto},
  };
  for (const auto& [text, mode] : parse) EXPECT_EQ(ParseMode(text), mode) << Quote(text);

  EXPECT_EQ(String(Mode::Auto), "auto");
  EXPECT_EQ(String(Mode::Bond), "bond");
  EXPECT_EQ(String(Mode::Failover), "failover");
  // A value outside the enumeration prints as "auto", matching the fallback ParseMode uses for
  // unknown text.
  EXPECT_EQ(String(static_cast<Mode>(7)), "auto");
  // Pins the numeric value as well as the name, so reordering the enumerators would fail here.
  EXPECT_EQ(static_cast<int>(ParseMode("failover")), 2);
}

}  // namespace
}  // namespace kestrune::core
