// mss_clamp_test.cc: the MSS clamp on a table of segments: where it finds the
// option, what it changes, and that the TCP checksum stays valid (checked by
// summing the whole segment, not by the incremental formula under test).
#include "core/mss_clamp.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrune::core {
namespace {

constexpr std::uint8_t kSyn = 0x02, kAck = 0x10;

std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t s = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) s += GetU16(p + i);
  if (n % 2 != 0) s += std::uint32_t{p[n - 1]} << 8;
  return s;
}

// The ones' complement sum over the pseudo-header and the segment: 0xFFFF when valid.
std::uint16_t tcpSum(const Bytes& pkt) {
  const std::size_t h = (pkt[0] & 0x0F) * 4u;
  const std::size_t len = pkt.size() - h;
  std::uint32_t s = sum16(pkt.data() + 12, 8);  // source and destination
  s += 6 + static_cast<std::uint32_t>(len);
  s = sum16(pkt.data() + h, len, s);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}

// An IPv4 TCP segment with these IP options, TCP flags, TCP options and
// payload, with a valid checksum.
Bytes segment(std::vector<std::uint8_t> ipOpts, std::uint8_t flags,
              std::vector<std::uint8_t> tcpOpts, std::size_t payload = 0) {
  const std::size_t h = 20 + ipOpts.size();
  const std::size_t t = 20 + tcpOpts.size();
  Bytes p(h + t + payload, 0x5A);
  p[0] = static_cast<std::uint8_t>(0x40 | (h / 4));
  p[1] = 0;
  PutU16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
  PutU16(p.data() + 6, 0x4000);  // DF
  p[8] = 64;
  p[9] = 6;
  PutU32(p.data() + 12, 0x0A4D0002);
  PutU32(p.data() + 16, 0x5DB8D822);
  std::copy(ipOpts.begin(), ipOpts.end(), p.begin() + 20);
  std::uint8_t* tcp = p.data() + h;
  PutU16(tcp, 40000);
  PutU16(tcp + 2, 443);
  PutU32(tcp + 4, 0x01020304);
  PutU32(tcp + 8, 0);
  tcp[12] = static_cast<std::uint8_t>((t / 4) << 4);
  tcp[13] = flags;
  PutU16(tcp + 14, 64240);
  PutU16(tcp + 16, 0);
  PutU16(tcp + 18, 0);
  std::copy(tcpOpts.begin(), tcpOpts.end(), tcp + 20);
  PutU16(tcp + 16, static_cast<std::uint16_t>(~tcpSum(p)));
  return p;
}

const std::vector<std::uint8_t> kMss1460 = {2, 4, 0x05, 0xB4};

TEST(MssClamp, ATableOfSegments) {
  struct Case {
    const char* name;
    Bytes pkt;
    std::size_t offset;  // expected; 0: not a SYN with an MSS
    bool changed;
  };
  // A typical Linux SYN: MSS, SACK permitted, timestamps, NOP, window scale.
  const std::vector<std::uint8_t> linux = {2, 4, 0x05, 0xB4, 4, 2, 8, 10, 0, 0,
                                           0, 1, 0,    0,    0, 0, 1, 3,  3, 7};
  // One NOP first puts the MSS value at an odd offset.
  const std::vector<std::uint8_t> odd = {1, 2, 4, 0x05, 0xB4, 1, 1, 1};
  const Case cases[] = {
      {"SYN with MSS alone", segment({}, kSyn, kMss1460), 40 + 2, true},
      {"SYN with the usual options", segment({}, kSyn, linux), 40 + 2, true},
      {"MSS at an odd offset", segment({}, kSyn, odd), 40 + 3, true},
      {"IPv4 options before the TCP header", segment({1, 1, 1, 0}, kSyn, kMss1460), 44 + 2, true},
      {"SYN-ACK", segment({}, kSyn | kAck, kMss1460), 40 + 2, true},
      {"SYN carrying data", segment({}, kSyn, kMss1460, 100), 40 + 2, true},
      {"MSS already small", segment({}, kSyn, {2, 4, 0x02, 0x18}), 40 + 2, false},
      {"MSS exactly the limit", segment({}, kSyn, {2, 4, 0x05, 0x04}), 40 + 2, false},
      {"no SYN", segment({}, kAck, kMss1460), 0, false},
      {"SYN without MSS", segment({}, kSyn, {1, 1, 4, 2}), 0, false},
      {"option list ends before MSS", segment({}, kSyn, {0, 0, 0, 0, 2, 4, 5, 0xB4}), 0, false},
      {"option of length 0", segment({}, kSyn, {8, 0, 2, 4, 5, 0xB4, 0, 0}), 0, false},
      {"MSS option of the wrong length", segment({}, kSyn, {2, 3, 5, 1}), 0, false},
  };
  constexpr std::uint16_t kLimit = 1284;  // a 1400-byte path: 1400 - 76 - 40
  for (const Case& c : cases) {
    Bytes p = c.pkt;
    const std::size_t at = SynMssOffset(p);
    EXPECT_EQ(at, c.offset) << c.name;
    if (at == 0) continue;
    const std::uint16_t before = GetU16(p.data() + at);
    EXPECT_EQ(ClampMss(p, at, kLimit), c.changed) << c.name;
    EXPECT_EQ(GetU16(p.data() + at), c.changed ? kLimit : before) << c.name;
    EXPECT_EQ(tcpSum(p), 0xFFFF) << c.name << ": checksum";
    Bytes rest = c.pkt;  // nothing else moved
    if (c.changed) PutU16(rest.data() + at, kLimit);
    for (std::size_t i = 0; i < p.size(); ++i) {
      const std::size_t h = (p[0] & 0x0F) * 4u;
      if (i != h + 16 && i != h + 17) {
        EXPECT_EQ(p[i], rest[i]) << c.name << " byte " << i;
      }
    }
  }
}

TEST(MssClamp, NotTcpOrNotTheFirstFragment) {
  Bytes udp = segment({}, kSyn, kMss1460);
  udp[9] = 17;
  EXPECT_EQ(SynMssOffset(udp), 0u);
  Bytes later = segment({}, kSyn, kMss1460);
  PutU16(later.data() + 6, 0x2000 | 185);  // a later fragment
  EXPECT_EQ(SynMssOffset(later), 0u);
  Bytes cut = segment({}, kSyn, kMss1460);
  cut.resize(42);  // the options are missing
  EXPECT_EQ(SynMssOffset(cut), 0u);
  EXPECT_EQ(SynMssOffset(Bytes(19, 0x45)), 0u);
}

TEST(MssClamp, MssForAnIpSize) {
  EXPECT_EQ(MssFor(1420), 1380);
  EXPECT_EQ(MssFor(1324), 1284);
  EXPECT_EQ(MssFor(40), 0);
}

}  // namespace
}  // namespace kestrune::core
