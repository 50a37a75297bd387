// qr.cc: the QR code through libqrencode (byte mode, error correction level
// L: the largest text in the smallest code, read off a screen).
#include "server/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/primitives.h"

namespace kestrune::server {

namespace {
constexpr std::string_view kUpper = "\u2580";  // upper half block
constexpr std::string_view kLower = "\u2584";  // lower half block
constexpr std::string_view kFull = "\u2588";   // full block
}  // namespace

Result<std::string> TerminalQR(std::string_view text) {
  std::vector<unsigned char> data(text.begin(), text.end());
  QRcode* code = QRcode_encodeData(static_cast<int>(data.size()), data.data(), 0, QR_ECLEVEL_L);
  core::crypto::Wipe(data);
  if (code == nullptr)
    return Fail(std::string("making the QR code: ") + std::strerror(errno) +
                " (the link may be too long for a QR code)");
  const int w = code->width;
  const int q = qr_limits::kQuietModules;
  // Light: outside the code (the quiet zone) or a module whose lowest bit is clear.
  const auto light = [&](int row, int col) {
    if (row < 0 || col < 0 || row >= w || col >= w) return true;
    return (code->data[row * w + col] & 1) == 0;
  };
  std::string out;
  for (int row = -q; row < w + q; row += 2) {
    for (int col = -q; col < w + q; ++col) {
      const bool top = light(row, col), bottom = light(row + 1, col);
      out += top && bottom ? kFull : top ? kUpper : bottom ? kLower : std::string_view(" ");
    }
    out += '\n';
  }
  core::crypto::Wipe(std::span(code->data, static_cast<std::size_t>(w) * w));
  QRcode_free(code);
  return out;
}

}  // namespace kestrune::server
