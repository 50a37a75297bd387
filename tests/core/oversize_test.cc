// oversize_test.cc: what happens to a packet larger than every path: the ICMP
// answer a router would send for a Don't Fragment packet, and fragments for
// any other, checked by reassembling them.
#include "core/oversize.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrune::core {
namespace {

constexpr std::uint32_t kGateway = 0x0A4D0001;  // 10.77.0.1
constexpr std::uint32_t kSource = 0x0A4D0002;

std::uint16_t sum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) s += GetU16(p + i);
  if (n % 2 != 0) s += std::uint32_t{p[n - 1]} << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}

Bytes packet(std::size_t len, std::uint8_t proto, bool df, std::vector<std::uint8_t> opts = {}) {
  const std::size_t h = 20 + opts.size();
  Bytes p(len);
  for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<std::uint8_t>(i * 7);
  p[0] = static_cast<std::uint8_t>(0x40 | (h / 4));
  p[1] = 0;
  PutU16(p.data() + 2, static_cast<std::uint16_t>(len));
  PutU16(p.data() + 4, 0x1234);
  PutU16(p.data() + 6, df ? 0x4000 : 0);
  p[8] = 64;
  p[9] = proto;
  PutU16(p.data() + 10, 0);
  PutU32(p.data() + 12, kSource);
  PutU32(p.data() + 16, 0x5DB8D822);
  std::copy(opts.begin(), opts.end(), p.begin() + 20);
  PutU16(p.data() + 10, static_cast<std::uint16_t>(~sum(p.data(), h)));
  return p;
}

TEST(FragNeeded, AnswersAsARouterWould) {
  const Bytes big = packet(1420, 6, true);
  ASSERT_TRUE(DontFragment(big));
  const Bytes icmp = FragNeeded(big, kGateway, 1324);
  ASSERT_EQ(icmp.size(), 576u) << "quotes as much as fits in 576 bytes";
  EXPECT_EQ(icmp[0], 0x45);
  EXPECT_EQ(GetU16(icmp.data() + 2), 576);
  EXPECT_EQ(icmp[9], 1);
  EXPECT_EQ(GetU32(icmp.data() + 12), kGateway);
  EXPECT_EQ(GetU32(icmp.data() + 16), kSource);
  EXPECT_EQ(sum(icmp.data(), 20), 0xFFFF) << "IP checksum";
  EXPECT_EQ(icmp[20], 3);
  EXPECT_EQ(icmp[21], 4);
  EXPECT_EQ(GetU16(icmp.data() + 26), 1324) << "next-hop MTU";
  EXPECT_EQ(sum(icmp.data() + 20, icmp.size() - 20), 0xFFFF) << "ICMP checksum";
  EXPECT_TRUE(std::equal(icmp.begin() + 28, icmp.end(), big.begin())) << "the packet quoted";

  const Bytes small = packet(100, 17, true);
  EXPECT_EQ(FragNeeded(small, kGateway, 68).size(), 20u + 8u + 100u) << "quoted whole";
}

TEST(FragNeeded, NoAnswerWhereARouterGivesNone) {
  Bytes unreachable = packet(1420, 1, true);
  unreachable[20] = 3;  // itself an ICMP error
  Bytes echo = packet(1420, 1, true);
  echo[20] = 8;  // an echo request is answered
  Bytes later = packet(1420, 17, true);
  PutU16(later.data() + 6, 0x4000 | 185);
  Bytes multicast = packet(1420, 17, true);
  PutU32(multicast.data() + 12, 0xE0000001);
  Bytes zero = packet(1420, 17, true);
  PutU32(zero.data() + 12, 0);
  Bytes ipv6(1420, 0x60);
  EXPECT_TRUE(FragNeeded(unreachable, kGateway, 1324).empty());
  EXPECT_FALSE(FragNeeded(echo, kGateway, 1324).empty());
  EXPECT_TRUE(FragNeeded(later, kGateway, 1324).empty());
  EXPECT_TRUE(FragNeeded(multicast, kGateway, 1324).empty());
  EXPECT_TRUE(FragNeeded(zero, kGateway, 1324).empty());
  EXPECT_TRUE(FragNeeded(ipv6, kGateway, 1324).empty());
}

// Reassembles fragments by offset; checks each one's header on the way.
Bytes reassemble(const std::vector<Bytes>& frags, std::size_t mtu, std::size_t* firstHeader) {
  std::map<std::size_t, Bytes> parts;
  bool sawLast = false;
  for (const Bytes& f : frags) {
    const std::size_t h = (f[0] & 0x0F) * 4u;
    EXPECT_LE(f.size(), mtu);
    EXPECT_EQ(GetU16(f.data() + 2), f.size());
    EXPECT_EQ(sum(f.data(), h), 0xFFFF);
    EXPECT_EQ(GetU16(f.data() + 4), 0x1234) << "same identification";
    const std::uint16_t flags = GetU16(f.data() + 6);
    const std::size_t off = (flags & 0x1FFF) * 8u;
    if (off == 0) *firstHeader = h;
    const bool more = (flags & 0x2000) != 0;
    if (more) {
      EXPECT_EQ((f.size() - h) % 8, 0u) << "only the last may end off an 8-byte step";
    }
    if (!more) sawLast = true;
    parts[off] = Bytes(f.begin() + static_cast<long>(h), f.end());
  }
  EXPECT_TRUE(sawLast);
  Bytes payload;
  for (const auto& [off, b] : parts) {
    EXPECT_EQ(off, payload.size()) << "no gap or overlap";
    payload.insert(payload.end(), b.begin(), b.end());
  }
  return payload;
}

TEST(Fragment, CutsIntoPiecesThatFitAndReassemble) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> opts;
    std::size_t len, mtu, count, laterHeader;
  };
  const Case cases[] = {
      {"no options", {}, 3000, 1324, 3, 20},
      {"exactly two", {}, 20 + 2 * 1296, 1324, 2, 20},
      // A record-route option (not copied) stays in the first fragment; a
      // security option (copied, type 130) goes into every one.
      {"option not copied", {7, 7, 4, 0, 0, 0, 0, 0}, 3000, 1324, 3, 20},
      {"option copied", {130, 6, 1, 2, 3, 4, 1, 0}, 3000, 1324, 3, 28},
  };
  for (const Case& c : cases) {
    const Bytes p = packet(c.len, 17, false, c.opts);
    const std::vector<Bytes> frags = Fragment(p, c.mtu);
    ASSERT_EQ(frags.size(), c.count) << c.name;
    std::size_t firstHeader = 0;
    const Bytes payload = reassemble(frags, c.mtu, &firstHeader);
    const std::size_t h = 20 + c.opts.size();
    EXPECT_EQ(firstHeader, h) << c.name;
    EXPECT_TRUE(
        std::equal(payload.begin(), payload.end(), p.begin() + static_cast<long>(h), p.end()))
        << c.name;
    EXPECT_EQ(payload.size(), c.len - h) << c.name;
    EXPECT_EQ((frags.back()[0] & 0x0F) * 4u, c.laterHeader) << c.name;
  }
}

TEST(Fragment, NeverWhereItMustNot) {
  EXPECT_TRUE(Fragment(packet(3000, 17, true), 1324).empty()) << "Don't Fragment";
  EXPECT_TRUE(Fragment(packet(3000, 17, false), 27).empty()) << "no room for 8 bytes";
  Bytes cut = packet(3000, 17, false);
  cut.resize(1000);  // shorter than its length field
  EXPECT_TRUE(Fragment(cut, 500).empty());
}

// A fragment of a fragment keeps its place in the original datagram.
TEST(Fragment, AFragmentIsCutFurther) {
  Bytes p = packet(2020, 17, false);
  PutU16(p.data() + 6, 0x2000 | 100);  // more follow; at 800 bytes
  PutU16(p.data() + 10, 0);
  PutU16(p.data() + 10, static_cast<std::uint16_t>(~sum(p.data(), 20)));
  const std::vector<Bytes> frags = Fragment(p, 1020);
  ASSERT_EQ(frags.size(), 2u);
  EXPECT_EQ(GetU16(frags[0].data() + 6), 0x2000 | 100);
  EXPECT_EQ(GetU16(frags[1].data() + 6), 0x2000 | (100 + 125)) << "still more to come";
}

}  // namespace
}  // namespace kestrune::core
