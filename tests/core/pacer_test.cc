// pacer_test.cc: the pieces of paced sending. A path's send queue (release
// times, re-timing), the flow table, the pacer thread on a virtual clock (it
// sleeps until the earliest departure, wakes for an earlier one, never spins,
// and lets Remove wait for a running release), and a session sending through
// it: held packets leave on time, and nothing follows the close packet.
#include "core/pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/flow_table.h"
#include "core/send_queue.h"
#include "core/session.h"
#include "tests/fakes/virtual_clock.h"

namespace kestrune::core {
namespace {

using namespace std::chrono_literals;

const TimePoint t0{std::chrono::seconds(10)};

// --- SendQueue ----------------------------------------------------------------------

queuedPacket packet(std::uint64_t seq, TimePoint departAt, TimePoint holdUntil) {
  return {Bytes(8, static_cast<std::uint8_t>(seq)), seq, 0, departAt, holdUntil, 100};
}

TEST(SendQueue, ThePacketsLeaveInOrderEachAtTheLaterOfItsDepartureAndHold) {
  SendQueue q;
  EXPECT_EQ(q.headDue(), kNever);
  q.push(packet(0, t0 + 1ms, t0));          // paced
  q.push(packet(1, t0 + 2ms, t0 + 40ms));   // held
  q.push(packet(2, t0 + 3ms, t0 + 10ms));   // due before 1, but behind it
  q.push(packet(3, t0 + 50ms, t0 + 10ms));  // paced past the hold before it
  std::vector<std::pair<std::uint64_t, TimePoint>> left;
  while (!q.empty()) {
    const TimePoint due = q.headDue();
    left.push_back({q.pop().seq, due});
  }
  const std::vector<std::pair<std::uint64_t, TimePoint>> want = {
      {0, t0 + 1ms}, {1, t0 + 40ms}, {2, t0 + 40ms}, {3, t0 + 50ms}};
  EXPECT_EQ(left, want);
}

// A new estimate re-times the pacing horizon (Path::addSample); departures
// still ahead move by the same factor, those already due and the holds stay.
TEST(SendQueue, RetimingMovesTheDeparturesStillAhead) {
  SendQueue q;
  const TimePoint now = t0 + 10ms;
  q.push(packet(0, t0, t0));
  q.push(packet(1, now + 10ms, t0));
  q.push(packet(2, now + 20ms, now + 15ms));
  q.retime(now, now + 40ms, now + 20ms);  // twice the rate
  EXPECT_EQ(q.headDue(), t0);
  q.pop();
  EXPECT_EQ(q.headDue(), now + 5ms);
  q.pop();
  EXPECT_EQ(q.headDue(), now + 15ms) << "its hold, now later than its departure";
  std::vector<Bytes> spare;
  EXPECT_EQ(q.clear(spare), 1u);
  EXPECT_EQ(spare.size(), 1u);
  EXPECT_TRUE(q.empty());
}

// --- Flows --------------------------------------------------------------------------

Bytes ipv4(std::uint8_t proto, std::uint8_t src, std::uint16_t sport, std::uint16_t dport) {
  Bytes p(60, 0);
  p[0] = 0x45;
  p[9] = proto;
  p[12] = 10;
  p[15] = src;
  p[16] = 192;
  p[19] = 1;
  PutU16(p.data() + 20, sport);
  PutU16(p.data() + 22, dport);
  return p;
}

Bytes laterFragment(Bytes p) {
  PutU16(p.data() + 6, 185);
  return p;
}

TEST(FlowKey, NamesOneDirectionOfOneFlow) {
  const Bytes base = ipv4(6, 1, 40000, 443);
  struct Case {
    const char* name;
    Bytes a, b;
    bool same;
  };
  const Case cases[] = {
      {"same 5-tuple", base, ipv4(6, 1, 40000, 443), true},
      {"other source port", base, ipv4(6, 1, 40001, 443), false},
      {"other destination port", base, ipv4(6, 1, 40000, 80), false},
      {"other address", base, ipv4(6, 2, 40000, 443), false},
      {"other protocol", base, ipv4(17, 1, 40000, 443), false},
      // Later fragments carry no ports: one key for all of them.
      {"later fragments", laterFragment(base), laterFragment(ipv4(6, 1, 1, 2)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FlowKey(c.a) == FlowKey(c.b), c.same);
  }
  Bytes v6(60, 0);
  v6[0] = 0x60;
  v6[6] = 17;
  EXPECT_NE(FlowKey(v6), 0u);
  EXPECT_EQ(FlowKey(Bytes(10, 0)), 1u) << "too short to read";
}

TEST(FlowTable, CountsEachFlowUntilItFallsIdle) {
  FlowTable t;
  const std::uint64_t a = FlowKey(ipv4(6, 1, 1000, 443)), b = FlowKey(ipv4(6, 1, 1001, 443));
  TimePoint now = t0;
  EXPECT_EQ(t.Add(a, 1400, now), 1400u);
  EXPECT_EQ(t.Add(b, 100, now), 100u);
  EXPECT_EQ(t.Add(a, 1400, now += flow_limits::kFlowIdle), 2800u) << "idle, but not longer";
  EXPECT_EQ(t.Add(a, 1400, now += flow_limits::kFlowIdle + 1ns), 1400u) << "starts again";
  EXPECT_EQ(t.Add(b, 100, now), 100u);
}

// --- The pacer thread ------------------------------------------------------------------

// A session stand-in: releases at the due times it was given, records when
// it was asked.
class FakeSource final : public Paced {
 public:
  TimePoint ReleaseDue(TimePoint now) override {
    std::lock_guard lock(mu);
    calls.push_back(now);
    while (!due.empty() && due.front() <= now) due.pop_front();
    return due.empty() ? kNever : due.front();
  }
  void add(TimePoint t) {
    std::lock_guard lock(mu);
    due.push_back(t);
    std::sort(due.begin(), due.end());
  }
  std::vector<TimePoint> callsSoFar() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::deque<TimePoint> due;     // guarded by mu
  std::vector<TimePoint> calls;  // guarded by mu
};

TEST(Pacer, SleepsUntilTheEarliestDepartureAndWakesForAnEarlierOne) {
  fakes::VirtualClock clock;
  clock.AdvanceTo(t0);
  FakeSource a, b;
  Pacer pacer(clock);
  pacer.Add(&a);
  pacer.Add(&b);
  ASSERT_TRUE(clock.RunFor(1s));
  EXPECT_TRUE(a.callsSoFar().empty()) << "no thread before the first packet";

  const TimePoint start = clock.Now();
  a.add(start + 30ms);
  b.add(start + 10ms);
  pacer.Wake(start + 10ms);
  clock.SetWorld({.tasks = 1});  // the pacer's thread
  ASSERT_TRUE(clock.RunFor(100ms));
  // One pass at each departure, for every session: no polling between.
  EXPECT_EQ(a.callsSoFar(), (std::vector<TimePoint>{start + 10ms, start + 30ms}));

  // Asleep with nothing due; then a departure far ahead, and an earlier one.
  const TimePoint later = clock.Now();
  a.add(later + 500ms);
  pacer.Wake(later + 500ms);
  ASSERT_TRUE(clock.RunFor(50ms));
  b.add(later + 100ms);
  pacer.Wake(later + 100ms);
  ASSERT_TRUE(clock.RunFor(1s));
  EXPECT_EQ(b.callsSoFar(),
            (std::vector<TimePoint>{start + 10ms, start + 30ms, later + 100ms, later + 500ms}));
  pacer.Stop();
  pacer.Wake(clock.Now());  // starts nothing after Stop
}

// Remove returns only once a release of that session that is running has
// finished; the session may then go.
TEST(Pacer, RemoveWaitsForARunningRelease) {
  struct Blocking final : Paced {
    TimePoint ReleaseDue(TimePoint) override {
      std::unique_lock lock(mu);
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return letGo; });
      inside = false;
      return kNever;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false;  // guarded by mu
    bool letGo = false;   // guarded by mu
  } s;
  const SteadyClock clock;
  Pacer pacer(clock);
  pacer.Add(&s);
  pacer.Wake(clock.Now());
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.inside; });
  }
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    pacer.Remove(&s);
    removed.store(true);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(removed.load());
  {
    std::lock_guard lock(s.mu);
    s.letGo = true;
  }
  s.cv.notify_all();
  remover.join();
  EXPECT_TRUE(removed.load());
  std::lock_guard lock(s.mu);
  EXPECT_FALSE(s.inside);
}

// --- A session through the pacer --------------------------------------------------------

class CaptureTransport final : public Transport {
 public:
  Result<> Send(ByteView d) override {
    std::lock_guard lock(mu);
    sent.push_back({Bytes(d.begin(), d.end()), now()});
    return {};
  }
  std::function<TimePoint()> now;
  struct datagram {
    Bytes bytes;
    TimePoint at;
  };
  std::mutex mu;
  std::vector<datagram> sent;  // guarded by mu
};

SessionKeys testKeys() {
  SessionKeys k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 5 + 3);
  return k;
}

// A device session with delay evening on paths 10 and 50 ms away: a long
// flow's packets on the faster path leave 40 ms after they were sent, from
// the pacer's thread; after Close nothing more leaves.
TEST(PacedSession, HeldPacketsLeaveOnTimeAndNothingFollowsTheClose) {
  fakes::VirtualClock clock;
  clock.AdvanceTo(t0);
  Pacer pacer(clock);
  auto made = NewSession(
      7, false, [](ByteView) {}, testKeys(), clock);
  ASSERT_TRUE(made);
  Session& s = **made;
  auto peer = newCryptoState(testKeys(), true);
  ASSERT_TRUE(peer);
  CaptureTransport fast, slow;
  fast.now = slow.now = [&] { return clock.Now(); };
  s.AddPath(1, "fast", &fast);
  s.AddPath(2, "slow", &slow);
  s.SetPacer(&pacer);
  s.SetSendOptions({.queue = true, .evenDelays = true});
  const TimePoint start = clock.Now();
  auto feed = [&](std::uint8_t path, Bytes inner) {
    Bytes d = (*peer)->seal(7, path, inner);
    auto h = ParseHeader(d);
    ASSERT_TRUE(h);
    ASSERT_TRUE(s.Receive(d, h->session, h->path, h->counter, nullptr));
  };
  auto pong = [&](std::uint8_t path, Duration rtt) {
    Bytes p(wire::kPingBytes);
    p[0] = KindPong;
    PutU32(p.data() + 1, static_cast<std::uint32_t>(MillisBetween(start, clock.Now() - rtt)));
    feed(path, p);
  };
  pong(1, 20ms);
  pong(2, 100ms);
  Bytes bulk(1400, 0);
  bulk[0] = 0x45;
  bulk[9] = 6;
  bulk[32] = 5 << 4;
  // Past the bulk line, in bursts the pacing horizons let out at once.
  for (std::uint64_t bytes = 0; bytes < flow_limits::kBulkFlowBytes; bytes += bulk.size()) {
    s.SendIP(bulk);
    ASSERT_TRUE(clock.RunFor(10ms));
    feed(1, Bytes{0x7F});  // keeps both paths alive
    feed(2, Bytes{0x7F});
  }
  clock.SetWorld({.tasks = 1});  // the pacer's thread, started by the last one (held)
  ASSERT_TRUE(clock.RunFor(500ms));
  feed(1, Bytes{0x7F});
  feed(2, Bytes{0x7F});
  auto count = [](CaptureTransport& t) {
    std::lock_guard lock(t.mu);
    return t.sent.size();
  };
  const std::size_t before = count(fast);

  const TimePoint sentAt = clock.Now();
  s.SendIP(bulk);
  ASSERT_TRUE(clock.RunUntil([&] { return count(fast) > before; }, sentAt + 1s));
  {
    std::lock_guard lock(fast.mu);
    EXPECT_EQ(fast.sent.back().at - sentAt, 40ms);
  }

  s.SendIP(bulk);  // held again: still queued when the session closes
  s.Close();
  ASSERT_TRUE(clock.RunFor(1s));
  std::lock_guard lock(fast.mu);
  ASSERT_EQ(fast.sent.size(), before + 2);
  Bytes& last = fast.sent.back().bytes;
  auto h = ParseHeader(last);
  ASSERT_TRUE(h);
  auto inner = (*peer)->open(last, h->session, h->path, h->counter);
  ASSERT_TRUE(inner);
  EXPECT_EQ(Bytes(inner->begin(), inner->end()), Bytes{KindClose});
}

}  // namespace
}  // namespace kestrune::core
