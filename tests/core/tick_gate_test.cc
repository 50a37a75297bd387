// tick_gate_test.cc: the quiet timer wait: what a packet during the quiet
// check does, and what ends a wait, on a virtual clock.
#include "core/tick_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "tests/fakes/virtual_clock.h"

namespace kestrune::core {
namespace {

TEST(TickGate, SettleReportsQuietOnlyIfNoPacketCameDuringTheCheck) {
  TickGate g;
  EXPECT_TRUE(g.Settle([] { return true; }));
  EXPECT_FALSE(g.Settle([] { return false; }));
  // A packet that lands while the sessions are checked spends its wake on a
  // loop that is not waiting yet: the loop must not then sleep the long period.
  EXPECT_FALSE(g.Settle([&g] {
    g.Wake();
    return true;
  }));
}

TEST(TickGate, AQuietWaitEndsAtAPacketOrItsDeadlineABusyOneAtItsDeadline) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool quiet;
    bool packet;
    bool endsAtOnce;  // else at the deadline, not a moment before
  };
  const Case cases[] = {
      {"quiet, a packet", true, true, true},
      {"quiet, no packet", true, false, false},
      {"busy, a packet", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::VirtualClock clock;
    TickGate g;
    ASSERT_EQ(g.Settle([&c] { return c.quiet; }), c.quiet);
    const TimePoint start = clock.Now();
    std::atomic<bool> ended{false};
    std::jthread loop([&](std::stop_token stop) {
      g.WaitUntil(clock, stop, start + 200ms);
      ended = true;
    });
    ASSERT_TRUE(clock.Await([&] { return clock.Settled(1); }));
    if (c.packet) g.Wake();
    if (!c.endsAtOnce) {
      clock.Advance(199ms);
      ASSERT_TRUE(clock.Await([&] { return clock.Settled(1); }));  // still waiting
      EXPECT_FALSE(ended.load());
      clock.Advance(1ms);
    }
    ASSERT_TRUE(clock.Await([&] { return ended.load(); }));
    EXPECT_EQ(clock.Now() - start, c.endsAtOnce ? 0ms : 200ms);
  }
}

}  // namespace
}  // namespace kestrune::core
