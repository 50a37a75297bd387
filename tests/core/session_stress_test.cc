// session_stress_test.cc: a device-role and a server-role session under
// concurrent use on the real clock: sender threads call SendIP, one receiver
// thread per path feeds the server, one feeds the device, a ticker ticks both
// (and changes the mode and refreshes paths), a reader takes statistics. The
// run is bounded in time; afterwards every packet is accounted for. Meant to
// run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/session.h"

namespace kestrune::core {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kID = 77;
constexpr int kPaths = 3;
constexpr int kSenders = 3;
constexpr auto kSendFor = 2s;
constexpr std::size_t kMaxPerSender = 200000;
// Senders wait while a queue holds this many datagrams, or while its oldest
// datagram is this many sends behind the newest of any path: the replay
// window (16320 counters) is the session's, so a path whose receiver is
// starved must not fall behind the others by anything near it, however
// small its share.
constexpr std::size_t kQueueLimit = 2000;
constexpr std::uint64_t kMaxLag = 4000;
constexpr std::size_t kIdOffset = 40;  // where each test packet carries its number

SessionKeys testKeys() {
  SessionKeys k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(255 - i);
  return k;
}

// One direction of one path: datagrams waiting for their receiver thread.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> items;             // guarded by mu
  std::deque<std::uint64_t> pushedAt;  // guarded by mu; the send count when each item came
  static inline std::atomic<std::uint64_t> sends{0};  // datagrams pushed into any queue

  void push(ByteView d) {
    {
      std::lock_guard lock(mu);
      items.emplace_back(d.begin(), d.end());
      pushedAt.push_back(sends.fetch_add(1) + 1);
    }
    cv.notify_one();
  }
  Bytes pop() {  // requires mu and an item
    Bytes d = std::move(items.front());
    items.pop_front();
    pushedAt.pop_front();
    return d;
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return items.size();
  }
  // True when this queue holds too much, or its oldest item lags too far.
  bool full() {
    std::lock_guard lock(mu);
    return items.size() > kQueueLimit ||
           (!pushedAt.empty() && sends.load() - pushedAt.front() > kMaxLag);
  }
};

class QueueTransport final : public Transport {
 public:
  explicit QueueTransport(Queue& q) : q_(q) {}
  Result<> Send(ByteView d) override {
    q_.push(d);
    return {};
  }

 private:
  Queue& q_;
};

// Packets of several classes, each carrying (sender, n) as its number.
Bytes testPacket(std::uint64_t id) {
  Bytes p;
  switch (id % 7) {
    case 0:  // ICMP: two copies in auto mode
      p.assign(84, 0);
      p[9] = 1;
      break;
    case 1:  // a TCP segment without payload (28-byte header with options)
      p.assign(48, 0);
      p[9] = 6;
      p[20 + 12] = 7 << 4;
      break;
    default:  // bulk TCP of varying size
      p.assign(100 + (id * 37) % 1300, 0);
      p[9] = 6;
      p[20 + 12] = 5 << 4;
      break;
  }
  p[0] = 0x45;
  PutU16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
  PutU64(p.data() + kIdOffset, id);
  return p;
}

TEST(SessionStress, ConcurrentSendReceiveTickAndStatsAccountForEveryPacket) {
  SteadyClock clock;
  std::vector<std::uint64_t> deliveredIds;  // written under the server session's lock
  std::uint64_t deliveredBytes = 0;         // likewise
  deliveredIds.reserve(kSenders * kMaxPerSender);
  auto srv = NewSession(
      kID, true,
      [&](ByteView p) {
        ASSERT_GE(p.size(), kIdOffset + 8);
        deliveredIds.push_back(GetU64(p.data() + kIdOffset));
        deliveredBytes += p.size();
      },
      testKeys(), clock);
  auto dev = NewSession(
      kID, false, [](ByteView) {}, testKeys(), clock);
  ASSERT_TRUE(srv && dev);
  Session& server = **srv;
  Session& device = **dev;

  Queue up[kPaths];
  Queue down;  // every server path answers into one queue for the device
  std::vector<std::unique_ptr<QueueTransport>> upT, downT;
  for (int i = 0; i < kPaths; ++i) {
    upT.push_back(std::make_unique<QueueTransport>(up[i]));
    downT.push_back(std::make_unique<QueueTransport>(down));
    device.AddPath(static_cast<std::uint8_t>(i + 1), "net" + std::to_string(i), upT.back().get());
  }

  std::atomic<bool> stopTicking{false}, stopReceiving{false};
  std::atomic<int> busy{0};  // receivers in the middle of a datagram
  std::atomic<std::uint64_t> receiveErrors{0};

  auto receiver = [&](Queue& q, Session& s, Transport* reply) {
    for (;;) {
      Bytes d;
      {
        std::unique_lock lock(q.mu);
        q.cv.wait_for(lock, 2ms, [&] { return !q.items.empty() || stopReceiving.load(); });
        if (q.items.empty()) {
          if (stopReceiving.load()) return;
          continue;
        }
        d = q.pop();
        busy.fetch_add(1);
      }
      auto h = ParseHeader(d);
      if (!h || !s.Receive(d, h->session, h->path, h->counter, reply)) receiveErrors.fetch_add(1);
      busy.fetch_sub(1);
    }
  };
  std::vector<std::thread> receivers;
  for (int i = 0; i < kPaths; ++i)
    receivers.emplace_back(receiver, std::ref(up[i]), std::ref(server), downT[i].get());
  receivers.emplace_back(receiver, std::ref(down), std::ref(device), nullptr);

  std::vector<std::uint64_t> sentBy(kSenders, 0);
  std::vector<std::thread> senders;
  const TimePoint deadline = clock.Now() + kSendFor;
  for (int k = 0; k < kSenders; ++k) {
    senders.emplace_back([&, k] {
      for (std::uint64_t n = 0; n < kMaxPerSender && clock.Now() < deadline; ++n) {
        while (std::any_of(std::begin(up), std::end(up), [](Queue& q) { return q.full(); }) &&
               clock.Now() < deadline) {
          std::this_thread::yield();
        }
        device.SendIP(testPacket((std::uint64_t{static_cast<std::uint64_t>(k)} << 32) | n));
        sentBy[k] = n + 1;
        if (n % 8 == 7) std::this_thread::sleep_for(100us);  // let the paths' estimates grow
      }
    });
  }

  std::thread ticker([&] {
    for (int i = 0; !stopTicking.load(); ++i) {
      const TimePoint now = clock.Now();
      device.Tick(now);
      server.Tick(now);
      if (i % 50 == 10) device.SetMode(i % 100 == 10 ? Mode::Bond : Mode::Auto);
      if (i % 70 == 0) device.AddPath(2, "refreshed", upT[1].get());
      std::this_thread::sleep_for(5ms);
    }
  });
  std::thread reader([&] {
    while (!stopTicking.load()) {
      for (Session* s : {&server, &device}) {
        const SessionStats st = s->Stats();
        EXPECT_FALSE(json::Dump(ToJson(st)).empty());
        const TimePoint last = s->LastRecv();
        EXPECT_LE(last, clock.Now());
      }
      std::this_thread::sleep_for(3ms);
    }
  });

  for (std::thread& t : senders) t.join();
  stopTicking.store(true);
  ticker.join();
  reader.join();
  // Let the receivers empty every queue; nothing produces more once the
  // ticker has stopped (at most the pong of a last ping).
  for (int idle = 0; idle < 3;) {
    std::this_thread::sleep_for(20ms);
    const bool empty =
        busy.load() == 0 && down.size() == 0 &&
        std::all_of(std::begin(up), std::end(up), [](Queue& q) { return q.size() == 0; });
    idle = empty ? idle + 1 : 0;
  }
  stopReceiving.store(true);
  for (std::thread& t : receivers) t.join();
  // Give up any gap still open (none should be) and deliver what waits.
  server.Tick(clock.Now() + 2s);

  const SessionStats d = device.Stats();
  const SessionStats s = server.Stats();
  std::uint64_t offered = 0;
  for (std::uint64_t n : sentBy) offered += n;
  EXPECT_EQ(receiveErrors.load(), 0u);

  // Every packet the device accepted is delivered; a packet delivered twice
  // can only be a second copy of a duplicated packet.
  std::map<std::uint64_t, int> times;
  for (std::uint64_t id : deliveredIds) ++times[id];
  EXPECT_EQ(times.size() + d.Dropped, offered) << "dropped " << d.Dropped;
  std::uint64_t acceptedBytes = 0;
  for (const auto& [id, n] : times) {
    if (n > 1) {
      EXPECT_EQ(id % 7, 0u) << "packet " << id << " delivered " << n << " times";
    }
    acceptedBytes += testPacket(id).size();
  }
  EXPECT_EQ(d.TxBytes, acceptedBytes);

  // What each device path sent, the server received on it.
  ASSERT_EQ(s.Paths.size(), static_cast<std::size_t>(kPaths));
  std::uint64_t charged = 0;
  for (int i = 0; i < kPaths; ++i) {
    EXPECT_EQ(d.Paths[i].TxBytes, s.Paths[i].RxBytes) << "path " << i + 1;
    charged += d.Paths[i].TxBytes;
  }
  // Copies on the wire, and the ones the server dropped as duplicates.
  ASSERT_EQ((charged - s.RxBytes) % wire::kOverheadBytes, 0u);
  const std::uint64_t copies = (charged - s.RxBytes) / wire::kOverheadBytes;
  EXPECT_EQ(copies, deliveredIds.size() + s.Duplicates);
  EXPECT_GE(s.RxBytes, deliveredBytes);
  std::printf(
      "offered %llu, dropped for want of a path %llu, copies %llu, duplicates %llu, "
      "skipped %llu, late %llu\n",
      static_cast<unsigned long long>(offered), static_cast<unsigned long long>(d.Dropped),
      static_cast<unsigned long long>(copies), static_cast<unsigned long long>(s.Duplicates),
      static_cast<unsigned long long>(s.ReorderSkipped),
      static_cast<unsigned long long>(s.ReorderLate));
}

}  // namespace
}  // namespace kestrune::core
