// qr.h: a text as a QR code for a terminal, two rows of modules a line in
// Unicode half blocks, light modules drawn so that it reads on a dark
// terminal (as most are) with its quiet zone around it.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace kestrune::server {

namespace qr_limits {
inline constexpr int kQuietModules = 2;  // phones read a 2-module margin on a terminal
}  // namespace qr_limits

// The lines of the code, each ending in a line feed. The caller wipes the
// result when the text is a secret; the encoder's own copy is wiped here.
[[nodiscard]] Result<std::string> TerminalQR(std::string_view text);

}  // namespace kestrune::server
