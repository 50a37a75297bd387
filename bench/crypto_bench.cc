// crypto_bench.cc: cost of packet protection against the bare AEAD. One
// packet = seal on the device side + open on the server side, on one thread,
// for 1400- and 64-byte inner packets. The baseline does the same
// ChaCha20-Poly1305 work (14 bytes of associated data, in place, in the same
// buffer) through two library handles kept alive; the difference is what
// framing, the atomic counter, the per-thread handle lookup and the replay
// window cost. The last lines print both packet rates and the ratio; the aim
// is at most 10% over the bare AEAD at 1400 bytes.
#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/primitives.h"

namespace {

using kestrune::core::Bytes;
using kestrune::core::SessionKeys;
namespace wire = kestrune::core::wire;
namespace crypto = kestrune::core::crypto;

SessionKeys benchKeys() {
  SessionKeys keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return keys;
}

void setRate(benchmark::State& state) {
  state.counters["pkts/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The baseline: one handle per direction, keyed once, nonce from a plain counter.
void BM_BareAead(benchmark::State& state) {
  if (!crypto::Init()) {
    state.SkipWithError("libgcrypt initialisation failed");
    return;
  }
  const SessionKeys keys = benchKeys();
  gcry_cipher_hd_t seal = nullptr;
  gcry_cipher_hd_t open = nullptr;
  gcry_cipher_open(&seal, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0);
  gcry_cipher_open(&open, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0);
  gcry_cipher_setkey(seal, keys.data(), 32);
  gcry_cipher_setkey(open, keys.data(), 32);

  const auto n = static_cast<std::size_t>(state.range(0));
  Bytes buf(n + wire::kMinSealedBytes, 0x5a);
  std::uint8_t* body = buf.data() + wire::kHeaderBytes;
  std::uint64_t counter = 0;
  bool ok = true;
  for (auto _ : state) {
    const crypto::Nonce nonce = crypto::NonceFor(++counter);
    gcry_cipher_setiv(seal, nonce.data(), nonce.size());
    gcry_cipher_authenticate(seal, buf.data(), wire::kHeaderBytes);
    gcry_cipher_encrypt(seal, body, n, nullptr, 0);
    gcry_cipher_gettag(seal, body + n, crypto::kTagBytes);

    gcry_cipher_setiv(open, nonce.data(), nonce.size());
    gcry_cipher_authenticate(open, buf.data(), wire::kHeaderBytes);
    gcry_cipher_decrypt(open, body, n, nullptr, 0);
    ok &= gcry_cipher_checktag(open, body + n, crypto::kTagBytes) == 0;
    benchmark::DoNotOptimize(buf.data());
  }
  gcry_cipher_close(seal);
  gcry_cipher_close(open);
  if (!ok) state.SkipWithError("a packet failed authentication");
  setRate(state);
}

// The real path: sealInto with the inner packet built in place, ParseHeader,
// open in place with the replay check.
void BM_SealOpen(benchmark::State& state) {
  auto device = kestrune::core::newCryptoState(benchKeys());
  auto server = kestrune::core::newCryptoState(benchKeys(), /*server=*/true);
  if (!device || !server) {
    state.SkipWithError("newCryptoState failed");
    return;
  }
  const auto n = static_cast<std::size_t>(state.range(0));
  Bytes buf(n + wire::kMinSealedBytes, 0x5a);
  const kestrune::core::ByteView inner(buf.data() + wire::kHeaderBytes, n);
  bool ok = true;
  for (auto _ : state) {
    (*device)->sealInto(7, 1, inner, buf);
    auto h = kestrune::core::ParseHeader(buf);
    auto got = (*server)->open(buf, h->session, h->path, h->counter);
    ok &= got.has_value();
    benchmark::DoNotOptimize(buf.data());
  }
  if (!ok) state.SkipWithError("a packet failed to open");
  setRate(state);
}

BENCHMARK(BM_BareAead)->Arg(1400)->Arg(64);
BENCHMARK(BM_SealOpen)->Arg(1400)->Arg(64);

// What one hello costs the server's handshake worker: a readable hello from
// a key it then refuses (read, answer), and junk of a hello's size (the read
// fails after its first Diffie-Hellman). The hello budget is derived from
// the first.
kestrune::core::Key benchKey(std::uint8_t seed) {
  kestrune::core::Key k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

void BM_HelloAnswered(benchmark::State& state) {
  (void)crypto::Init();
  const auto server = benchKey(1);
  const std::string json = R"({"ts":1700000000000000000,"dev":"pc-1","ver":"0.1.0"})";
  auto start = kestrune::core::NewClientHandshake(
      {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}, benchKey(40),
      kestrune::core::PublicKey(server));
  const std::string welcome = R"({"sid":0,"ip":"","gw":"","dns":null,"mtu":0,"err":"no"})";
  bool ok = start.has_value();
  for (auto _ : state) {
    if (!ok) break;
    auto hello = kestrune::core::ReadHello(start->message, server);
    ok = hello.has_value() &&
         hello->handshake
             .WriteWelcome({reinterpret_cast<const std::uint8_t*>(welcome.data()), welcome.size()})
             .has_value();
  }
  if (!ok) state.SkipWithError("the handshake failed");
  state.counters["s/hello"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_HelloJunk(benchmark::State& state) {
  (void)crypto::Init();
  const auto server = benchKey(1);
  Bytes junk(160, 0x5a);
  for (auto _ : state) {
    junk[0]++;
    benchmark::DoNotOptimize(kestrune::core::ReadHello(junk, server).has_value());
  }
  state.counters["s/hello"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_HelloAnswered);
BENCHMARK(BM_HelloJunk);

// Prints the usual table, then one line per packet size with both rates and
// the ratio. With repetitions the medians are compared.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}  // plain text, so the ratio lines grep well

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      auto it = r.counters.find("pkts/s");
      if (it == r.counters.end()) continue;
      Rate& rate = rates_[r.run_name.args][r.run_name.function_name];
      if (median || !rate.fromMedian) {
        rate.value = it->second.value;
        rate.fromMedian = median;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [size, byName] : rates_) {
      auto bare = byName.find("BM_BareAead");
      auto ours = byName.find("BM_SealOpen");
      if (bare == byName.end() || ours == byName.end()) continue;
      const double ratio = bare->second.value / ours->second.value;
      std::printf(
          "inner %s bytes: bare AEAD %.0f pkts/s, seal+open %.0f pkts/s, "
          "time ratio %.3f (overhead %+.1f%%)\n",
          size.c_str(), bare->second.value, ours->second.value, ratio, (ratio - 1.0) * 100.0);
    }
  }

 private:
  struct Rate {
    double value = 0;
    bool fromMedian = false;
  };
  std::map<std::string, std::map<std::string, Rate>> rates_;  // args, then benchmark
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
