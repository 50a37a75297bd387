// hello.h: the guards in front of the Noise responder. A bounded cache of the
// replies to recent hellos (a device sends the same hello on every path, and
// every copy gets the same reply), and token buckets that bound the handshake
// work one source address, and all sources together, can cause. Not locked:
// the server uses them under its handshake lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "core/time.h"
#include "core/wire.h"

namespace kestrune::server {

namespace hello_limits {
using namespace std::chrono_literals;
inline constexpr std::size_t kCacheEntries = 4096;
// The device waits 3 s for its reply; the copies of one hello arrive within that.
inline constexpr Duration kCacheLifetime = 10s;
// Hellos from one address: a burst (a device with many paths behind one NAT,
// or several devices) and then a steady rate. Cached copies count too.
inline constexpr double kSourceBurst = 32;
inline constexpr double kSourcePerSecond = 8;
// Buckets of the source table: addresses that hash to the same slot share it,
// so the table never grows.
inline constexpr std::size_t kSourceSlots = 4096;
// Hellos that reach the Noise responder, at most a quarter of a core's
// worth together. One answered hello (read and answer, five X25519
// operations) costs about 1 ms of CPU here (crypto_bench's
// BM_HelloAnswered; junk that fails to read costs about half). Unknown
// sources share 200 a second (about 21 % of a core); sources that completed
// a handshake within the hour (handshake_queue.h) have 40 a second of their
// own (4 %), so a flood from elsewhere never spends what a returning device
// needs.
inline constexpr double kGlobalBurst = 64;
inline constexpr double kGlobalPerSecond = 200;
inline constexpr double kKnownBurst = 64;
inline constexpr double kKnownPerSecond = 40;
// Probe hellos answered recently, by digest: copies get the same answer
// without any Diffie-Hellman work (kCacheLifetime too).
inline constexpr std::size_t kProbeCacheEntries = 256;
}  // namespace hello_limits

using Digest = std::array<std::uint8_t, 32>;

// BLAKE2s of a hello's Noise message: copies of one hello have the same digest.
Digest HelloDigest(core::ByteView message);

// A token bucket: starts full.
class TokenBucket {
 public:
  TokenBucket() = default;
  TokenBucket(double burst, double perSecond) : burst_(burst), rate_(perSecond), tokens_(burst) {}

  // Takes one token if there is one.
  bool Take(TimePoint now);

 private:
  double burst_ = 0;
  double rate_ = 0;
  double tokens_ = 0;
  TimePoint last_;
};

// Per-source buckets in a fixed table indexed by a keyed hash of the address.
class SourceLimiter {
 public:
  // The hash key comes from the strong random source, so a sender cannot
  // pick addresses that share a bucket with someone else's on purpose.
  SourceLimiter();
  bool Take(std::uint32_t address, TimePoint now);

 private:
  std::uint64_t key_ = 0;
  std::vector<TokenBucket> slots_;  // kSourceSlots
};

// The Noise message 2 of recent hellos, by digest. At most its capacity; an
// entry lives kCacheLifetime, and when the cache is full the oldest goes.
class HelloCache {
 public:
  explicit HelloCache(std::size_t capacity = hello_limits::kCacheEntries) : capacity_(capacity) {}

  // The reply to a hello with this digest, or null; welcomed tells whether
  // it let the device in. Drops expired entries first.
  const core::Bytes* Find(const Digest& d, TimePoint now, bool* welcomed = nullptr);
  // Remembers the reply (replacing one for the same digest).
  void Insert(const Digest& d, core::Bytes reply, TimePoint now, bool welcomed = false);
  std::size_t Size() const { return fifo_.size(); }
  void Expire(TimePoint now);

 private:
  struct entry {
    Digest digest;
    TimePoint at;
    core::Bytes reply;
    bool welcomed = false;
  };
  struct digestHash {
    std::size_t operator()(const Digest& d) const;
  };

  std::size_t capacity_;
  std::deque<entry> fifo_;  // oldest first; references stay valid at both ends
  std::unordered_map<Digest, entry*, digestHash> index_;
};

}  // namespace kestrune::server
