// server.h: the bonding server at run time. Answers hellos on a worker of
// their own (Noise responder, device keys, the hello caches and the replay
// checks), keeps one server-role
// Session per connected device, forwards IP packets between the TUN and the
// sessions by tunnel address, and runs the sessions' timers. Sockets and TUN
// are the platform's; Run drives the receive, TUN and timer tasks, and tests
// call the same operations directly on a fake clock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/crypto.h"
#include "core/session.h"
#include "core/time.h"
#include "core/wire.h"
#include "net/addr.h"
#include "net/io.h"
#include "server/handshake_queue.h"
#include "server/hello.h"
#include "server/store.h"

namespace kestrune::server {

namespace server_limits {
using namespace std::chrono_literals;
inline constexpr Duration kTickPeriod = 5ms;         // session timers, as on the device
inline constexpr Duration kQuietTickPeriod = 200ms;  // longest wait while no session moves data
inline constexpr Duration kQuietAfter = 1s;          // no data for this long: quiet
inline constexpr Duration kHousekeepingPeriod = 1s;  // ended and silent sessions, hello cache
inline constexpr Duration kFloodLogPeriod = 1s;      // at most one line about a hello flood
inline constexpr std::size_t kWorkerBatch = 256;     // hellos answered between looks at the clock
inline constexpr Duration kWorkerNap = 2ms;          // the worker's pause after answering a batch
// The time the unknown sources' budget takes to earn one hello back.
inline constexpr Duration kUnknownRefill = std::chrono::duration_cast<Duration>(
    std::chrono::duration<double>(1.0 / hello_limits::kGlobalPerSecond));
// A session that heard nothing for this long is dropped (its device gave up
// on it after 8 s of silence from us; its paths expired after 60 s).
inline constexpr Duration kSessionIdle = 120s;
inline constexpr std::size_t kTunQueuePackets = 8192;  // sessions to TUN; drops when full
inline constexpr std::size_t kTunWriteBatch = 64;
inline constexpr std::size_t kReceiveBatch = 32;  // datagrams one socket read may take
inline constexpr std::size_t kMaxPathIDs = 256;   // one transport per path byte
}  // namespace server_limits

// Texts of the "err" field of a refusal.
namespace refusals {
inline constexpr std::string_view kUnknownDevice = "this device is not registered on the server";
inline constexpr std::string_view kBadHello = "the server cannot read this device's hello";
inline constexpr std::string_view kStaleHello =
    "hello refused: not newer than the last one from this device (replayed, or the device's "
    "clock went back)";
}  // namespace refusals

struct ServerConfig {
  core::Key privateKey;  // the server's static key; never logged
  TunnelNet net;
  std::vector<std::string> dns;
  int mtu = store_defaults::kMTU;
  core::SendOptions send;  // every session's (the run command turns both on)
};

// What the server counted since it started.
struct ServerCounters {
  std::uint64_t hellos = 0;          // hello datagrams received
  std::uint64_t welcomes = 0;        // sessions created
  std::uint64_t probes = 0;          // probe hellos welcomed (no session created)
  std::uint64_t refusals = 0;        // hellos answered with "err"
  std::uint64_t copies = 0;          // hellos answered from the cache
  std::uint64_t lateCopies = 0;      // copies of an accepted hello after the cache forgot it
  std::uint64_t limited = 0;         // hellos dropped by the rate limits
  std::uint64_t queueDropped = 0;    // hellos dropped at the full handshake queue
  std::uint64_t displaced = 0;       // unknown sources' hellos a known source's took the place of
  std::uint64_t badHellos = 0;       // too short, or the responder could not read them
  std::uint64_t unknownSession = 0;  // protected packets for no live session
  std::uint64_t rejected = 0;        // protected packets the session refused
  std::uint64_t dropped = 0;         // datagrams too short or of another type
  std::uint64_t spoofed = 0;         // packets from a device with another source address
  std::uint64_t noRoute = 0;         // TUN packets for no connected device
  std::uint64_t tunQueueFull = 0;    // packets lost because the TUN queue was full
};

struct SessionInfo {
  std::string device;
  std::uint32_t id = 0;
  net::IPv4 address;
  TimePoint since;     // when its hello was welcomed
  net::Endpoint from;  // where its last authentic packet came from (before one: its hello)
};

// A session with its statistics, for the metrics.
struct SessionDetail {
  SessionInfo info;
  core::SessionStats stats;
  std::size_t queued = 0;  // packets in its paced send queues
};

// The transport of one path of one session: the socket the path's packets
// arrive on and the address they come from. The session keeps a pointer to it,
// so it lives as long as the session's record.
class pathTransport final : public core::Transport {
 public:
  void Bind(const std::vector<net::UdpSocket*>* sockets) { sockets_ = sockets; }
  [[nodiscard]] Result<> Send(core::ByteView datagram) override;
  [[nodiscard]] Result<> SendBatch(std::span<const core::ByteView> datagrams) override;
  // Where the path's packets go from now on.
  void Set(std::size_t sock, const net::Endpoint& to);
  // Sets it only when nothing is set yet.
  void SetIfUnset(std::size_t sock, const net::Endpoint& to);

 private:
  static std::uint64_t pack(std::size_t sock, const net::Endpoint& to);
  // The socket and address to send to; false while none is set.
  bool where(std::size_t& sock, net::Endpoint& to) const;
  const std::vector<net::UdpSocket*>* sockets_ = nullptr;  // the server's; fixed after Bind
  std::atomic<std::uint64_t> where_{0};  // 0: unset; else a packed socket index and endpoint
};

class Server {
 public:
  // sockets and tun are not owned; Run closes them when it ends. tun may be
  // null (tests): packets for it then wait in the queue for TakeTunQueue.
  Server(ServerConfig cfg, std::vector<net::UdpSocket*> sockets, net::TunDevice* tun,
         const Clock& clock);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The registered devices. A device that is gone, or whose address changed,
  // loses its session; the others keep theirs and their replay state.
  void SetDevices(const std::vector<Device>& devices);

  // One datagram received on socket sock. Decrypts in place. A hello only
  // joins the handshake queue: AnswerHellos answers it, through the same
  // socket to from.
  void HandleDatagram(std::size_t sock, const net::Endpoint& from,
                      std::span<std::uint8_t> datagram);
  // Answers every hello waiting in the handshake queue, known sources first;
  // returns how many it took. The handshake worker's step; tests call it.
  std::size_t AnswerHellos();
  // One IP packet read from the TUN: to the session of its destination's device.
  void HandleTunPacket(core::ByteView packet);
  // The sessions' timers: ticks the sessions whose work is due at now (from
  // a timer heap) and those that data woke since. A session that moves data
  // (or holds packets for reordering) is due again kTickPeriod later, a
  // quiet one when its next ping is due, within kTickPeriod and
  // kQuietTickPeriod. Returns how long until the next session is due.
  Duration Tick(TimePoint now);
  // Drops sessions the device closed or that fell silent; expires the hello cache.
  void Housekeeping(TimePoint now);
  // Writes what the sessions delivered to the TUN; returns the packet count.
  std::size_t FlushTun();
  // Packets waiting for the TUN (tests without a TUN read them here).
  std::vector<core::Bytes> TakeTunQueue();

  // Runs the tasks until stop: the handshake worker, one receiver per
  // socket, the TUN reader and writer, the timer. Then closes every session (telling the devices),
  // the sockets and the TUN, and returns once every task has ended.
  void Run(std::stop_token stop);

  std::vector<SessionInfo> Sessions();
  std::vector<SessionDetail> Details();
  // The names of the registered devices, in the order of their keys.
  std::vector<std::string> DeviceNames();
  ServerCounters Counters();
  std::size_t HelloQueueSize() { return hellos_.Size(); }
  std::size_t KnownSourceCount() { return known_.Size(); }
  // When Run's timer loop last went round (unset before it ran).
  TimePoint LastTick() const {
    return TimePoint(Duration(lastTick_.load(std::memory_order_relaxed)));
  }

 private:
  struct deviceState {
    std::string name;
    net::IPv4 ip;
    bool helloSeen = false;   // lastTS and lastDigest are set
    std::int64_t lastTS = 0;  // "ts" of the last hello accepted
    Digest lastDigest{};      // and that hello's digest
    // The same for probes, kept apart: a probe never moves the replay state
    // of the device's own hellos.
    bool probeSeen = false;
    std::int64_t lastProbeTS = 0;
    Digest lastProbeDigest{};
  };

  // One connected device.
  struct liveSession {
    std::string device;
    core::Key key;
    net::IPv4 address;
    std::array<pathTransport, server_limits::kMaxPathIDs> paths;  // before session: outlives it
    std::unique_ptr<core::Session> session;
    std::atomic<bool> closedByPeer{false};
    TimePoint since;                         // fixed at creation
    std::atomic<std::uint64_t> lastFrom{0};  // a packed endpoint (packEndpoint)
    // Data moved since the timer last found the session quiet: the first
    // packet after a quiet spell sets it and puts the session on the woken list.
    std::atomic<bool> busy{true};
    std::atomic<bool> gone{false};  // unpublished: the timer drops it
    TimePoint nextDue;              // the timer's own; due time of its one valid heap entry
  };
  using liveRef = std::shared_ptr<liveSession>;

  struct helloOutcome {
    core::Bytes reply;  // Noise message 2; empty: no answer
    liveRef replaced;   // the device's previous session, to close
  };

  void answerQueued(const QueuedHello& h);
  helloOutcome handleHello(const net::Endpoint& from, core::ByteView message, bool known);
  helloOutcome answerLocked(const net::Endpoint& from, const Digest& digest, core::ByteView message,
                            TimePoint now);  // requires hsMu_
  std::uint32_t newSessionIDLocked();        // requires hsMu_
  void handleSealed(std::size_t sock, const net::Endpoint& from, std::span<std::uint8_t> datagram);
  void deliver(net::IPv4 device, core::ByteView packet);     // from a session, under its lock
  void tooBig(core::ByteView packet, std::size_t mtu);       // from a session, without its lock
  void queueTun(core::ByteView packet);                      // towards the TUN; drops when full
  void markBusy(const liveRef& s);                           // data moved: tick it soon
  void wakeTimer(liveRef s);                                 // onto the woken list
  TimePoint tickOne(const liveRef& s, TimePoint now);        // returns when it is due next
  void dropSession(const liveRef& s, std::string_view why);  // closes and unpublishes
  bool unpublish(const liveRef& s);                          // requires nothing; takes sessionsMu_
  static void logEnd(const liveRef& s, std::string_view how);  // "device ...: session ... <how>"
  std::vector<liveRef> snapshot();
  enum ctr : std::size_t {
    cHellos,
    cWelcomes,
    cProbes,
    cRefusals,
    cCopies,
    cLateCopies,
    cLimited,
    cQueueDropped,
    cDisplaced,
    cBadHellos,
    cUnknownSession,
    cRejected,
    cDropped,
    cSpoofed,
    cNoRoute,
    cTunQueueFull,
    cCount
  };
  void count(ctr c) { counts_[c].fetch_add(1, std::memory_order_relaxed); }

  void handshakeWorker(std::stop_token stop);
  void logFlood(const ServerCounters& was, const ServerCounters& is);
  void receiver(std::size_t sock);
  void tunReader();
  void tunWriter(std::stop_token stop);

  // Lock order: hsMu_, then sessionsMu_, then the known sources' own lock.
  // The handshake queue's lock is taken under none of them. No call into a Session is made with
  // either held (creating one under hsMu_ is not a call into it); the deliver
  // callback takes tunMu_ under the session's own lock. The counters are
  // lock-free. No lock is held across a socket or TUN write.
  ServerConfig cfg_;  // fixed after construction; the key is wiped on destruction
  const std::vector<net::UdpSocket*> sockets_;  // fixed; not owned
  net::TunDevice* const tun_;                   // not owned; may be null
  const Clock& clock_;

  HandshakeQueue hellos_;  // receivers to the handshake worker
  KnownSources known_;     // sources welcomed within the hour

  std::mutex hsMu_;
  std::map<std::array<std::uint8_t, 32>, deviceState> devices_;  // guarded by hsMu_; by public key
  HelloCache cache_;                                             // guarded by hsMu_
  HelloCache probeCache_{hello_limits::kProbeCacheEntries};      // guarded by hsMu_
  SourceLimiter sources_;                                        // guarded by hsMu_
  TokenBucket global_{hello_limits::kGlobalBurst, hello_limits::kGlobalPerSecond};     // hsMu_
  TokenBucket knownBudget_{hello_limits::kKnownBurst, hello_limits::kKnownPerSecond};  // hsMu_
  TokenBucket refusalLog_;  // guarded by hsMu_: log lines about refusals
  TokenBucket probeLog_;    // guarded by hsMu_: log lines about probes

  // Sends the sessions' queued packets (ServerConfig::send); its thread
  // starts with the first queued packet and ends with Run. Before the
  // session maps: a session leaves it before it goes.
  core::Pacer pacer_{clock_};

  std::shared_mutex sessionsMu_;
  std::unordered_map<std::uint32_t, liveRef> byID_;    // guarded by sessionsMu_
  std::unordered_map<std::uint32_t, liveRef> byAddr_;  // guarded by sessionsMu_; by IPv4

  // The timer. The heap is Tick's alone (one caller at a time: Run's loop,
  // or a test); the woken list is filled by the data paths. Heap entries
  // whose due time is not their session's nextDue are stale and skipped.
  struct timerEntry {
    TimePoint due;
    liveRef s;
  };
  std::vector<timerEntry> timers_;  // a min-heap by due; Tick's alone
  std::mutex wokenMu_;
  std::condition_variable_any wokenReady_;  // Run's wait between ticks
  std::vector<liveRef> woken_;              // guarded by wokenMu_

  std::mutex tunMu_;
  std::condition_variable_any tunReady_;
  std::deque<core::Bytes> tunQueue_;  // guarded by tunMu_; each with kTunHeadroom in front
  std::vector<core::Bytes> tunFree_;  // guarded by tunMu_; spent buffers for reuse

  std::array<std::atomic<std::uint64_t>, cCount> counts_{};  // lock-free; by ctr
  std::atomic<Duration::rep> lastTick_{0};                   // lock-free; Run's loop writes it
  // Until when the unknown sources' budget is known to be spent (its next
  // token's time): receivers drop those hellos on arrival until then.
  std::atomic<Duration::rep> unknownClosedUntil_{0};  // lock-free
};

}  // namespace kestrune::server
