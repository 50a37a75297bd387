// session_bench.cc: the per-packet cost of the whole session on one core: a
// device-role SendIP (classify, pick, seal, send) feeding a server-role
// Receive (open, estimators, reorder, delivery) through an in-memory link, for
// 1400-byte IP packets on one and on three paths, against bare
// ChaCha20-Poly1305 seal + open of the same packets. Prints the packet rates,
// their ratio to the bare AEAD (goal: at least 0.75), the heap allocations
// per packet in the timed loop (goal: none) and the memory of one session.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/primitives.h"
#include "core/session.h"
#include "tests/fakes/fake_clock.h"

namespace {

// Every operator new of the program goes through here, so the bench can count
// calls and the bytes still held.
std::atomic<std::uint64_t> gAllocs{0};
std::atomic<std::int64_t> gLiveBytes{0};

void* countedAlloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) std::abort();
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

[[gnu::noinline]] void* operator new(std::size_t n) { return countedAlloc(n); }
[[gnu::noinline]] void* operator new[](std::size_t n) { return countedAlloc(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { countedFree(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { countedFree(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }

namespace kestrune::core {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPacketBytes = 1400;
constexpr std::uint32_t kID = 4242;
// Virtual time between two packets: 1476 accounted bytes every 100 us is
// about 118 Mbit/s, which the paths' estimates reach during the warm-up.
constexpr Duration kPacketGap = 100us;
constexpr Duration kTickPeriod = 5ms;
constexpr Duration kWarmUp = 5s;

using fakes::FakeClock;

SessionKeys benchKeys() {
  SessionKeys k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 3);
  return k;
}

Bytes bulkPacket() {
  Bytes p(kPacketBytes, 0x5A);
  p[0] = 0x45;
  PutU16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
  p[6] = p[7] = 0;
  p[9] = 6;
  p[20 + 12] = 5 << 4;
  return p;
}

// Hands each datagram straight to the peer session, as a path reader would:
// copied into its own receive buffer, header parsed, Receive called.
class LoopTransport final : public Transport {
 public:
  void connect(Session* peer, Transport* reply) {
    peer_ = peer;
    reply_ = reply;
  }
  Result<> Send(ByteView d) override {
    std::array<std::uint8_t, wire::kMaxDatagramBytes> buf;
    if (d.size() > buf.size()) return Fail("too long");
    std::memcpy(buf.data(), d.data(), d.size());
    const std::span<std::uint8_t> dgram(buf.data(), d.size());
    auto h = ParseHeader(dgram);
    if (!h) return std::unexpected(h.error());
    (void)peer_->Receive(dgram, h->session, h->path, h->counter, reply_);
    return {};
  }

 private:
  Session* peer_ = nullptr;
  Transport* reply_ = nullptr;
};

// The adapter writer's queue slot: one copy per delivered packet.
struct Sink {
  std::array<std::uint8_t, wire::kMaxDatagramBytes> buf{};
  std::uint64_t packets = 0;
  void take(ByteView p) {
    std::memcpy(buf.data(), p.data(), std::min(p.size(), buf.size()));
    ++packets;
  }
};

// A device and a server session joined by n in-memory paths in virtual time.
struct Pair {
  FakeClock clock;
  Sink sink;
  std::unique_ptr<Session> device;
  std::unique_ptr<Session> server;
  std::vector<std::unique_ptr<LoopTransport>> up, down;
  TimePoint nextTick;

  explicit Pair(int paths) {
    device = std::move(*NewSession(
        kID, false, [](ByteView) {}, benchKeys(), clock));
    server = std::move(*NewSession(
        kID, true, [this](ByteView p) { sink.take(p); }, benchKeys(), clock));
    for (int i = 0; i < paths; ++i) {
      up.push_back(std::make_unique<LoopTransport>());
      down.push_back(std::make_unique<LoopTransport>());
    }
    for (int i = 0; i < paths; ++i) {
      up[i]->connect(server.get(), down[i].get());
      down[i]->connect(device.get(), nullptr);
      device->AddPath(static_cast<std::uint8_t>(i + 1), "net", up[i].get());
    }
    nextTick = clock.Now();
  }

  // One packet: the clock moves on, both sides tick every 5 ms, then SendIP.
  void step(ByteView packet) {
    clock.Advance(kPacketGap);
    if (clock.Now() >= nextTick) {
      device->Tick(clock.Now());
      server->Tick(clock.Now());
      nextTick += kTickPeriod;
    }
    device->SendIP(packet);
  }
};

void BM_BareAead(benchmark::State& state) {
  crypto::Bytes32 key{};
  std::copy_n(benchKeys().begin(), key.size(), key.begin());
  auto seal = crypto::Aead::New(key);
  auto open = crypto::Aead::New(key);
  if (!seal || !open) {
    state.SkipWithError("no AEAD");
    return;
  }
  // The same protected packet the session sends: header, 18 + 1400 bytes, tag.
  Bytes dgram(wire::kHeaderBytes + wire::kDataHeaderBytes + kPacketBytes + wire::kTagBytes, 0x5A);
  const std::size_t innerLen = wire::kDataHeaderBytes + kPacketBytes;
  const std::span<std::uint8_t> ad(dgram.data(), wire::kHeaderBytes);
  const std::span<std::uint8_t> body(dgram.data() + wire::kHeaderBytes, innerLen);
  std::uint8_t* tag = body.data() + innerLen;
  std::uint64_t counter = 0;
  const std::uint64_t allocs = gAllocs.load();
  for (auto _ : state) {
    const crypto::Nonce nonce = crypto::NonceFor(++counter);
    PutHeader(dgram.data(), kID, 1, counter);
    seal->Seal(nonce, ad, body, tag);
    if (!open->Open(nonce, ad, body, tag)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(dgram.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/pkt"] =
      static_cast<double>(gAllocs.load() - allocs) / static_cast<double>(state.iterations());
}

void BM_Session(benchmark::State& state) {
  Pair pair(static_cast<int>(state.range(0)));
  const Bytes packet = bulkPacket();
  for (Duration t{}; t < kWarmUp; t += kPacketGap) pair.step(packet);
  const std::uint64_t allocs = gAllocs.load();
  const std::uint64_t dropped = pair.device->Stats().Dropped;
  const std::uint64_t delivered = pair.sink.packets;
  for (auto _ : state) pair.step(packet);
  const double n = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/pkt"] = static_cast<double>(gAllocs.load() - allocs) / n;
  state.counters["dropped"] = static_cast<double>(pair.device->Stats().Dropped - dropped) / n;
  state.counters["delivered"] = static_cast<double>(pair.sink.packets - delivered) / n;
}

BENCHMARK(BM_BareAead);
BENCHMARK(BM_Session)->Arg(1)->Arg(3)->ArgName("paths");

// Live heap bytes of one session with three paths: new, and after a warm-up
// of traffic (the server's reorder buffer, its packet pool and the per-thread
// cipher handles included).
void printMemory() {
  FakeClock clock;
  const std::int64_t before = gLiveBytes.load();
  auto s = std::move(*NewSession(
      kID, true, [](ByteView) {}, benchKeys(), clock));
  LoopTransport t[3];
  for (std::uint8_t id = 1; id <= 3; ++id) s->AddPath(id, "net", &t[id - 1]);
  const std::int64_t fresh = gLiveBytes.load() - before;
  s.reset();

  const std::int64_t before2 = gLiveBytes.load();
  {
    Pair pair(3);
    const std::int64_t pairFresh = gLiveBytes.load() - before2;
    const Bytes packet = bulkPacket();
    for (Duration d{}; d < kWarmUp; d += kPacketGap) pair.step(packet);
    const std::int64_t used = gLiveBytes.load() - before2;
    std::printf("Memory of one session with three paths:\n");
    std::printf("  new                                   %9lld bytes (%.2f MiB)\n",
                static_cast<long long>(fresh), static_cast<double>(fresh) / (1 << 20));
    std::printf("  device + server pair, new             %9lld bytes\n",
                static_cast<long long>(pairFresh));
    std::printf("  device + server pair after %2.0f s       %9lld bytes (%.2f MiB per session)\n\n",
                Seconds(kWarmUp), static_cast<long long>(used),
                static_cast<double>(used) / 2 / (1 << 20));
  }
}

// Collects each case's CPU time per packet for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    const auto base = times_.find("BM_BareAead");
    if (base == times_.end() || base->second <= 0) return;
    std::printf(
        "\nPacket rates (CPU time), and the ratio to bare AEAD seal + open (goal >= 0.75):\n");
    std::printf("  %-22s %9.0f packets/s\n", base->first.c_str(), 1e9 / base->second);
    for (const auto& [name, t] : times_) {
      if (name == base->first) continue;
      std::printf("  %-22s %9.0f packets/s  ratio %.2f\n", name.c_str(), 1e9 / t, base->second / t);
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
