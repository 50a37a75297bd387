// tick_gate_test.cc: the quiet timer wait: what a packet during the quiet
// check does, and that a packet ends a long quiet wait.
#include "core/tick_gate.h"

#include <gtest/gtest.h>

#include <thread>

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

TEST(TickGate, APacketEndsAQuietWait) {
  TickGate g;
  ASSERT_TRUE(g.Settle([] { return true; }));
  std::jthread packet([&g] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g.Wake();
  });
  const auto start = std::chrono::steady_clock::now();
  std::stop_source stop;
  g.WaitUntil(stop.get_token(), start + std::chrono::hours(1));  // returns only if woken
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

}  // namespace
}  // namespace kestrune::core
