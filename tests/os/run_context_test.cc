// run_context_test.cc: the run context ends on the system's stop signals, on
// its timer and when released, and gives the signals back afterwards.
#include "os/run_context.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <stop_token>

namespace kestrune::os {
namespace {

using namespace std::chrono_literals;

TEST(RunContext, EndsOnInterruptAndTerminationAndReleasesTheWatch) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ::sigaction(SIGINT, &ignore, &before);

  for (int sig : {SIGINT, SIGTERM}) {
    RunContext ctx;
    std::atomic<int> callbacks{0};
    std::stop_callback cb(ctx.Token(), [&] { ++callbacks; });
    EXPECT_FALSE(ctx.WaitFor(10ms));
    ::raise(sig);
    EXPECT_TRUE(ctx.WaitFor(10s)) << "signal " << sig;
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(callbacks.load(), 1);
  }

  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN) << "the earlier disposition must come back";
  ::sigaction(SIGINT, &before, nullptr);
}

TEST(RunContext, CancelAfterAndRelease) {
  RunContext timed;
  timed.CancelAfter(20ms);
  EXPECT_TRUE(timed.WaitFor(10s));

  RunContext untimed;
  untimed.CancelAfter(0ns);
  untimed.CancelAfter(-1s);
  EXPECT_FALSE(untimed.WaitFor(30ms));

  std::stop_token token;
  {
    RunContext released;
    released.CancelAfter(1h);  // must not hold up the release
    token = released.Token();
  }
  EXPECT_TRUE(token.stop_requested());
}

}  // namespace
}  // namespace kestrune::os
