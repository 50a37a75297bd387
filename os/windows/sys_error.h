// sys_error.h: a failed Windows call as a value: which call, the code it
// returned and the system's words for it. Portable, so the decisions that
// tell codes apart are tested on any system.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace kestrune::os::windows {

namespace win32 {
inline constexpr std::uint32_t kErrorProcNotFound = 127;  // ERROR_PROC_NOT_FOUND
}  // namespace win32

// A failed Windows call: its name, the code it returned (or GetLastError) and
// the system's text for that code.
struct SysError {
  std::string call;
  std::uint32_t code = 0;
  std::string message;
};

template <class T = void>
using SysResult = std::expected<T, SysError>;

inline std::unexpected<SysError> SysFail(std::string call, std::uint32_t code,
                                         std::string message) {
  return std::unexpected(SysError{std::move(call), code, std::move(message)});
}

// "Call: the system's text"; a function this Windows lacks says so plainly.
inline std::string Describe(const SysError& e) {
  if (e.code == win32::kErrorProcNotFound)
    return e.call + " is not available on this version of Windows";
  return e.call + ": " + e.message;
}
inline Error ToError(const SysError& e) { return Error{Describe(e)}; }

// A system message with its inserts (%1 to %99, each with an optional !format!)
// replaced by inserts[n - 1], or removed where none was given, so that no
// "%1" ever reaches a user; "%%" becomes "%". Spaces left doubled or at an
// end by a removal are dropped.
std::string FillInserts(std::string_view text, std::span<const std::string> inserts);

}  // namespace kestrune::os::windows
