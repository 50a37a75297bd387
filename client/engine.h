// engine.h: the client engine. A Client turns a device configuration into a
// running bonded tunnel: one path per usable network, the handshake over all
// paths, the session, the tunnel adapter, reconnection, and the packet flow
// between adapter and session. Its owner is the `up` command or the manager.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/names.h"
#include "core/config.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/result.h"
#include "core/session.h"
#include "core/tick_gate.h"
#include "core/time.h"
#include "core/wire.h"

namespace kestrune::client {

namespace engine_limits {
using namespace std::chrono_literals;
inline constexpr std::string_view kDefaultPort = "4433";   // an endpoint without a port
inline constexpr Duration kResolveLimit = 10s;             // name lookup of the server
inline constexpr Duration kHandshakeWait = 3s;             // for the first handshake answer
inline constexpr Duration kRetryPause = 2s;                // after a failed attempt
inline constexpr Duration kLivenessPeriod = 500ms;         // session liveness check
inline constexpr Duration kSilenceBeforeReconnect = 8s;    // dead when silent for more than this
inline constexpr Duration kWatchPeriod = 2s;               // network refresh
inline constexpr Duration kTickPeriod = 5ms;               // session timers
inline constexpr Duration kQuietTickPeriod = 200ms;        // longest wait while no data flows
inline constexpr Duration kQuietAfter = 1s;                // no data for this long: quiet
inline constexpr std::size_t kAdapterQueuePackets = 8192;  // writeQ; drops when full
inline constexpr std::size_t kHandshakeReplies = 4;        // hsReply; drops when full
inline constexpr std::size_t kWriteBatchPackets = 64;      // one adapter write
// Adapter read buffers: the headroom plus the largest IP packet (65551 bytes).
inline constexpr std::size_t kTunReadBufferBytes = platform_limits::kTunHeadroom + 65535;
inline constexpr std::size_t kPathReadBufferBytes = core::wire::kMaxDatagramBytes;
inline constexpr std::size_t kPathReadBatch = 32;  // datagrams one path read may take
// Adapter-bound buffers keep their memory for reuse up to this capacity (a
// packet of a 2032-byte MTU); larger ones are released after their write.
inline constexpr std::size_t kRetainedBufferBytes = 2048;
inline constexpr std::size_t kMinIPv4Bytes = 20;  // smaller packets from the adapter are dropped
// Path numbers are one byte on the wire; 0 is never handed out, so a client
// has at most 255 paths open. Numbers of removed paths are handed out again,
// the least recently freed first.
inline constexpr int kPathNumbers = 255;
// The largest tunnel MTU whose packets still fit a path read buffer once
// sealed: 2048 - 14 (header) - 18 (data header) - 16 (tag) = 2000. A welcome
// with a larger MTU is clamped to it.
inline constexpr int kMaxTunnelMTU =
    static_cast<int>(core::wire::kMaxDatagramBytes - core::wire::kHeaderBytes -
                     core::wire::kDataHeaderBytes - core::wire::kTagBytes);
// A server that closes the session: the client reconnects at once. When it
// closes again a session younger than kCloseRepeatWindow (another device on
// the same device link, say), the client first waits kCloseBackoff, doubled
// for each further such close, at most kCloseBackoffCap. The window is longer
// than the cap, so two devices that keep replacing each other settle at the cap.
inline constexpr Duration kCloseRepeatWindow = 120s;
inline constexpr Duration kCloseBackoff = 2s;
inline constexpr Duration kCloseBackoffCap = 60s;
}  // namespace engine_limits

// The lifecycle states, exactly as the status shows them.
namespace client_states {
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kReconnecting = "reconnecting";
}  // namespace client_states

// Errors of a connection attempt that the status shows as they are.
namespace engine_errors {
inline constexpr std::string_view kNoNetwork = "no usable network (none has an internet gateway)";
inline constexpr std::string_view kNoAnswer =
    "no answer from the server (check the address, UDP ports and the server key)";
inline constexpr std::string_view kSilent = "server not answering";
inline constexpr std::string_view kServerClosed = "server closed the session";
inline constexpr std::string_view kCanceled = "context canceled";
inline constexpr std::string_view kNoSuchHost = "no such host";
inline constexpr std::string_view kRanBefore = "this client has already run";
}  // namespace engine_errors

// The client's status record. JSON keys in this order: "state", "error"
// (left out when empty), "server", "address" (left out when empty), "mode",
// "uptimeSec", "networks" (null when empty), "session" (left out when absent).
struct Status {
  std::string State;
  std::string Error;
  std::string Server;
  std::string Address;
  std::string Mode;
  double UptimeSec = 0;
  std::vector<Network> Networks;
  std::optional<core::SessionStats> Session;
};

json::Ordered ToJson(const Status& s);

// The periods of the engine's waits, on the client's clock. Production uses
// the defaults; a test on a clock that runs in real time shortens them.
struct EngineTimings {
  Duration resolveLimit = engine_limits::kResolveLimit;
  Duration handshakeWait = engine_limits::kHandshakeWait;
  Duration retryPause = engine_limits::kRetryPause;
  Duration livenessPeriod = engine_limits::kLivenessPeriod;
  Duration watchPeriod = engine_limits::kWatchPeriod;
  Duration tickPeriod = engine_limits::kTickPeriod;
  // The longest timer wait while the session is quiet (no data for
  // quietAfter and nothing waiting for reordering): it waits for the next
  // ping due, within tickPeriod and this. The first packet wakes it early.
  Duration quietTickPeriod = engine_limits::kQuietTickPeriod;
  Duration quietAfter = engine_limits::kQuietAfter;
  Duration closeRepeatWindow = engine_limits::kCloseRepeatWindow;  // on the client's clock
  Duration closeBackoff = engine_limits::kCloseBackoff;
  Duration closeBackoffCap = engine_limits::kCloseBackoffCap;
};

// IPv4 addresses of a host name, within limit; fails with the lookup's text,
// or with kCanceled when stop comes first.
using LookupFn = std::function<Result<std::vector<IPv4>>(const std::string& host, Duration limit,
                                                         std::stop_token stop)>;

// What a client takes from its surroundings; every field has the system's default.
struct ClientOptions {
  // Not owned; default: the steady clock. Every wait of the client's tasks
  // runs on it: pauses, the handshake, the liveness check, the timer task,
  // and the untimed waits of the adapter writer and the refresh task.
  const Clock* clock = nullptr;
  EngineTimings timings;
  std::optional<std::string> device;                  // default: this machine's host name
  LookupFn lookup;                                    // default: the system resolver
  std::function<std::vector<IPv4>()> interfaceAddrs;  // default: this machine's addresses
};

// The system's side of the options (engine_os.cc).
std::string systemHostName();  // empty when the system gives none
Result<std::vector<IPv4>> systemLookupIPv4(const std::string& host, Duration limit,
                                           std::stop_token stop);
std::vector<IPv4> systemInterfaceAddrs();  // empty when they cannot be listed

// The server's address and ports as resolve works them out from an endpoint
// text: the host part and the port list (endpoint's port, then the extra ports).
struct ServerPorts {
  std::string host;
  std::vector<int> ports;
};
ServerPorts splitEndpoint(std::string_view endpoint, std::span<const int> extraPorts);

// The checks a welcome passes before the adapter is touched: the address (if
// any) is a host address with a prefix, and the MTU is one an adapter takes.
[[nodiscard]] Result<> checkWelcome(const core::WelcomePayload& w);

// Adapter-bound packets (writeQ): a bounded ring of buffers, each holding the
// adapter headroom and one packet. Producers copy in; the one consumer swaps
// whole buffers out and gives its used ones back, so in steady state nothing
// is allocated. Full: the packet is dropped.
class PacketQueue {
 public:
  // The consumer waits on clock (not owned), like every task of the client.
  PacketQueue(std::size_t capacity, const Clock& clock);

  // Copies packet in behind the headroom; false when it was dropped (full or closed).
  bool Offer(core::ByteView packet);
  // Waits for a packet, Close or stop. Swaps up to out.size() waiting buffers
  // into out (out's old buffers go back to the ring) and returns how many; 0
  // once closed or stopped (what waits then stays for the next consumer).
  std::size_t Take(std::span<std::vector<std::uint8_t>> out, std::stop_token stop = {});
  // Wakes the consumer for good; what is waiting is discarded.
  void Close();
  std::size_t Size();

 private:
  const Clock& clock_;
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::vector<std::vector<std::uint8_t>> ring_;  // guarded by mu_
  std::size_t head_ = 0;                         // guarded by mu_
  std::size_t count_ = 0;                        // guarded by mu_
  bool closed_ = false;                          // guarded by mu_
};

class clientPath;
class pathSlot;

class Client {
 public:
  // Use NewClient. The platform is not owned and must outlive the client.
  Client(Platform& sys, core::Mode mode, core::ClientConfig cfg, ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs until stop, then shuts down. Fails only when the server cannot be
  // resolved, before anything was set up; Run may then be called again.
  [[nodiscard]] Result<> Run(std::stop_token stop);
  // The timer task: the current session's Tick every 5 ms until stop (less
  // often while the session is quiet). The owner runs it beside Run.
  void Timers(std::stop_token stop);

  client::Status Status();
  void SetMode(core::Mode mode);
  // How the sessions send (the paced queue and delay evening); applies to
  // the current session and every later one. Default: both off.
  void SetSendOptions(core::SendOptions o);
  // Networks whose flag is true are not used; refreshes in the background.
  void SetExcluded(const std::map<std::string, bool>& excluded);
  // The number of the open path of a network.
  std::optional<std::uint8_t> PathFor(const std::string& networkID);

  // Tasks of this client still running (Timers included): 0 once Run and
  // Timers have returned.
  int RunningTasks() const { return tasks_.load(); }

 private:
  friend class sessionView;
  struct taskScope;

  // Why waitSessionDead returned.
  enum class sessionEnd { stopped, silent, serverClosed, adapterFailed };

  // Lifecycle.
  [[nodiscard]] Result<> resolve(std::stop_token stop);
  [[nodiscard]] Result<> connect(std::stop_token stop);
  [[nodiscard]] Result<core::HandshakeResult> awaitAnswer(std::stop_token stop,
                                                          core::ClientHandshake& hs);
  [[nodiscard]] Result<> configureAdapter(const core::WelcomePayload& w);
  void dropAdapter();
  sessionEnd waitSessionDead(std::stop_token stop);
  void afterServerClose(std::stop_token stop);
  void serverClosed(const core::Session* s);
  void shutdown();
  void setState(std::string_view state, std::string_view err);

  // Networks and paths.
  void refreshNetworks();
  void watchNetworks(std::stop_token stop);
  void refreshTask(std::stop_token stop);
  void readPath(clientPath& p);
  void closePath(clientPath& p);
  bool isLocalAddr(IPv4 addr) const;
  Endpoint remoteFor(const Network& net, std::uint8_t number) const;                // requires mu_
  std::optional<std::uint8_t> numberForLocked(const std::string& networkID) const;  // requires mu_
  void takeNumberLocked(const std::string& networkID, std::uint8_t number);         // requires mu_
  pathSlot& slot(std::uint8_t number) const;
  void offerReply(core::ByteView reply);

  // Adapter and timers.
  void readTUN(TunDevice& dev);
  void tunWriter(TunDevice& dev, std::stop_token stop);
  void deliver(core::ByteView packet);

  // Set in the constructor, read without a lock.
  const core::ClientConfig cfg_;
  Platform& sys_;
  const Clock& clock_;  // time, and every wait of the tasks
  const EngineTimings timings_;
  const LookupFn lookup_;
  const std::function<std::vector<IPv4>()> interfaceAddrs_;
  const std::string device_;
  const TimePoint started_;
  // The sessions' transports, one per path number (0 unused). They live as
  // long as the client, so no session, current or replaced, ever holds a
  // freed one; the open path behind a number changes as networks come and go.
  const std::unique_ptr<pathSlot[]> slots_;

  // Written by resolve before any other task exists; read without a lock after.
  IPv4 server_;
  std::vector<int> ports_;
  std::atomic<bool> resolved_{false};
  std::atomic<bool> ran_{false};  // Run reached its loop: the client is finished after it

  // Lock order: refreshMu_, then mu_, then the session's own lock; hsMu_,
  // sessionMu_, tasksMu_ and the queue's lock are leaves. mu_ is never held while waiting
  // for the network, except for the handshake sends of connect.
  std::mutex refreshMu_;
  bool done_ = false;                      // guarded by refreshMu_; raised once by shutdown
  std::map<std::string, Network> routes_;  // guarded by refreshMu_ (shutdown: after done_)
  std::set<std::string> unnumbered_;       // guarded by refreshMu_; told to wait for a number

  std::mutex mu_;
  std::string state_{client_states::kStarting};  // guarded by mu_
  std::string lastErr_;                          // guarded by mu_
  core::WelcomePayload welcome_;                 // guarded by mu_
  core::Mode mode_;                              // guarded by mu_
  core::SendOptions sendOpts_;                   // guarded by mu_
  std::set<std::string> excluded_;               // guarded by mu_
  // The open paths. A path leaves the map when its network goes and is
  // freed once no send is inside it (pathSlot::detach).
  std::map<std::string, std::unique_ptr<clientPath>> paths_;  // guarded by mu_
  // The number of every open path's network, and of networks whose path was
  // removed while their number is still free: such a network gets it back.
  // A network loses its entry when its number goes to another, so this holds
  // at most kPathNumbers entries.
  std::map<std::string, std::uint8_t> pathIDs_;  // guarded by mu_
  std::deque<std::uint8_t> freeIDs_;             // guarded by mu_; least recently freed first
  std::vector<Network> nets_;                    // guarded by mu_
  // Why the current session should end before the server falls silent; the
  // run task waits for them on runWake_ (with mu_).
  bool serverClosed_ = false;  // guarded by mu_; the server closed the current session
  std::string adapterErr_;     // guarded by mu_; the adapter reader ended with this error
  std::condition_variable_any runWake_;

  // Sends the queued packets of the sessions (SendOptions::queue); its thread
  // starts with the first queued packet and ends in shutdown. Before
  // session_: a session leaves it before it goes.
  core::Pacer pacer_{clock_};

  // The current session: replaced by one store under mu_, never cleared.
  // sessionMu_ is a leaf held only to copy the pointer; sessionGen_ counts
  // the stores, so the per-packet tasks take the lock only after a change.
  std::shared_ptr<core::Session> currentSession() const;
  mutable std::mutex sessionMu_;
  std::shared_ptr<core::Session> session_;  // guarded by sessionMu_
  std::atomic<std::uint64_t> sessionGen_{0};

  // Run task only.
  TimePoint sessionStart_;  // when the current session was made current
  int closeStreak_ = 0;     // server closes in a row, each of a young session
  struct tunSettings {
    std::string address;
    int mtu = 0;
  };
  tunSettings tunConfigured_;  // what the adapter was last configured with

  std::mutex hsMu_;
  std::condition_variable_any hsReady_;
  std::deque<core::Bytes> hsReply_;  // guarded by hsMu_; at most kHandshakeReplies

  PacketQueue writeQ_{engine_limits::kAdapterQueuePackets, clock_};

  core::TickGate tick_;  // the timer task's wait; every data packet wakes a quiet one
  // Written by the run task while no adapter task runs: made on the first
  // success, and again after its reader failed.
  std::unique_ptr<TunDevice> dev_;

  std::atomic<int> tasks_{0};
  std::jthread watcher_;    // run task: started by Run, joined by shutdown
  std::jthread tunReader_;  // run task: started by connect, joined by dropAdapter or shutdown
  std::jthread tunWriter_;  // run task: started by connect, stopped by dropAdapter or shutdown

  std::mutex tasksMu_;
  std::condition_variable_any refreshWanted_;
  bool refreshPending_ = false;  // guarded by tasksMu_
  bool tasksStopped_ = false;    // guarded by tasksMu_; no refresh task after shutdown
  std::jthread refresher_;       // guarded by tasksMu_; started by the first SetExcluded
};

// A client in the starting state; it touches no network until Run.
std::unique_ptr<Client> NewClient(Platform& sys, core::Mode mode, core::ClientConfig cfg,
                                  ClientOptions opts = {});

}  // namespace kestrune::client
