// result.h: errors are values. Every fallible operation returns Result<T>;
// a step that adds context prefixes its own words with Wrap. An error carries
// a small kind beside its text, so loops react to what happened, never to wording.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune {

// What callers tell apart: a closed socket or device ends a read loop, a
// would-block read is tried again, a timeout gave up waiting, a change that
// took effect could not be recorded (NotSaved: the request was sound, the
// machine failed it). Everything else is Other; the text alone is for people.
enum class ErrorKind { Other, Closed, Timeout, WouldBlock, NotSaved };

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

inline std::unexpected<Error> Fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error{std::move(text), kind});
}

// Prefixes what we were doing: "configuring the adapter: dns: ...". The
// cause's kind stays: a wrapped closed error is still a closed one.
inline std::unexpected<Error> Wrap(std::string_view doing, const Error& cause) {
  return Fail(cause.kind, std::string(doing) + ": " + cause.text);
}

// Go-style %q: the text in double quotes with backslash escapes.
std::string Quote(std::string_view text);

}  // namespace kestrune
