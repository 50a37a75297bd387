// sim_link_test.cc: the simulated link honours its rate, buffer, delay,
// jitter, loss and outages, deterministically.
#include "tests/fakes/sim_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::fakes {
namespace {

using namespace std::chrono_literals;

// Every test counts its simulated time from this instant, so no result depends on a real clock.
const TimePoint kT0{std::chrono::seconds(1)};

// The tag fills every byte, so a test can tell which packet arrived from d[0] alone. That needs a
// size of at least 1.
std::vector<std::uint8_t> datagram(std::size_t size, std::uint8_t tag = 0) {
  return std::vector<std::uint8_t>(size, tag);
}

TEST(SimLink, OfferedTwiceTheRateDeliversTheRate) {
  const double rates[] = {10e6, 40e6};
  for (double rate : rates) {
    SimLinkParams p;
    p.rateBitsPerSec = rate;
    p.bufferBytes = 64 * 1024;
    p.delay = 20ms;
    SimLink link(p, 1);
    // The gap is half of one packet's serialisation time in nanoseconds. At 10 Mbit/s, 1500 bytes
    // take 1.2 ms, so one is offered every 600 us.
    const Duration gap(static_cast<std::int64_t>(1500 * 8e9 / (2 * rate)));  // twice the rate
    std::uint64_t bytes = 0;
    TimePoint t = kT0;
    for (; t < kT0 + 10s; t += gap) {
      link.Deliver(t, [&](std::vector<std::uint8_t>& d) { bytes += d.size(); });
      link.Send(t, datagram(1500));
    }
    // Packets still in flight when the loop ends are not counted. The 20 ms delay costs about 0.2
    // % of the 10 s, well inside the 1 % tolerance.
    const double want = rate * 10 / 8;
    EXPECT_NEAR(static_cast<double>(bytes), want, want * 0.01) << rate;
    EXPECT_GT(link.Counters().tailDrops, 0u) << rate;
  }
}

TEST(SimLink, ArrivalIsSerialisationPlusDelay) {
  SimLinkParams p;
  p.rateBitsPerSec = 8e6;  // 1000 bytes take 1 ms
  p.delay = 20ms;
  SimLink link(p, 1);
  EXPECT_FALSE(IsSet(link.NextEvent()));
  ASSERT_TRUE(link.Send(kT0, datagram(1000, 1)));
  ASSERT_TRUE(link.Send(kT0, datagram(1000, 2)));  // waits behind the first
  // The first packet needs 1 ms on the wire plus 20 ms of delay. The second starts serialising
  // only at 1 ms, hence 22 ms below.
  EXPECT_EQ(link.NextEvent(), kT0 + 21ms);

  std::vector<std::uint8_t> got;
  auto take = [&](std::vector<std::uint8_t>& d) { got.push_back(d[0]); };
  // The due time is inclusive: nothing comes out one nanosecond early, and the packet comes out
  // exactly on time.
  EXPECT_EQ(link.Deliver(kT0 + 21ms - 1ns, take), 0u);
  EXPECT_EQ(link.Deliver(kT0 + 21ms, take), 1u);
  EXPECT_EQ(link.NextEvent(), kT0 + 22ms);
  EXPECT_EQ(link.Deliver(kT0 + 1s, take), 1u);
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2}));
}

struct BufferCase {
  std::string name;
  // Zero switches off this limit, and likewise the one below; when both are set, the tighter one
  // decides.
  std::size_t bufferBytes;
  Duration bufferDepth;
  std::uint64_t accepted;  // of 20 packets of 1000 bytes sent at once
};

TEST(SimLink, TailDropsBeyondTheBuffer) {
  const BufferCase cases[] = {
      {"bytes", 5000, 0ms, 5},
      {"time depth", 0, 10ms, 10},  // 10 ms at 8 Mbit/s is 10000 bytes
      {"the smaller of both", 5000, 10ms, 5},
      {"unbounded", 0, 0ms, 20},
  };
  for (const BufferCase& c : cases) {
    SimLinkParams p;
    p.rateBitsPerSec = 8e6;
    p.bufferBytes = c.bufferBytes;
    p.bufferDepth = c.bufferDepth;
    SimLink link(p, 1);
    std::uint64_t accepted = 0;
    // All sends carry the same time, so nothing drains between them and a 5000-byte buffer takes
    // exactly five packets.
    for (int i = 0; i < 20; ++i) accepted += link.Send(kT0, datagram(1000));
    EXPECT_EQ(accepted, c.accepted) << c.name;
    EXPECT_EQ(link.Counters().tailDrops, 20 - c.accepted) << c.name;
    // Once 1 ms has drained, there is room for one more.
    if (c.accepted < 20) {
      EXPECT_TRUE(link.Send(kT0 + 1ms, datagram(1000))) << c.name;
    }
  }
}

TEST(SimLink, RandomLossMatchesTheSettingAndTheSeed) {
  auto run = [](std::uint64_t seed) {
    SimLinkParams p;
    p.loss = 0.05;
    p.delay = 5ms;
    p.jitter = 3ms;
    SimLink link(p, seed);
    std::vector<std::int64_t> arrivals;
    for (int i = 0; i < 100000; ++i) {
      const TimePoint t = kT0 + i * 100us;
      link.Send(t, datagram(100));
      // This samples the earliest pending arrival after each send, so one arrival can be recorded
      // several times. Only equality of the whole sequence between runs matters.
      if (IsSet(link.NextEvent())) arrivals.push_back((link.NextEvent() - kT0).count());
      link.Deliver(t, [](std::vector<std::uint8_t>&) {});
    }
    // The last packet is sent just before 10 s, so this empties the link and delivered plus lost
    // must account for every packet.
    link.Deliver(kT0 + 1h, [](std::vector<std::uint8_t>&) {});
    // The standard deviation of the loss share over 100000 packets is about 0.0007, so 0.003
    // leaves over four of them.
    EXPECT_NEAR(static_cast<double>(link.Counters().lost) / 100000, 0.05, 0.003) << seed;
    EXPECT_EQ(link.Counters().delivered + link.Counters().lost, 100000u);
    return arrivals;
  };
  const auto first = run(7);
  EXPECT_EQ(run(7), first);
  EXPECT_NE(run(8), first);
}

TEST(SimLink, JitterKeepsSendingOrder) {
  SimLinkParams p;
  p.delay = 10ms;
  p.jitter = 8ms;  // much more than the 1 ms between packets
  SimLink link(p, 3);
  for (int i = 0; i < 1000; ++i)
    link.Send(kT0 + i * 1ms, datagram(1, static_cast<std::uint8_t>(i)));
  std::vector<std::uint8_t> order;
  TimePoint last = kUnsetTime;
  int spread = 0;
  while (IsSet(link.NextEvent())) {
    const TimePoint t = link.NextEvent();
    EXPECT_GE(t, last);
    last = t;
    link.Deliver(t, [&](std::vector<std::uint8_t>& d) {
      // Before the push, order.size() is the index of this packet, so the right side is its
      // arrival without jitter: packet 5 would be due at 15 ms. Pushing first would shift that by
      // 1 ms.
      spread += t > kT0 + static_cast<int>(order.size()) * 1ms + 10ms;
      order.push_back(d[0]);
    });
  }
  ASSERT_EQ(order.size(), 1000u);
  // Tags wrap at 256, so packet 256 carries 0 again and the index is narrowed the same way.
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<std::uint8_t>(i));
  EXPECT_GT(spread, 500);  // the jitter did delay most packets
  // The last packet leaves at 999 ms and gets at most 10 ms delay plus 8 ms jitter. Waiting behind
  // earlier packets cannot exceed this, as their own limits are earlier.
  EXPECT_LT(last, kT0 + 999ms + 18ms);
}

TEST(SimLink, OutageLosesWhatIsSentOrArrivesWhileDown) {
  SimLinkParams p;
  p.delay = 20ms;
  p.outages = {{kT0 + 100ms, kT0 + 200ms}};
  SimLink link(p, 1);
  std::vector<std::uint8_t> got;
  auto take = [&](std::vector<std::uint8_t>& d) { got.push_back(d[0]); };
  link.Send(kT0 + 50ms, datagram(1, 1));   // arrives at 70: delivered
  link.Send(kT0 + 90ms, datagram(1, 2));   // in flight when the link goes dark
  link.Send(kT0 + 150ms, datagram(1, 3));  // sent while down
  link.Send(kT0 + 199ms, datagram(1, 4));
  link.Send(kT0 + 200ms, datagram(1, 5));  // up again
  // One late call settles all five packets, so the outage is judged by each packet's own send and
  // arrival times, not by when Deliver runs. Packet 2 would arrive at 110 ms and is lost; packet 4
  // would arrive at 219 ms, after the outage, but was sent during it.
  link.Deliver(kT0 + 1s, take);
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 5}));
  EXPECT_EQ(link.Counters().outageDrops, 3u);

  // An outage can also be added once the link has carried traffic.
  link.AddOutage(kT0 + 2s, kT0 + 3s);
  EXPECT_TRUE(link.Down(kT0 + 2500ms));
  link.Send(kT0 + 2500ms, datagram(1, 6));
  link.Deliver(kT0 + 4s, take);
  EXPECT_EQ(got.size(), 2u);
}

}  // namespace
}  // namespace kestrune::fakes
