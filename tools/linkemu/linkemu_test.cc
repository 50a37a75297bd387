// linkemu_test.cc: the link emulator's decisions (hold order, loss, cuts) and
// its control language, without the kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tools/linkemu/control.h"
#include "tools/linkemu/delay_line.h"

namespace kestrune::linkemu {
namespace {

using std::chrono::milliseconds;

// Drives DelayLine and the control functions with made-up times, so no test sleeps or reads a
// clock. The DelayLine tests configure a line, feed it packets through Arrive and step time by
// hand through the release calls, checking the returned packet id and the counters. The control
// tests parse text into commands, apply them to a vector of lines and compare the state text.
// Times are offsets from one fixed start, so each due time can be worked out by hand.
const TimePoint kStart{std::chrono::seconds(100)};

TEST(DelayLine, ReleasesInArrivalOrderWhenDue) {
  DelayLine line(1, 7);
  line.Configure({milliseconds(40), 0, false});
  ASSERT_EQ(line.Arrive(kStart, 10, 1500), Arrival::Held);
  ASSERT_EQ(line.Arrive(kStart + milliseconds(5), 11, 1500), Arrival::Held);
  EXPECT_EQ(line.NextDue(), kStart + milliseconds(40));

  // One millisecond early must release nothing; a packet goes out when the time equals its due
  // time, not only after it.
  EXPECT_FALSE(line.ReleaseDue(kStart + milliseconds(39)));
  EXPECT_EQ(line.ReleaseDue(kStart + milliseconds(40)), 10u);
  // A late wake releases everything due at once, reporting the last id.
  ASSERT_EQ(line.Arrive(kStart + milliseconds(6), 12, 100), Arrival::Held);
  // Packet 11 is due at 45 ms and packet 12 at 6 + 40 = 46 ms, so this wake at 47 ms finds them 2
  // ms and 1 ms late.
  EXPECT_EQ(line.ReleaseDue(kStart + milliseconds(47)), 12u);
  EXPECT_EQ(line.Held(), 0u);
  EXPECT_EQ(line.NextDue(), kUnsetTime);
  EXPECT_EQ(line.Stats().passed, 3u);
  // 1500 + 1500 + 100 bytes.
  EXPECT_EQ(line.Stats().passedBytes, 3100u);
  EXPECT_EQ(line.Stats().lateMax, milliseconds(2));  // packet 11, due at 45 ms
  // Only packet 11 counts: packet 12 is exactly 1 ms late, and the limit itself is not over it.
  EXPECT_EQ(line.Stats().lateOver1ms, 1u);
}

TEST(DelayLine, ShorterDelayNeverOvertakesHeldPackets) {
  DelayLine line(1, 7);
  line.Configure({milliseconds(80), 0, false});
  ASSERT_EQ(line.Arrive(kStart, 1, 1500), Arrival::Held);
  line.Configure({milliseconds(10), 0, false});
  ASSERT_EQ(line.Arrive(kStart + milliseconds(1), 2, 1500), Arrival::Held);
  // Packet 2 would be due at 11 ms, but may not pass packet 1 (due at 80 ms).
  EXPECT_FALSE(line.ReleaseDue(kStart + milliseconds(20)));
  // Both packets leave in this one call, and the returned id is that of the later one.
  EXPECT_EQ(line.ReleaseDue(kStart + milliseconds(80)), 2u);
  // Once drained, the short delay applies on its own.
  ASSERT_EQ(line.Arrive(kStart + milliseconds(100), 3, 1500), Arrival::Held);
  EXPECT_EQ(line.NextDue(), kStart + milliseconds(110));
}

// The down flag is judged on arrival, so a packet already held keeps its due time and still leaves
// while the line is down.
TEST(DelayLine, DownCutsNewPacketsButDeliversThoseInFlight) {
  DelayLine line(2, 7);
  line.Configure({milliseconds(10), 0, false});
  ASSERT_EQ(line.Arrive(kStart, 1, 1500), Arrival::Held);
  line.Configure({milliseconds(10), 0, true});
  EXPECT_EQ(line.Arrive(kStart + milliseconds(1), 2, 1500), Arrival::Cut);
  EXPECT_EQ(line.ReleaseDue(kStart + milliseconds(10)), 1u);
  line.Configure({milliseconds(10), 0, false});
  EXPECT_EQ(line.Arrive(kStart + milliseconds(20), 3, 1500), Arrival::Held);
  // The count survives Configure: bringing the line up again does not reset it.
  EXPECT_EQ(line.Stats().cut, 1u);
}

TEST(DelayLine, LossMatchesItsFractionAndRepeatsWithTheSeed) {
  constexpr int kPackets = 20000;
  // Each call builds a new DelayLine, so the random stream starts again from the seed and two
  // calls with equal arguments can be compared packet by packet.
  auto draw = [](std::uint16_t queue, std::uint64_t seed, double loss) {
    DelayLine line(queue, seed);
    line.Configure({{}, loss, false});
    std::vector<bool> lost;
    for (int i = 0; i < kPackets; ++i) {
      lost.push_back(line.Arrive(kStart, static_cast<std::uint32_t>(i), 100) == Arrival::Lost);
      // With zero delay a held packet is due at once; releasing it here keeps the line from
      // filling up over 20000 arrivals.
      line.ReleaseDue(kStart);
    }
    return lost;
  };
  for (double loss : {0.0, 0.01, 0.2, 1.0}) {
    const auto a = draw(1, 42, loss);
    EXPECT_EQ(a, draw(1, 42, loss)) << "loss " << loss;
    const double measured = static_cast<double>(std::count(a.begin(), a.end(), true)) / kPackets;
    // The tolerance is 200 packets of 20000. At loss 0.2 the standard deviation is about 57
    // packets, and the fixed seed makes the result the same on every run.
    EXPECT_NEAR(measured, loss, 0.01) << "loss " << loss;
  }
  // Queues sharing a seed draw different streams.
  EXPECT_NE(draw(1, 42, 0.5), draw(2, 42, 0.5));
}

TEST(DelayLine, ReleaseAllEmptiesEarly) {
  DelayLine line(1, 7);
  line.Configure({milliseconds(500), 0, false});
  ASSERT_EQ(line.Arrive(kStart, 5, 100), Arrival::Held);
  ASSERT_EQ(line.Arrive(kStart, 6, 100), Arrival::Held);
  // Both packets are due at 500 ms but leave at 1 ms; as with ReleaseDue, the last id is returned,
  // and a second call on the empty line reports nothing.
  EXPECT_EQ(line.ReleaseAll(kStart + milliseconds(1)), 6u);
  EXPECT_EQ(line.Held(), 0u);
  EXPECT_FALSE(line.ReleaseAll(kStart + milliseconds(2)));
}

struct CommandCase {
  const char* line;
  bool ok;
  const char* error;  // expected text when refused
};

// The refused lines pin the exact error text. Two are easy to break: nan compares false with both
// bounds, so a check for "below 0 or above 60000" would let it through, and 70000 is a number but
// does not fit the 16-bit queue type.
TEST(Control, ParsesAndRefusesCommands) {
  const CommandCase cases[] = {
      {"set 1,11 delay=10 loss=0.01 down=1 seq=7", true, ""},
      {"set 3 delay=0.5", true, ""},
      {"  stats   seq=9 ", true, ""},
      {"set 1 delay=60001", false, "delay 60001 ms out of range 0..60000"},
      {"set 1 delay=-1", false, "delay -1 ms out of range 0..60000"},
      {"set 1 delay=nan", false, "delay nan ms out of range 0..60000"},
      {"set 1 loss=1.5", false, "loss 1.5 out of range 0..1"},
      {"set 1 down=yes", false, "bad down \"yes\" (want 0 or 1)"},
      {"set 1,x down=1", false, "set: bad queue number \"x\""},
      {"set 70000 down=1", false, "set: bad queue number \"70000\""},
      {"set", false, "set: no queues"},
      {"set 1 rate=5", false, "unknown setting \"rate\""},
      {"set 1 delay", false, "bad argument \"delay\""},
      {"stats down=1", false, "stats takes only seq"},
      {"reboot", false, "unknown command \"reboot\""},
      {"", false, "empty control line"},
  };
  for (const auto& c : cases) {
    auto r = ParseCommand(c.line);
    EXPECT_EQ(r.has_value(), c.ok) << c.line;
    // The error is read only when there is one; a line accepted by mistake has already failed the
    // check above.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().text, c.error) << c.line;
    }
  }
  auto full = ParseCommand("set 1,11 delay=10 loss=0.01 down=1 seq=7");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->queues, (std::vector<std::uint16_t>{1, 11}));
  EXPECT_EQ(*full->delay, milliseconds(10));
  EXPECT_DOUBLE_EQ(*full->loss, 0.01);
  EXPECT_TRUE(*full->down);
  EXPECT_EQ(full->seq, 7u);
  // The sequence number is found even though the delay makes the line unparsable; without one the
  // result is 0.
  EXPECT_EQ(SeqOf("set 1 delay=bad seq=12"), 12u);
  EXPECT_EQ(SeqOf("garbage"), 0u);
  EXPECT_FALSE(ParseCommand(std::string(600, 'x')));
}

// The form is queue, then optionally delay in milliseconds and loss, split by colons. A missing
// delay means zero; a fourth field, a negative delay or a loss above 1 is refused.
TEST(Control, ParsesQueueSettings) {
  auto plain = ParseQueueSetting("12");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->queue, 12);
  EXPECT_EQ(plain->config.delay, Duration{});
  auto full = ParseQueueSetting("3:80:0.05");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->config.delay, milliseconds(80));
  EXPECT_DOUBLE_EQ(full->config.loss, 0.05);
  for (const char* bad : {"", "a", "1:2:3:4", "1:-5", "1:10:2"})
    EXPECT_FALSE(ParseQueueSetting(bad)) << bad;
}

TEST(Control, ApplyChangesOnlyNamedFieldsAndNothingOnUnknownQueue) {
  std::vector<DelayLine> lines;
  lines.emplace_back(1, 1);
  lines.emplace_back(11, 1);
  lines[0].Configure({milliseconds(10), 0.1, false});

  auto cut = ParseCommand("set 1,11 down=1");
  ASSERT_TRUE(cut);
  ASSERT_TRUE(Apply(*cut, lines));
  EXPECT_TRUE(lines[0].Config().down);
  EXPECT_TRUE(lines[1].Config().down);
  EXPECT_EQ(lines[0].Config().delay, milliseconds(10));  // untouched
  EXPECT_DOUBLE_EQ(lines[0].Config().loss, 0.1);

  // Queue 1 exists and comes first, so Apply has to check every queue before changing one;
  // otherwise queue 1 would already be up again when queue 5 is refused.
  auto bad = ParseCommand("set 1,5 down=0");
  ASSERT_TRUE(bad);
  auto r = Apply(*bad, lines);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "queue 5 is not served");
  EXPECT_TRUE(lines[0].Config().down);  // the refused line changed nothing
}

TEST(Control, StateTextAndKernelCounters) {
  std::vector<DelayLine> lines;
  lines.emplace_back(2, 1);
  lines[0].Configure({milliseconds(40), 0.25, true});
  // The whole text is compared, so field order, spacing and the number of decimals are fixed: a
  // change to any of them fails here.
  EXPECT_EQ(StateText(4, "ok", lines),
            "seq 4 ok\n"
            "queue 2 delay_ms 40.000 loss 0.250000 down 1 held 0 passed 0 bytes 0 lost 0 cut 0 "
            "maxheld 0 late_avg_us 0.0 late_max_us 0.0 late_over_1ms 0\n");

  // The sixth and seventh columns are the two drop counts, 3 and 4 for queue 1. A row that does
  // not parse is skipped without losing the others.
  const auto k = ParseKernelQueues(
      "    1  12345     0 2    64     3     4   900  1\n"
      "   11  12345     2 2    64     0     0  1200  1\n"
      "garbage\n");
  ASSERT_EQ(k.size(), 2u);
  EXPECT_EQ(k.at(1).queueDropped, 3u);
  EXPECT_EQ(k.at(1).userDropped, 4u);
  EXPECT_EQ(k.at(11).queueDropped, 0u);
}

}  // namespace
}  // namespace kestrune::linkemu
