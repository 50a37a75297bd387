// wire_test.cc: layouts and bounds of the header and the inner packets.
#include "core/wire.h"

#include <gtest/gtest.h>

namespace kestrune::core {
namespace {

TEST(Wire, HeaderRoundTripAndShortDatagrams) {
  Bytes d(wire::kMinSealedBytes);
  PutHeader(d.data(), 0xA1B2C3D4, 7, 0x0102030405060708ULL);
  EXPECT_EQ(d[0], TypeSealed);
  EXPECT_EQ(d[1], 0xA1);
  EXPECT_EQ(d[13], 0x08);
  auto h = ParseHeader(d);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->session, 0xA1B2C3D4u);
  EXPECT_EQ(h->path, 7);
  EXPECT_EQ(h->counter, 0x0102030405060708ULL);

  auto shortOne = ParseHeader(ByteView(d).first(29));
  ASSERT_FALSE(shortOne);
  EXPECT_EQ(shortOne.error().text, "kestrune: packet too short");
}

struct FeedbackCase {
  std::size_t count;
  std::size_t length;
  bool ok;
};

TEST(Wire, FeedbackLengthRules) {
  const FeedbackCase cases[] = {
      {0, 6, true},    // an empty report is valid
      {0, 5, false},   // shorter than the fixed part
      {2, 47, false},  // one byte short of two entries
      {2, 48, true},
      {2, 60, true},  // trailing bytes are ignored
      {255, 6 + 21 * 255, true},
      {255, 6 + 21 * 254, false},
  };
  for (const auto& c : cases) {
    Bytes p(c.length);
    p[0] = KindFeedback;
    if (c.length > 5) p[5] = static_cast<std::uint8_t>(c.count);
    auto fb = parseFeedback(p);
    EXPECT_EQ(fb.has_value(), c.ok) << c.count << "/" << c.length;
    if (fb) {
      EXPECT_EQ(fb->entries.size(), c.count);
    }
  }
}

TEST(Wire, FeedbackRoundTrip) {
  const FeedbackEntry in[] = {{1, 1476, 1, 0}, {200, ~0ULL, 1ULL << 40, 0xFFFFFFFF}};
  Bytes buf;
  appendFeedback(buf, 123456, in);
  ASSERT_EQ(buf.size(), 6u + 2 * 21);
  auto fb = parseFeedback(buf);
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->sentMs, 123456u);
  ASSERT_EQ(fb->entries.size(), 2u);
  EXPECT_EQ(fb->entries[1].Path, 200);
  EXPECT_EQ(fb->entries[1].Bytes, ~0ULL);
  EXPECT_EQ(fb->entries[1].Pkts, 1ULL << 40);
  EXPECT_EQ(fb->entries[1].Highest, 0xFFFFFFFFu);
}

TEST(Wire, DataPacketSizesAndFields) {
  Bytes inner(wire::kDataHeaderBytes + 1400);
  putDataHeader(inner.data(), true, 1ULL << 63, 0xFFFFFFFF, 77);
  EXPECT_EQ(inner.size(), 1418u);
  EXPECT_EQ(inner.size() + wire::kHeaderBytes + wire::kTagBytes, 1448u);
  EXPECT_EQ(AccountedBytes(1400), 1476u);
  EXPECT_EQ(inner.size() + wire::kReceiverOverheadBytes, AccountedBytes(1400));
  auto h = readDataHeader(inner.data());
  EXPECT_TRUE(h.immediate);
  EXPECT_EQ(h.seq, 1ULL << 63);
  EXPECT_EQ(h.pathSeq, 0xFFFFFFFFu);
  EXPECT_EQ(h.sentMs, 77u);
}

TEST(Wire, SerialComparisonAndPongRtt) {
  EXPECT_TRUE(SeqNewer(0, 0xFFFFFFFF));
  EXPECT_FALSE(SeqNewer(0xFFFFFFFF, 0));
  EXPECT_FALSE(SeqNewer(5, 5));
  std::uint8_t ping[5], pong[5];
  putPing(ping, 1000);
  putPong(pong, ping);
  EXPECT_EQ(pong[0], KindPong);
  EXPECT_EQ(MsDiff(1040, GetU32(pong + 1)), 40);
  EXPECT_EQ(MsDiff(990, GetU32(pong + 1)), -10);  // echo later than now: passed on negative
  EXPECT_EQ(MsDiff(5, 0xFFFFFFFB), 10);           // across the 32-bit wrap
}

struct InnerCase {
  Bytes packet;
  std::uint8_t kind;  // 0: ignored
};

TEST(Wire, InnerKindChecksEachKindsLength) {
  const InnerCase cases[] = {
      {Bytes(18, 0), 0},  // kind 0 is unknown
      {[] {
         Bytes b(18);
         b[0] = KindData;
         return b;
       }(),
       KindData},
      {[] {
         Bytes b(17);
         b[0] = KindData;
         return b;
       }(),
       0},
      {Bytes{KindPing, 0, 0, 0, 0}, KindPing},
      {Bytes{KindPong, 0, 0, 0}, 0},
      {Bytes{KindFeedback, 0, 0, 0, 0, 0}, KindFeedback},
      {Bytes{KindFeedback, 0, 0, 0, 0, 1}, 0},  // claims one entry, carries none
      {Bytes{KindFeedback, 0, 0, 0}, 0},
      {Bytes{KindPathRemoved, 3}, KindPathRemoved},
      {Bytes{KindPathRemoved}, 0},
      {Bytes{KindClose}, KindClose},
      {Bytes{99, 1, 2}, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto k = innerKind(cases[i].packet);
    ASSERT_TRUE(k) << "case " << i;
    EXPECT_EQ(*k, cases[i].kind) << "case " << i;
  }
  auto empty = innerKind(ByteView{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "kestrune: packet too short");
}

}  // namespace
}  // namespace kestrune::core
