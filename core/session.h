// session.h: one bonded tunnel after the handshake. Spreads the tunnel's IP
// packets over the paths the scheduler picks, takes received protected packets
// apart, keeps the paths measured (pings, feedback, death watch) and publishes
// statistics. Plays either role: the device's (client) or the server's.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/classify.h"
#include "core/config.h"
#include "core/crypto.h"
#include "core/flow_table.h"
#include "core/json.h"
#include "core/mss_clamp.h"
#include "core/oversize.h"
#include "core/pacer.h"
#include "core/path.h"
#include "core/reorder.h"
#include "core/result.h"
#include "core/send_queue.h"
#include "core/time.h"
#include "core/wire.h"

namespace kestrune::core {

namespace session_limits {
using namespace std::chrono_literals;
inline constexpr Duration kReorderTimeoutPeriod = 100ms;  // updateReorderTimeout
inline constexpr Duration kFeedbackPeriod = 50ms;
// A report that says the same as the last one sent goes again only this
// often: once nothing arrives the peer knows all there is to know, and the
// repeat is there for a report that was lost.
inline constexpr Duration kFeedbackRepeatPeriod = 1s;
inline constexpr Duration kPingPeriod = 200ms;    // per path
inline constexpr Duration kRatePeriod = 1s;       // rate windows (and idle expiry)
inline constexpr Duration kIdlePathExpiry = 60s;  // server role: silent paths go
// One IP packet goes on at most two paths; a receive answers with at most one pong.
inline constexpr std::size_t kMaxCopies = 2;
// Sealing works in a stack buffer of this size; larger packets (not seen on
// a tunnel with a normal MTU, or feedback about very many paths) get a heap buffer.
inline constexpr std::size_t kSealBufferBytes = wire::kMaxDatagramBytes;
// Delay evening holds a bulk flow's packets to the slowest alive path, but
// leaves out a path whose base one-way delay is more than this above the
// fastest one's: every packet of the flow would wait that long for the few
// per cent the path adds. Such a path gets no queue deep enough to reach it
// either (see queueCap), so bulk flows do not use it while the faster paths
// live. From the simulator's 10/40/300 ms profile (bench/multipath_sim.cc).
inline constexpr Duration kEvenSpreadLimit = 100ms;
// Buffers of sent queued packets kept for the next ones (per session).
inline constexpr std::size_t kSpareBuffers = 512;
}  // namespace session_limits

// How the session sends. Both off: every packet is sealed and sent at once,
// within SendIP. queue: bulk packets wait in a paced queue per path
// (core/send_queue.h) and leave at their departure time, sent by the
// owner's pacer (core/pacer.h); in auto mode the other classes still leave
// at once, ahead of them (in bond and failover mode they queue too). evenDelays (needs queue): the
// packets of a bulk flow (one that has sent flow_limits::kBulkFlowBytes) are held before they leave
// a faster path, so that they arrive about when they would on the slowest alive path (within
// kEvenSpreadLimit of the fastest).
struct SendOptions {
  bool queue = false;
  bool evenDelays = false;
};

// A packet ready for sealing. The inner packet is head (a small packet whole,
// or the 18-byte header of a data packet) followed by body (a data packet's
// IP packet, or a feedback packet), which the caller keeps alive until sent.
struct outPkt {
  Transport* t = nullptr;
  std::uint8_t path = 0;
  std::array<std::uint8_t, wire::kDataHeaderBytes> head{};
  std::uint8_t headLen = 0;
  ByteView body;
};

// The statistics of one path; every rate in bytes per second.
struct PathStats {
  std::uint8_t ID = 0;
  std::string Name;
  bool Alive = false;
  double RTTms = 0;
  double MinRTTms = 0;
  double Loss = 0;
  double CapBps = 0;
  double TxBps = 0;  // accounted bytes sent over the last rate window
  double RxBps = 0;  // inner-packet bytes of all kinds received over the last window
  std::uint64_t TxBytes = 0;
  std::uint64_t RxBytes = 0;
  bool Startup = false;
  std::size_t Mtu = 0;  // the largest outer datagram the path carries now; 0: no search
};

// A consistent snapshot of a session.
struct SessionStats {
  std::uint32_t Session = 0;
  std::string Mode;
  double UptimeSec = 0;
  double TxBps = 0;
  double RxBps = 0;
  std::uint64_t TxBytes = 0;
  std::uint64_t RxBytes = 0;
  std::uint64_t Dropped = 0;
  double ReorderMs = 0;
  std::uint64_t ReorderSkipped = 0;
  std::uint64_t ReorderLate = 0;
  double LateMaxMs = 0;
  double LateAvgMs = 0;
  std::uint64_t Duplicates = 0;
  std::vector<PathStats> Paths;  // ascending ID; JSON null when empty
};

json::Ordered ToJson(const PathStats& p);
json::Ordered ToJson(const SessionStats& s);

class Session final : public Paced {
 public:
  // Use NewSession.
  Session(std::uint32_t id, bool server, std::unique_ptr<cryptoState> crypto,
          Reorder::DeliverFn deliver, const Clock& clock);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::uint32_t ID;  // written into every protected packet; fixed at creation
  const bool server;       // the role: false on the device; fixed at creation

  // Called (without the lock) after each received KindClose has been
  // processed. Set it before the session is shared; read without a lock.
  std::function<void()> OnClose;
  // Called (without the lock, from SendIP) for an IP packet marked Don't
  // Fragment that fits no alive path once their MTU searches are over; mtu
  // is the largest IP packet that fits one. The owner answers it with an
  // ICMP "fragmentation needed" into its adapter (FragNeeded). A packet
  // without the mark is cut into fragments that fit instead. Set it before
  // the session is shared; read without a lock.
  std::function<void(ByteView packet, std::size_t mtu)> OnTooBig;

  // Stores the bonding mode; it takes effect with the next packet.
  void SetMode(Mode mode);
  // Turns on the MTU search of every path, up to the tunnel's MTU (the
  // welcome's) plus the 76 bytes of overhead; the searches start over. Until
  // a path's search confirms a size, it carries only packets that fit the
  // base size. Without a call, every path carries every packet.
  void SetTunnelMtu(std::size_t mtu);
  // Stores how the session sends; it takes effect with the next packet.
  // Packets already queued still leave at their time.
  void SetSendOptions(SendOptions o);
  // The pacer that sends the queued packets (not owned; it must outlive the
  // session, which removes itself on Close and destruction). Set it before
  // the session is shared. Without one, the owner calls ReleaseDue itself at
  // NextDue (the simulator and tests do).
  void SetPacer(Pacer* pacer);
  // Seals and sends every queued packet due at now, in one batch per path;
  // returns when the next one is due (kNever: none is queued).
  TimePoint ReleaseDue(TimePoint now) override;
  // When the next queued packet is due; kNever when none is queued.
  TimePoint NextDue();
  // Packets waiting in the send queues of all paths.
  std::size_t QueuedPackets();
  // When the last authenticated packet arrived (creation time before that).
  TimePoint LastRecv();
  // True when no data packet was sent or received for at least after and
  // the reorder buffer holds nothing: the timer jobs can then run less often.
  bool Quiet(TimePoint now, Duration after);
  // How long a quiet session's timer may wait: until its next ping is due
  // (zero if one is due now), at most the ping period.
  Duration QuietWait(TimePoint now);

  // Adds a path, or refreshes the name and transport of a known one (its
  // estimators and counters are kept). The transport is not owned: it must
  // outlive the session.
  void AddPath(std::uint8_t id, std::string name, Transport* t);
  // Removes a path (if known) and tells the peer on the best remaining path.
  void RemovePath(std::uint8_t id);
  // Tells the peer on every path with a transport and stops the timer work.
  // Queued packets are dropped; none is sent after the close packets.
  void Close();

  // Sends one IP packet from the tunnel adapter on the path or paths the
  // scheduler picks; drops it (and counts it) when no path can take it. With
  // the send queue, a bulk packet that cannot leave at once is queued, or
  // dropped and counted when its path's queue is full.
  void SendIP(ByteView packet);

  // Processes one received protected packet whose header the caller read
  // with ParseHeader (session, path and counter are those values). Decrypts
  // in place. In the server role, transport (if not null) becomes the path's
  // transport: it sends to the address the packet came from.
  [[nodiscard]] Result<> Receive(std::span<std::uint8_t> datagram, std::uint32_t session,
                                 std::uint8_t path, std::uint64_t counter, Transport* transport);

  // Runs the timer jobs that are due at now and sends what they produce.
  void Tick(TimePoint now);

  SessionStats Stats();

 private:
  // Lock order: the caller's locks (Client refreshMu, Client mu), then mu_.
  // mu_ is never held across seal, open or a Transport::Send; the deliver
  // callback runs under it and must only queue the packet. The pacer's lock
  // is a leaf: Wake is called after mu_ is released, and the pacer calls
  // ReleaseDue without its own lock.
  void send(std::span<const outPkt> pkts);

  // The send queue, all requiring mu_. queueBulk queues a packet for p, held
  // for delay evening when it belongs to a bulk flow (or fills o, when it may
  // leave at once, and returns true).
  bool queueBulk(TimePoint now, Path* p, ByteView packet, bool held, std::size_t size, outPkt& o,
                 TimePoint& wake);
  Duration holdTarget(TimePoint now);  // the delay evening's one-way delay
  Duration hold(TimePoint now, const Path& p);
  Duration queueCap(TimePoint now, const Path& p);
  void stampData(Path& p, std::uint8_t* head, std::uint64_t seq, std::uint32_t sentMs,
                 std::size_t size);
  std::size_t dropQueue(std::uint8_t id);

  Path* addLocked(Path p);                   // requires mu_
  void removeLocked(std::uint8_t id);        // requires mu_
  bool watchPaths(TimePoint now);            // requires mu_
  bool requeue(TimePoint now, Path& dead);   // requires mu_
  void updateReorderTimeout(TimePoint now);  // requires mu_
  Duration gapBound(std::uint64_t missing);  // requires mu_ (the reorder buffer's Tick calls it)
  std::uint32_t ms(TimePoint now) const;     // start_ is fixed: no lock needed

  // Path choice over order_, requires mu_.
  Picked pick(TimePoint now, std::size_t size, std::uint8_t cls);
  Path* bestLatency(TimePoint now, const Path* leaveOut);
  std::span<Path*> alivePaths(TimePoint now, std::span<Path*> out);

  std::span<const PathDelay> pathDelays(TimePoint now);  // requires mu_

  // The path MTU search, requiring mu_ (core/pmtu.h).
  std::uint16_t mssLimit(TimePoint now);  // 0: no clamp
  void clampSyn(TimePoint now, std::span<std::uint8_t> packet);
  std::size_t oversize(TimePoint now, std::size_t size, ByteView packet);
  bool probing() const;
  void oversized(ByteView packet, std::size_t mtu);  // without mu_

  // Fixed at creation, read without the lock.
  const std::unique_ptr<cryptoState>
      crypto_;  // has its own protection (atomic counter, replay lock)
  const Clock& clock_;
  const TimePoint start_;

  std::mutex mu_;
  std::array<std::unique_ptr<Path>, classify_limits::kMaxPaths> paths_;  // guarded by mu_; by ID
  std::vector<Path*> order_;  // guarded by mu_; the same paths, ascending ID
  std::uint64_t seq_ = 0;     // guarded by mu_
  Reorder reorder_;           // guarded by mu_; its deliver callback only queues
  Mode mode_ = Mode::Auto;    // guarded by mu_
  SendOptions sendOpts_;      // guarded by mu_
  Pacer* pacer_ = nullptr;    // guarded by mu_; set before the session is shared, cleared by Close
  // The send queues, by path ID; made with a path's first queued packet.
  std::array<std::unique_ptr<SendQueue>, classify_limits::kMaxPaths> queues_;  // guarded by mu_
  std::size_t queued_ = 0;       // guarded by mu_; packets in all queues
  TimePoint notified_ = kNever;  // guarded by mu_; the earliest departure the pacer knows of
  FlowTable flows_;              // guarded by mu_
  std::vector<Bytes> spare_;     // guarded by mu_; buffers for queued packets
  TimePoint lastRecv_;           // guarded by mu_
  TimePoint lastData_;           // guarded by mu_; last data packet sent or received
  TimePoint lastFeedback_;       // guarded by mu_
  TimePoint lastRates_;          // guarded by mu_
  TimePoint lastTimeout_;        // guarded by mu_
  std::array<bool, classify_limits::kMaxPaths> wasAlive_{};  // guarded by mu_; by ID
  // When the peer last reported new data on each path (or the path was made);
  // guarded by mu_; by ID. See watchPaths.
  std::array<TimePoint, classify_limits::kMaxPaths> progressAt_{};
  bool closed_ = false;           // guarded by mu_
  std::uint64_t txBytes_ = 0;     // guarded by mu_
  std::uint64_t rxBytes_ = 0;     // guarded by mu_
  std::uint64_t txWin_ = 0;       // guarded by mu_
  std::uint64_t rxWin_ = 0;       // guarded by mu_
  double txRate_ = 0;             // guarded by mu_
  double rxRate_ = 0;             // guarded by mu_
  std::uint64_t dropped_ = 0;     // guarded by mu_
  std::size_t fullDatagram_ = 0;  // guarded by mu_; the MTU search's top, 0: no search

  std::vector<PathDelay> delays_;               // guarded by mu_; scratch, one per path
  std::vector<FeedbackEntry> feedbackEntries_;  // guarded by mu_; scratch, one per path
  std::vector<FeedbackEntry> feedbackSent_;     // guarded by mu_; the last report sent
  TimePoint feedbackSentAt_;                    // guarded by mu_
};

// Creates a session from the session keys of the handshake (device-to-server
// key first). The clock is not owned and must outlive the session. deliver
// gets every tunnelled IP packet in order, under the session's lock: it must
// only queue it.
[[nodiscard]] Result<std::unique_ptr<Session>> NewSession(std::uint32_t id, bool server,
                                                          Reorder::DeliverFn deliver,
                                                          const SessionKeys& keys,
                                                          const Clock& clock);

}  // namespace kestrune::core
