// handshake_queue.h: what stands between the receivers and the handshake
// worker. The receivers only copy a hello into a bounded queue; the worker
// takes it out and spends the Diffie-Hellman work. Sources that completed a
// handshake recently are served first and dropped last, so a flood from
// unknown addresses cannot keep a returning device out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>

#include "core/time.h"
#include "core/wire.h"
#include "net/addr.h"

namespace kestrune::server {

namespace handshake_limits {
using namespace std::chrono_literals;
// Hellos waiting for the worker, both kinds together. A device waits 3 s for
// its answer; the worker empties a full queue in far less than that.
inline constexpr std::size_t kQueueHellos = 1024;
// A source whose hello got a welcome this recently is known.
inline constexpr Duration kKnownFor = 1h;
// Known source addresses remembered; when full, the one welcomed longest ago goes.
inline constexpr std::size_t kKnownSources = 65536;
}  // namespace handshake_limits

struct QueuedHello {
  std::size_t sock = 0;       // the socket it came in on; the answer leaves from it
  net::Endpoint from;         // where the answer goes
  std::uint8_t pathByte = 0;  // echoed in the answer
  core::Bytes message;        // the Noise message, without the two framing bytes
  bool known = false;         // its source completed a handshake within kKnownFor
};

// The bounded queue of hellos, two lanes: known sources and the others.
// Thread-safe: receivers push, one worker pops.
class HandshakeQueue {
 public:
  enum class Pushed {
    Queued,
    QueuedDisplacing,  // full: a known source's hello took the place of an unknown one
    Dropped,  // full: an unknown source's hello, or a known one with no unknown to displace
  };
  Pushed Push(QueuedHello h);

  // The next hello, known sources first, or nothing when the queue is empty
  // when the wait ends (at deadline, or at stop).
  std::optional<QueuedHello> Pop(const Clock& clock, std::stop_token stop, TimePoint deadline);
  // The next hello without waiting.
  std::optional<QueuedHello> TryPop();
  std::size_t Size();

 private:
  std::optional<QueuedHello> takeLocked();  // requires mu_

  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<QueuedHello> known_;    // guarded by mu_
  std::deque<QueuedHello> unknown_;  // guarded by mu_
};

// Source addresses that completed a handshake within kKnownFor. Thread-safe.
class KnownSources {
 public:
  void Welcomed(net::IPv4 source, TimePoint now);
  bool Known(net::IPv4 source, TimePoint now);
  std::size_t Size();

 private:
  std::mutex mu_;
  std::unordered_map<std::uint32_t, TimePoint> last_;  // guarded by mu_; by address
};

}  // namespace kestrune::server
