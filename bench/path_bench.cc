// path_bench.cc: per-packet cost of path choice and classification, and the
// cost of one feedback update. Each benchmark reports "allocs", the heap
// allocations made inside its timed loop (counted by the operator new below),
// which must be 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/classify.h"
#include "core/path.h"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

// Not inlined, so the compiler does not pair the library's new with free().
[[gnu::noinline]] void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  std::abort();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kestrune::core {
namespace {

using namespace std::chrono_literals;

const TimePoint t0{std::chrono::seconds(100)};

class NullTransport final : public Transport {
 public:
  Result<> Send(ByteView) override { return {}; }
};

// Counts the allocations of one timed loop into the benchmark's "allocs".
class AllocScope {
 public:
  explicit AllocScope(benchmark::State& s) : state_(s), start_(allocations.load()) {}
  ~AllocScope() { state_.counters["allocs"] = static_cast<double>(allocations.load() - start_); }

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

// Three alive paths with different delays, in ascending ID order.
struct ThreePaths {
  NullTransport t;
  std::vector<Path> paths;
  std::vector<Path*> order;
  ThreePaths() {
    const Duration rtts[] = {35ms, 60ms, 120ms};
    for (std::uint8_t id = 0; id < 3; ++id) {
      paths.push_back(newPath(id + 1, "", &t, t0));
      paths.back().onRTT(t0, rtts[id]);
    }
    for (Path& p : paths) order.push_back(&p);
  }
};

void pickBench(benchmark::State& state, Mode mode, std::uint8_t cls) {
  ThreePaths tp;
  {
    AllocScope scope(state);
    for (auto _ : state) {
      Picked p = pick(mode, tp.order, t0, 1476, cls);
      benchmark::DoNotOptimize(p);
    }
  }
}

void BM_PickAutoBulk(benchmark::State& s) { pickBench(s, Mode::Auto, ClassBulk); }
void BM_PickAutoInteractive(benchmark::State& s) { pickBench(s, Mode::Auto, ClassInteractive); }
void BM_PickBondBulk(benchmark::State& s) { pickBench(s, Mode::Bond, ClassBulk); }
void BM_PickFailover(benchmark::State& s) { pickBench(s, Mode::Failover, ClassBulk); }
BENCHMARK(BM_PickAutoBulk);
BENCHMARK(BM_PickAutoInteractive);
BENCHMARK(BM_PickBondBulk);
BENCHMARK(BM_PickFailover);

// Pick and charge, with time moving on, as the session does per packet.
void BM_PickAndCharge(benchmark::State& state) {
  ThreePaths tp;
  TimePoint now = t0;
  {
    AllocScope scope(state);
    for (auto _ : state) {
      now += 10us;
      for (Path* p : tp.order) p->lastRecv = now;
      for (Path* p : pick(Mode::Auto, tp.order, now, 1476, ClassBulk)) p->charge(now, 1476);
    }
  }
  benchmark::DoNotOptimize(tp.paths[0].sentBytes);
}
BENCHMARK(BM_PickAndCharge);

Bytes packet(std::size_t size, std::uint8_t version, std::uint8_t proto, std::uint16_t dport,
             std::uint8_t tcpHeaderWords = 5) {
  Bytes p(size);
  const std::size_t h = version == 4 ? 20 : 40;
  p[0] = version == 4 ? 0x45 : 0x60;
  p[version == 4 ? 9 : 6] = proto;
  if (proto == 17) PutU16(p.data() + h + 2, dport);
  if (proto == 6) p[h + 12] = static_cast<std::uint8_t>(tcpHeaderWords << 4);
  return p;
}

// Typical traffic: TCP data and acknowledgements, DNS, QUIC, ICMP, IPv6.
void BM_Classify(benchmark::State& state) {
  const std::vector<Bytes> pkts = {
      packet(1400, 4, 6, 0),    packet(52, 4, 6, 0, 8), packet(70, 4, 17, 53),
      packet(1250, 4, 17, 443), packet(84, 4, 1, 0),    packet(1280, 6, 6, 0),
  };
  std::uint64_t sum = 0;
  {
    AllocScope scope(state);
    for (auto _ : state) {
      for (const Bytes& p : pkts) sum += Classify(p);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pkts.size()));
}
BENCHMARK(BM_Classify);

// One accepted feedback entry every 100 ms: rate, loss and the phase model.
void BM_Feedback(benchmark::State& state) {
  NullTransport t;
  Path p = newPath(1, "", &t, t0);
  p.onRTT(t0, 40ms);
  TimePoint now = t0;
  FeedbackEntry e{1, 0, 0, 0};
  std::uint32_t stamp = 0;
  {
    AllocScope scope(state);
    for (auto _ : state) {
      now += 100ms;
      stamp += 100;
      p.sentBytes += 150000;
      p.sentPkts += 100;
      e.Bytes += 147600;
      e.Pkts += 99;
      e.Highest += 100;
      p.onFeedback(now, stamp, e);
    }
  }
  benchmark::DoNotOptimize(p.btlBw);
}
BENCHMARK(BM_Feedback);

}  // namespace
}  // namespace kestrune::core

BENCHMARK_MAIN();
