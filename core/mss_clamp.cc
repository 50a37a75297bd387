// mss_clamp.cc: finds the MSS option of a SYN and lowers it, with an
// incremental checksum update (a field at an odd offset is summed with its
// bytes swapped).
#include "core/mss_clamp.h"

#include "core/classify.h"

namespace kestrune::core {

using namespace mss_limits;

std::size_t SynMssOffset(ByteView packet) {
  const std::size_t n = packet.size();
  if (n < classify_limits::kIPv4MinHeaderBytes) return 0;
  const std::uint8_t* p = packet.data();
  const std::size_t h = (std::size_t{p[0]} & 0x0F) * 4;
  if ((p[0] >> 4) != 4 || p[9] != classify_limits::kProtoTCP || h < 20 ||
      n < h + classify_limits::kTCPMinHeaderBytes)
    return 0;
  if ((GetU16(p + 6) & 0x1FFF) != 0) return 0;  // a later fragment
  const std::uint8_t* t = p + h;
  if ((t[kFlagsOffset] & kFlagSyn) == 0) return 0;
  const std::size_t end = h + (std::size_t{t[12]} >> 4) * 4;
  if (end > n) return 0;
  for (std::size_t i = h + classify_limits::kTCPMinHeaderBytes; i < end;) {
    const std::uint8_t kind = p[i];
    if (kind == kOptionEnd) return 0;
    if (kind == kOptionNop) {
      ++i;
      continue;
    }
    if (i + 1 >= end) return 0;
    const std::size_t len = p[i + 1];
    if (len < 2 || i + len > end) return 0;
    if (kind == kOptionMss && len == kOptionMssBytes) return i + 2;
    i += len;
  }
  return 0;
}

namespace {

std::uint16_t swapped(std::uint16_t v) { return static_cast<std::uint16_t>((v << 8) | (v >> 8)); }

// The checksum after a 16-bit word of the summed data changed from was to now.
std::uint16_t updateChecksum(std::uint16_t sum, std::uint16_t was, std::uint16_t now) {
  std::uint32_t s =
      std::uint32_t{static_cast<std::uint16_t>(~sum)} + static_cast<std::uint16_t>(~was) + now;
  s = (s & 0xFFFF) + (s >> 16);
  s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

}  // namespace

bool ClampMss(std::span<std::uint8_t> packet, std::size_t offset, std::uint16_t mss) {
  std::uint8_t* p = packet.data();
  const std::uint16_t was = GetU16(p + offset);
  if (was <= mss) return false;
  const std::size_t h = (std::size_t{p[0]} & 0x0F) * 4;
  std::uint8_t* sumAt = p + h + kChecksumOffset;
  // The TCP header starts at an even offset (h is a multiple of 4).
  const bool odd = (offset - h) % 2 != 0;
  const std::uint16_t sum = odd ? updateChecksum(GetU16(sumAt), swapped(was), swapped(mss))
                                : updateChecksum(GetU16(sumAt), was, mss);
  PutU16(p + offset, mss);
  PutU16(sumAt, sum);
  return true;
}

}  // namespace kestrune::core
