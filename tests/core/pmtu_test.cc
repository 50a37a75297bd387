// pmtu_test.cc: the MTU search of one path, in virtual time, against a model
// link that carries datagrams up to its MTU and acknowledges them one round
// trip later.
#include "core/pmtu.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace kestrune::core {
namespace {

using namespace std::chrono_literals;
using Phase = PmtuSearch::Phase;

constexpr std::size_t kFull = 1496;  // a 1420-byte tunnel MTU + 76
constexpr Duration kRtt = 40ms;
constexpr Duration kStep = 5ms;  // the session's tick

// A link in virtual time: probes up to mtu come back after kRtt, unless
// lose(n) says probe n (counted from 1) is lost; answers=false plays a peer
// that ignores probes.
struct Link {
  std::size_t mtu = 1500;
  bool answers = true;
  bool alive = true;
  std::function<bool(int)> lose = [](int) { return false; };

  TimePoint now{std::chrono::seconds(1)};
  int sent = 0;
  struct Ack {
    TimePoint at;
    std::uint32_t id;
  };
  std::deque<Ack> acks;

  // Ticks until the search stops probing or the time runs out; returns the time taken.
  Duration run(PmtuSearch& s, Duration limit = 60s) {
    const TimePoint start = now;
    while (now - start < limit) {
      step(s);
      if (!s.probing() && acks.empty()) break;
    }
    return now - start;
  }
  void step(PmtuSearch& s) {
    while (!acks.empty() && acks.front().at <= now) {
      s.OnAck(now, acks.front().id);
      acks.pop_front();
    }
    if (const auto p = s.Next(now, kRtt, alive)) {
      ++sent;
      if (alive && answers && p->size <= mtu && !lose(sent)) acks.push_back({now + kRtt, p->id});
    }
    now += kStep;
  }
};

TEST(PmtuSearch, FindsTheLinksSizeToTheByte) {
  struct Case {
    const char* name;
    std::size_t linkMtu;
    bool answers;
    Phase phase;
    std::size_t usable;
    int maxProbes;
  };
  const Case cases[] = {
      {"full size passes: one probe, one round trip", 1500, true, Phase::Settled, kFull, 1},
      {"exactly the full size", kFull, true, Phase::Settled, kFull, 1},
      {"PPPoE line", 1492, true, Phase::Settled, 1492, 40},
      {"mobile network", 1400, true, Phase::Settled, 1400, 40},
      {"the base size only", 1200, true, Phase::Settled, 1200, 40},
      {"one byte over the base", 1201, true, Phase::Settled, 1201, 40},
      // A path below the base size, like a peer that ignores probes, never
      // answers: the path keeps the full size, as before probes existed.
      {"below the base size", 1100, true, Phase::Off, kFull, 6},
      {"peer ignores probes", 1500, false, Phase::Off, kFull, 6},
  };
  for (const Case& c : cases) {
    Link link;
    link.mtu = c.linkMtu;
    link.answers = c.answers;
    PmtuSearch s;
    s.Start(link.now, kFull);
    EXPECT_EQ(s.usable(), pmtu_limits::kBaseBytes) << c.name << ": the base size until confirmed";
    const Duration took = link.run(s);
    EXPECT_EQ(s.phase(), c.phase) << c.name;
    EXPECT_EQ(s.usable(), c.usable) << c.name;
    EXPECT_LE(link.sent, c.maxProbes) << c.name;
    EXPECT_LT(took, 5s) << c.name;  // the user sees it within 5 s of connecting
  }
}

TEST(PmtuSearch, NoProbeBeforeARoundTripOrWhileDead) {
  PmtuSearch s;
  const TimePoint t{std::chrono::seconds(1)};
  s.Start(t, kFull);
  EXPECT_FALSE(s.Next(t, std::nullopt, true)) << "no round trip yet: no timeout to wait for";
  EXPECT_FALSE(s.Next(t, kRtt, false)) << "a dead path says nothing about sizes";
  const auto p = s.Next(t, kRtt, true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size, kFull) << "the full size first";
  EXPECT_FALSE(s.Next(t + 50ms, kRtt, true)) << "one probe at a time";
}

// A tunnel MTU so small that its datagrams fit the base size: nothing to search.
TEST(PmtuSearch, AFullSizeAtTheBaseNeedsNoSearch) {
  PmtuSearch s;
  const TimePoint t{std::chrono::seconds(1)};
  s.Start(t, 1000);
  EXPECT_EQ(s.phase(), Phase::Settled);
  EXPECT_EQ(s.usable(), 1000u);
  EXPECT_FALSE(s.Next(t, kRtt, true));
}

// Two lost probes of one size do not make it too large; the third does.
TEST(PmtuSearch, ScatteredLossDoesNotShrinkThePath) {
  Link link;
  link.mtu = 1400;
  link.lose = [](int n) { return n % 3 != 0; };  // two of every three probes lost
  PmtuSearch s;
  s.Start(link.now, kFull);
  link.run(s);
  EXPECT_EQ(s.usable(), 1400u);
}

// Probes lost while the path is dead are sent again once it is back.
TEST(PmtuSearch, ProbesLostWhileDeadDoNotCount) {
  Link link;
  link.mtu = 1500;
  PmtuSearch s;
  s.Start(link.now, kFull);
  link.alive = false;
  for (int i = 0; i < 400; ++i) link.step(s);  // 2 s
  EXPECT_TRUE(s.searching());
  link.alive = true;
  link.run(s);
  EXPECT_EQ(s.usable(), kFull);
}

TEST(PmtuSearch, ABlackHoleFallsBackAndSearchesAgain) {
  Link link;
  link.mtu = 1500;
  PmtuSearch s;
  s.Start(link.now, kFull);
  link.run(s);
  ASSERT_EQ(s.usable(), kFull);

  // The loss had another cause: the size holds, and for a while no check follows.
  s.Suspect(link.now);
  EXPECT_EQ(s.phase(), Phase::Confirming);
  link.run(s);
  EXPECT_EQ(s.phase(), Phase::Settled);
  EXPECT_EQ(s.usable(), kFull);
  const int sent = link.sent;
  s.Suspect(link.now);
  EXPECT_EQ(s.phase(), Phase::Settled) << "checked less than 5 s ago";

  // The route changes to a smaller link that drops large datagrams silently.
  link.now += pmtu_limits::kSuspectPeriod;
  link.mtu = 1400;
  s.Suspect(link.now);
  EXPECT_EQ(s.usable(), kFull) << "it keeps its size while the check runs";
  const Duration took = link.run(s);
  EXPECT_EQ(s.phase(), Phase::Settled);
  EXPECT_EQ(s.usable(), 1400u);
  EXPECT_LT(took, 5s);
  EXPECT_GT(link.sent, sent);
}

TEST(PmtuSearch, BelowTheFullSizeItSearchesUpwardAgainAfterTenMinutes) {
  Link link;
  link.mtu = 1400;
  PmtuSearch s;
  s.Start(link.now, kFull);
  link.run(s);
  ASSERT_EQ(s.usable(), 1400u);
  link.mtu = 1500;
  link.now += pmtu_limits::kRaisePeriod - 1s;
  link.step(s);
  EXPECT_EQ(s.phase(), Phase::Settled) << "not yet";
  link.now += 1s;
  link.step(s);
  EXPECT_TRUE(s.searching());
  EXPECT_EQ(s.usable(), 1400u) << "what it has confirmed stays usable meanwhile";
  link.run(s);
  EXPECT_EQ(s.usable(), kFull);
}

// An acknowledgement that comes after its probe was given up is ignored: the
// search has moved on.
TEST(PmtuSearch, ALateAckIsIgnored) {
  PmtuSearch s;
  TimePoint t{std::chrono::seconds(1)};
  s.Start(t, kFull);
  const auto first = s.Next(t, kRtt, true);
  ASSERT_TRUE(first);
  t += 200ms;  // past its timeout
  const auto second = s.Next(t, kRtt, true);
  ASSERT_TRUE(second);
  s.OnAck(t, first->id);
  EXPECT_TRUE(s.searching());
  EXPECT_EQ(s.usable(), pmtu_limits::kBaseBytes);
  s.OnAck(t, second->id);
  EXPECT_EQ(s.usable(), kFull);
}

}  // namespace
}  // namespace kestrune::core
