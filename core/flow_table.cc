// flow_table.cc: flow keys and the direct-mapped table of flow byte counts.
#include "core/flow_table.h"

#include "core/classify.h"

namespace kestrune::core {

using namespace flow_limits;

namespace {

// splitmix64's finaliser: every input bit moves about half the output bits.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::uint64_t fold(std::uint64_t h, std::uint64_t v) {
  return mix(h ^ (v + 0x9E3779B97F4A7C15ULL));
}

std::uint64_t bytesAt(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::uint64_t FlowKey(ByteView packet) {
  using namespace classify_limits;
  const std::size_t n = packet.size();
  const std::uint8_t* p = packet.data();
  if (n < kIPv4MinHeaderBytes) return 1;
  std::uint64_t h = 0;
  std::size_t t = 0;  // offset of the transport header
  std::uint8_t proto = 0;
  bool ports = false;
  switch (p[0] >> 4) {
    case 4:
      t = (std::size_t{p[0]} & 0x0F) * 4;
      proto = p[9];
      h = fold(fold(h, bytesAt(p + 12, 8)), proto);  // source and destination
      ports = t >= kIPv4MinHeaderBytes && (GetU16(p + 6) & 0x1FFF) == 0;
      break;
    case 6:
      if (n < kIPv6HeaderBytes) return 1;
      t = kIPv6HeaderBytes;
      proto = p[6];
      for (std::size_t i = 8; i < kIPv6HeaderBytes; i += 8) h = fold(h, bytesAt(p + i, 8));
      h = fold(h, proto);
      ports = true;
      break;
    default:
      return 1;
  }
  if (ports && (proto == kProtoTCP || proto == kProtoUDP) && t + 4 <= n)
    h = fold(h, bytesAt(p + t, 4));
  return h == 0 ? 1 : h;
}

std::uint64_t FlowTable::Add(std::uint64_t key, std::size_t bytes, TimePoint now) {
  if (slots_.empty()) slots_.resize(kFlowSlots);
  slot& s = slots_[key & (kFlowSlots - 1)];
  if (s.key != key || now - s.last > kFlowIdle) {
    s.key = key;
    s.bytes = 0;
  }
  s.bytes += bytes;
  s.last = now;
  return s.bytes;
}

}  // namespace kestrune::core
