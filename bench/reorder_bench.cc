// reorder_bench.cc: cost of Reorder::Push in order and behind the gaps of two
// paths with different delays, the heap allocations made while timing (the
// steady state must make none) and the memory one buffer holds. Prints each
// case's time per push as a ratio to copying the packet once, which every
// delivery costs anyway.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "core/reorder.h"

namespace {

// Every operator new of the program goes through here, so the bench can count
// calls and the bytes still held.
std::atomic<std::uint64_t> gAllocs{0};
std::atomic<std::int64_t> gLiveBytes{0};

void* countedAlloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  gLiveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

void countedFree(void* p) {
  if (!p) return;
  gLiveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return countedAlloc(n); }
void* operator new[](std::size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }

namespace kestrune::core {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPacketBytes = 1400;
const TimePoint kT0{std::chrono::seconds(1)};

// The delivery callback of the client: one copy into a queue slot.
struct Sink {
  std::uint8_t buf[2048];
  std::uint64_t packets = 0;
  void take(ByteView p) {
    std::memcpy(buf, p.data(), p.size());
    ++packets;
  }
};

// Packets sent every gapNs, alternately on two paths delayNs[0] and
// delayNs[1] away, each lost with the given probability; yields them in
// arrival order.
class TwoPaths {
 public:
  TwoPaths(std::int64_t gapNs, std::int64_t fastNs, std::int64_t slowNs, double loss)
      : gapNs_(gapNs),
        delayNs_{fastNs, slowNs},
        lossBelow_(static_cast<std::uint64_t>(loss * 1e9)) {}

  struct Arrival {
    std::uint64_t seq;
    TimePoint at;
  };
  Arrival next() {
    for (;;) {
      const int p = arrivalOf(0) <= arrivalOf(1) ? 0 : 1;
      const std::uint64_t seq = seq_[p];
      const std::int64_t ns = arrivalOf(p);
      seq_[p] += 2;
      if (lossBelow_ == 0 || random() % 1000000000 >= lossBelow_) return {seq, kT0 + Duration(ns)};
    }
  }

 private:
  std::int64_t arrivalOf(int p) const {
    return static_cast<std::int64_t>(seq_[p]) * gapNs_ + delayNs_[p];
  }
  std::uint64_t random() {  // xorshift64
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    return rng_;
  }

  std::int64_t gapNs_;
  std::int64_t delayNs_[2];
  std::uint64_t lossBelow_;
  std::uint64_t seq_[2] = {0, 1};
  std::uint64_t rng_ = 0x9E3779B97F4A7C15ULL;
};

void reportAllocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs"] = static_cast<double>(gAllocs.load() - before);
}

void BM_CopyPacket(benchmark::State& state) {
  Sink sink;
  std::uint8_t pkt[kPacketBytes] = {1};
  for (auto _ : state) {
    sink.take(pkt);
    benchmark::DoNotOptimize(sink.buf);
  }
}
BENCHMARK(BM_CopyPacket);

void BM_PushInOrder(benchmark::State& state) {
  Sink sink;
  Reorder r = NewReorder([&sink](ByteView p) { sink.take(p); });
  std::uint8_t pkt[kPacketBytes] = {1};
  std::uint64_t seq = 0;
  TimePoint now = kT0;
  const std::uint64_t before = gAllocs.load();
  for (auto _ : state) {
    r.Push(now, seq++, pkt, false);
    now += 100us;
  }
  reportAllocations(state, before);
  if (sink.packets != seq) state.SkipWithError("a packet was not delivered");
}
BENCHMARK(BM_PushInOrder);

// Args: delay of the slow path in ms (the fast one is 10 ms away), loss in
// parts per thousand. 10 packets per ms; Tick every 5 ms; the timeout is the
// delay difference + 20 ms, so only lost packets are skipped.
void BM_PushTwoPaths(benchmark::State& state) {
  Sink sink;
  const std::int64_t before0 = gLiveBytes.load();
  Reorder r = NewReorder([&sink](ByteView p) { sink.take(p); });
  const std::int64_t ringBytes = gLiveBytes.load() - before0;
  r.Timeout = std::chrono::milliseconds(state.range(0) - 10 + 20);
  TwoPaths paths(100'000, 10'000'000, state.range(0) * 1'000'000,
                 static_cast<double>(state.range(1)) / 1000);
  std::uint8_t pkt[kPacketBytes] = {1};
  TimePoint nextTick = kT0;
  auto step = [&] {
    const TwoPaths::Arrival a = paths.next();
    while (nextTick <= a.at) {
      r.Tick(nextTick);
      nextTick += 5ms;
    }
    r.Push(a.at, a.seq, pkt, false);
  };
  for (int i = 0; i < 1000000; ++i) step();  // 100 s of traffic: the pool is warm

  const std::uint64_t before = gAllocs.load();
  for (auto _ : state) step();
  reportAllocations(state, before);
  state.counters["ringBytes"] = static_cast<double>(ringBytes);
  state.counters["heldBytes"] = static_cast<double>(gLiveBytes.load() - before0);
  state.counters["skipped"] = static_cast<double>(r.Skipped);
}
BENCHMARK(BM_PushTwoPaths)
    ->ArgNames({"slowMs", "lossPerMille"})
    ->Args({15, 0})
    ->Args({40, 0})
    ->Args({40, 10})
    ->Args({90, 10});

// The straightforward map-based buffer, for comparison.
void BM_MapModelTwoPaths(benchmark::State& state) {
  Sink sink;
  std::map<std::uint64_t, Bytes> waiting;
  std::uint64_t next = 0;
  TwoPaths paths(100'000, 10'000'000, state.range(0) * 1'000'000, 0);
  std::uint8_t pkt[kPacketBytes] = {1};
  for (auto _ : state) {
    const TwoPaths::Arrival a = paths.next();
    if (a.seq == next) {
      sink.take(pkt);
      ++next;
      for (auto it = waiting.begin(); it != waiting.end() && it->first == next; ++next) {
        sink.take(it->second);
        it = waiting.erase(it);
      }
    } else {
      waiting.emplace(a.seq, Bytes(pkt, pkt + kPacketBytes));
    }
  }
}
BENCHMARK(BM_MapModelTwoPaths)->ArgNames({"slowMs"})->Arg(40);

// Heap held by one buffer: new, at the peak of a burst just short of the
// overflow threshold, and once that burst has been delivered (the pool keeps
// at most 1 MiB of packet buffers).
void printMemory() {
  const std::int64_t base = gLiveBytes.load();
  Sink sink;
  std::uint8_t pkt[kPacketBytes] = {1};
  Reorder r = NewReorder([&sink](ByteView p) { sink.take(p); });
  const std::int64_t fresh = gLiveBytes.load() - base;
  r.Push(kT0, 0, pkt, false);
  for (std::uint64_t s = 2; s < 2 + 12287; ++s) r.Push(kT0, s, pkt, false);
  const std::int64_t peak = gLiveBytes.load() - base;
  r.Push(kT0, 1, pkt, false);
  const std::int64_t after = gLiveBytes.load() - base;
  std::printf("Memory of one Reorder (slot %zu bytes, %zu slots):\n", sizeof(reorderSlot),
              reorder_limits::kRingSlots);
  std::printf("  new                                  %8lld bytes\n",
              static_cast<long long>(fresh));
  std::printf("  12287 packets of %zu bytes waiting %8lld bytes\n", kPacketBytes,
              static_cast<long long>(peak));
  std::printf("  after delivering them                %8lld bytes\n\n",
              static_cast<long long>(after));
}

// Collects each case's time per iteration for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // CPU time: the machine may be shared, and the buffer never waits.
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    const auto base = times_.find("BM_CopyPacket");
    if (base == times_.end() || base->second <= 0) return;
    std::printf("\nCPU time per push as a ratio to one %zu-byte copy (%.1f ns):\n", kPacketBytes,
                base->second);
    for (const auto& [name, t] : times_) {
      if (name != base->first)
        std::printf("  %-45s %6.1f ns  %5.2fx\n", name.c_str(), t, t / base->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace kestrune::core

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kestrune::core::printMemory();
  kestrune::core::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
