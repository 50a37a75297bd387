// result.h: errors are values. Every fallible operation returns Result<T>;
// a step that adds context prefixes its own words with Wrap.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune {

struct Error {
  std::string text;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

// Prefixes what we were doing: "configuring the adapter: dns: ..."
inline std::unexpected<Error> Wrap(std::string_view doing, const Error& cause) {
  return Fail(std::string(doing) + ": " + cause.text);
}

// Go-style %q: the text in double quotes with backslash escapes.
std::string Quote(std::string_view text);

}  // namespace kestrune
