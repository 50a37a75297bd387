// virtual_clock_test.cc: the clock the engine tests run on. Waits end when
// virtual time reaches them, never before; a wait whose condition holds does
// not count as settled; RunUntil steps from one deadline to the next.
#include "tests/fakes/virtual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace kestrune::fakes {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClock, AWaitEndsWhenTheClockReachesItsDeadlineOrAtStop) {
  VirtualClock clock;
  const TimePoint start = clock.Now();
  std::atomic<int> results{0};  // 1: slept to its deadline; 2: stopped
  std::jthread early([&](std::stop_token stop) {
    if (clock.SleepUntil(stop, start + 10ms)) results |= 1;
  });
  std::jthread late([&](std::stop_token stop) {
    if (!clock.SleepUntil(stop, start + 30ms)) results |= 2;
  });
  ASSERT_TRUE(clock.Await([&] { return clock.Settled(2); }));
  EXPECT_EQ(clock.NextDeadline(), start + 10ms);

  clock.Advance(9ms);
  ASSERT_TRUE(clock.Await([&] { return clock.Settled(2); }));
  EXPECT_EQ(results.load(), 0);
  clock.Advance(1ms);
  early.join();
  EXPECT_EQ(results.load(), 1);
  ASSERT_TRUE(clock.Await([&] { return clock.Settled(1); }));
  EXPECT_EQ(clock.NextDeadline(), start + 30ms);

  late.request_stop();
  late.join();
  EXPECT_EQ(results.load(), 3);
  EXPECT_EQ(clock.NextDeadline(), kUnsetTime);
  EXPECT_EQ(clock.Now(), start + 10ms);
}

TEST(VirtualClock, AWaitWhoseConditionHoldsIsNotSettledBeforeItWakes) {
  VirtualClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;  // guarded by mu
  std::atomic<int> got{-1};
  std::jthread waiter([&](std::stop_token stop) {
    std::unique_lock lock(mu);
    got = clock.WaitUntil(cv, lock, stop, clock.Now() + 1h, [&] { return ready; });
  });
  ASSERT_TRUE(clock.Await([&] { return clock.Settled(1); }));
  {
    std::lock_guard lock(mu);
    ready = true;  // no notify yet: the waiter still sleeps, but it has work
  }
  EXPECT_FALSE(clock.Settled(1));
  cv.notify_all();
  waiter.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_TRUE(clock.Settled(0));
}

TEST(VirtualClock, RunUntilStepsFromDeadlineToDeadline) {
  VirtualClock clock;
  const TimePoint start = clock.Now();
  std::mutex mu;
  std::vector<Duration> wakes;  // guarded by mu
  std::vector<Duration> events;
  const auto count = [&] {
    std::lock_guard lock(mu);
    return wakes.size();
  };
  // One task that wakes every 7 ms, and an event outside the clock at 10 ms.
  TimePoint event = start + 10ms;
  clock.SetWorld({1, nullptr, [&] { return event; },
                  [&] {
                    if (clock.Now() == event) {
                      events.push_back(clock.Now() - start);
                      event = kUnsetTime;
                    }
                  }});
  std::jthread task([&](std::stop_token stop) {
    while (clock.SleepUntil(stop, clock.Now() + 7ms)) {
      std::lock_guard lock(mu);
      wakes.push_back(clock.Now() - start);
    }
  });

  ASSERT_TRUE(clock.RunUntil([&] { return count() >= 3; }, start + 1s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(wakes, (std::vector<Duration>{7ms, 14ms, 21ms}));
  }
  EXPECT_EQ(events, (std::vector<Duration>{10ms}));
  EXPECT_EQ(clock.Now(), start + 21ms);

  EXPECT_FALSE(clock.RunUntil([] { return false; }, start + 25ms));
  EXPECT_EQ(clock.Now(), start + 25ms);  // stops at the deadline, not at the next wake
  ASSERT_TRUE(clock.RunFor(3ms));
  EXPECT_EQ(count(), 4u);  // the wake at 28 ms
  task.request_stop();
}

}  // namespace
}  // namespace kestrune::fakes
