// oversize.cc: ICMP "fragmentation needed" and IPv4 fragmentation for packets
// larger than every path of the tunnel.
#include "core/oversize.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/classify.h"

namespace kestrune::core {

using namespace oversize_limits;

namespace {

// The IPv4 header length of a well-formed packet, or 0.
std::size_t headerBytes(ByteView p) {
  if (p.size() < classify_limits::kIPv4MinHeaderBytes || (p[0] >> 4) != 4) return 0;
  const std::size_t h = (std::size_t{p[0]} & 0x0F) * 4;
  const std::size_t total = GetU16(p.data() + 2);
  if (h < classify_limits::kIPv4MinHeaderBytes || total < h || total > p.size()) return 0;
  return h;
}

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) s += GetU16(p + i);
  if (n % 2 != 0) s += std::uint32_t{p[n - 1]} << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

void putIPv4Checksum(std::uint8_t* p, std::size_t h) {
  PutU16(p + 10, 0);
  PutU16(p + 10, checksum(p, h));
}

bool answerable(std::uint32_t src) {
  const std::uint32_t first = src >> 24;
  return first != 0 && first != 127 && first < 224;
}

bool icmpError(ByteView p, std::size_t h) {
  if (p[9] != classify_limits::kProtoICMP || p.size() < h + 1) return false;
  switch (p[h]) {  // the ICMP type
    case 3:        // destination unreachable
    case 4:        // source quench
    case 5:        // redirect
    case 11:       // time exceeded
    case 12:       // parameter problem
      return true;
    default:
      return false;
  }
}

}  // namespace

bool DontFragment(ByteView packet) {
  return headerBytes(packet) != 0 && (GetU16(packet.data() + 6) & kFlagDF) != 0;
}

Bytes FragNeeded(ByteView packet, std::uint32_t gateway, std::size_t mtu) {
  const std::size_t h = headerBytes(packet);
  if (h == 0 || (GetU16(packet.data() + 6) & kOffsetMask) != 0 || icmpError(packet, h)) return {};
  const std::uint32_t src = GetU32(packet.data() + 12);
  if (!answerable(src)) return {};
  const std::size_t total = GetU16(packet.data() + 2);
  const std::size_t quoted = std::min(total, kIcmpMaxBytes - 20 - kIcmpHeaderBytes);
  Bytes out(20 + kIcmpHeaderBytes + quoted, 0);
  std::uint8_t* o = out.data();
  o[0] = 0x45;
  PutU16(o + 2, static_cast<std::uint16_t>(out.size()));
  o[8] = kTtl;
  o[9] = classify_limits::kProtoICMP;
  PutU32(o + 12, gateway);
  PutU32(o + 16, src);
  putIPv4Checksum(o, 20);
  std::uint8_t* icmp = o + 20;
  icmp[0] = kIcmpUnreachable;
  icmp[1] = kIcmpFragNeeded;
  PutU16(icmp + 6, static_cast<std::uint16_t>(std::min<std::size_t>(mtu, 0xFFFF)));
  std::memcpy(icmp + kIcmpHeaderBytes, packet.data(), quoted);
  PutU16(icmp + 2, checksum(icmp, kIcmpHeaderBytes + quoted));
  return out;
}

std::vector<Bytes> Fragment(ByteView packet, std::size_t mtu) {
  const std::size_t h = headerBytes(packet);
  if (h == 0 || DontFragment(packet)) return {};
  const std::uint8_t* p = packet.data();
  // The header of the later fragments: the options marked copied, padded to 4 bytes.
  std::array<std::uint8_t, 60> later{};
  std::memcpy(later.data(), p, 20);
  std::size_t laterLen = 20;
  for (std::size_t i = 20; i < h;) {
    const std::uint8_t type = p[i];
    if (type == 0) break;  // end of options
    if (type == 1) {       // no-operation: not copied
      ++i;
      continue;
    }
    if (i + 1 >= h || p[i + 1] < 2 || i + p[i + 1] > h) break;
    const std::size_t len = p[i + 1];
    if ((type & kOptionCopied) != 0) {
      std::memcpy(later.data() + laterLen, p + i, len);
      laterLen += len;
    }
    i += len;
  }
  laterLen = (laterLen + 3) / 4 * 4;
  later[0] = static_cast<std::uint8_t>(0x40 | (laterLen / 4));

  const std::size_t total = GetU16(p + 2);
  const std::uint16_t flags = GetU16(p + 6);
  const std::size_t baseOffset = (flags & kOffsetMask) * std::size_t{8};
  const bool lastOfOriginal = (flags & kFlagMF) == 0;
  std::vector<Bytes> out;
  std::size_t at = h;  // next payload byte
  while (at < total) {
    const bool first = at == h;
    const std::size_t hl = first ? h : laterLen;
    if (mtu < hl + 8) return {};
    std::size_t take = std::min(total - at, (mtu - hl) / 8 * 8);
    const bool last = at + take == total;
    Bytes f(hl + take);
    std::memcpy(f.data(), first ? p : later.data(), hl);
    std::memcpy(f.data() + hl, p + at, take);
    PutU16(f.data() + 2, static_cast<std::uint16_t>(f.size()));
    const std::size_t offset = baseOffset + (at - h);
    const bool more = !last || !lastOfOriginal;
    PutU16(f.data() + 6, static_cast<std::uint16_t>((more ? kFlagMF : 0) | (offset / 8)));
    putIPv4Checksum(f.data(), hl);
    out.push_back(std::move(f));
    at += take;
  }
  return out;
}

}  // namespace kestrune::core
