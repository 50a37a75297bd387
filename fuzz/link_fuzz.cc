// link_fuzz.cc: device links and configuration texts from anyone. Beyond not
// crashing: whatever parses must come back unchanged through Link and through
// the configuration file's form, and accepted Base64 must be canonical.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config.h"

namespace {

using kestrune::core::ClientConfig;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const ClientConfig& a, const ClientConfig& b) {
  return a.Name == b.Name && a.Endpoint == b.Endpoint && a.Ports == b.Ports &&
         a.ServerKey == b.ServerKey && a.PrivateKey == b.PrivateKey;
}

void base64RoundTrip(std::string_view text, bool urlSafe, bool pad) {
  auto raw = kestrune::core::Base64Decode(text, urlSafe, pad);
  if (raw) check(kestrune::core::Base64Encode(*raw, urlSafe, pad) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto c = kestrune::core::ParseLink(text)) {
    auto again = kestrune::core::ParseLink(c->Link());
    check(again && same(*c, *again));
  }
  if (auto c = kestrune::core::DecodeConfig(text)) {
    auto again = kestrune::core::DecodeConfig(kestrune::core::EncodeFile(*c));
    check(again && same(*c, *again));
  }
  if (auto k = kestrune::core::ParseKey(text)) check(k->String() == text);
  base64RoundTrip(text, true, false);
  base64RoundTrip(text, false, true);
  return 0;
}
