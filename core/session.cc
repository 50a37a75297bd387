// session.cc: the session: paths, sending, receiving, timers and statistics.
//
// Sending:   SendIP -> Classify -> [mu_: pick, seq, per-path seq, charge]
//            -> send: data header + IP packet built in a stack buffer, sealed
//            in place, Transport::Send.
// Queued:    (SendOptions::queue, bulk) SendIP -> [mu_: pick, seq, hold (flow
//            table), reserve; at once if nothing waits and the pacing allows,
//            else a copy into the path's SendQueue] -> Pacer::Wake.
//            Pacer -> ReleaseDue -> [mu_: what is due: per-path seq, sent
//            time, account] -> sealed in place -> Transport::SendBatch.
// Receiving: Receive -> open in place -> [mu_: path lookup (the server learns
//            paths), lastRecv, dispatch: data -> onData -> Reorder::Push ->
//            deliver; ping -> pong queued; pong -> onRTT; feedback ->
//            onFeedback; path removed; close] -> send the pong -> OnClose.
// Timers:    Tick -> [mu_: reorder timeout, reorder expiry, path death watch,
//            feedback, pings, MTU probes, rate windows, idle expiry] -> send.
// Path MTU:  a packet goes only on paths it fits (pick); a TCP SYN's MSS is
//            clamped to the smallest path, both ways (SendIP, Receive); a
//            packet that fits no path is answered with ICMP or fragmented
//            (oversized). Probes and their acknowledgements: Tick, Receive.
// The lock is never held across seal, open or a socket write.
#include "core/session.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/flow_table.h"

namespace kestrune::core {

using namespace session_limits;

namespace {

constexpr std::string_view kErrTooShort = "kestrune: packet too short";
constexpr std::string_view kErrUnknownPath = "kestrune: unknown path";

// Any mode value other than bond and failover behaves as auto.
bool autoMode(Mode m) { return m != Mode::Bond && m != Mode::Failover; }

bool due(TimePoint now, TimePoint last, Duration period) {
  return !IsSet(last) || now - last >= period;
}

double millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

Session::Session(std::uint32_t id, bool isServer, std::unique_ptr<cryptoState> crypto,
                 Reorder::DeliverFn deliver, const Clock& clock)
    : ID(id),
      server(isServer),
      crypto_(std::move(crypto)),
      clock_(clock),
      start_(clock.Now()),
      reorder_(NewReorder(std::move(deliver))),
      lastRecv_(start_) {
  reorder_.Bound = [this](std::uint64_t missing) { return gapBound(missing); };
}

Session::~Session() {
  if (pacer_ != nullptr) pacer_->Remove(this);
}

Result<std::unique_ptr<Session>> NewSession(std::uint32_t id, bool server,
                                            Reorder::DeliverFn deliver, const SessionKeys& keys,
                                            const Clock& clock) {
  auto crypto = newCryptoState(keys, server);
  if (!crypto) return std::unexpected(crypto.error());
  return std::make_unique<Session>(id, server, std::move(*crypto), std::move(deliver), clock);
}

void Session::SetMode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

void Session::SetTunnelMtu(std::size_t mtu) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  // The peer reads no datagram larger than its receive buffer.
  fullDatagram_ = std::min(AccountedBytes(mtu), wire::kMaxDatagramBytes + wire::kOuterBytes -
                                                    wire::kHeaderBytes - wire::kTagBytes);
  for (Path* p : order_) p->pmtu.Start(now, fullDatagram_);
}

void Session::SetSendOptions(SendOptions o) {
  std::lock_guard lock(mu_);
  sendOpts_ = o;
  for (Path* p : order_) p->queued = o.queue;
}

void Session::SetPacer(Pacer* pacer) {
  {
    std::lock_guard lock(mu_);
    pacer_ = pacer;
  }
  if (pacer != nullptr) pacer->Add(this);
}

TimePoint Session::LastRecv() {
  std::lock_guard lock(mu_);
  return lastRecv_;
}

bool Session::Quiet(TimePoint now, Duration after) {
  std::lock_guard lock(mu_);
  return reorder_.waiting() == 0 && (!IsSet(lastData_) || now - lastData_ >= after) && !probing();
}

Duration Session::QuietWait(TimePoint now) {
  std::lock_guard lock(mu_);
  Duration wait = kPingPeriod;
  for (const Path* p : order_) {
    if (p->T == nullptr || !p->Enabled) continue;
    if (!IsSet(p->lastPing)) return Duration::zero();
    wait = std::min(wait, p->lastPing + kPingPeriod - now);
  }
  return std::max(wait, Duration::zero());
}

std::uint32_t Session::ms(TimePoint now) const {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
}

// --- Paths --------------------------------------------------------------------

Path* Session::addLocked(Path p) {
  const std::uint8_t id = p.ID;
  paths_[id] = std::make_unique<Path>(std::move(p));
  Path* added = paths_[id].get();
  added->queued = sendOpts_.queue;
  if (fullDatagram_ != 0) added->pmtu.Start(added->lastRecv, fullDatagram_);
  progressAt_[id] = added->lastRecv;  // newPath's now
  order_.insert(std::upper_bound(order_.begin(), order_.end(), id,
                                 [](std::uint8_t v, const Path* q) { return v < q->ID; }),
                added);
  return added;
}

void Session::removeLocked(std::uint8_t id) {
  if (!paths_[id]) return;
  dropped_ += dropQueue(id);
  std::erase(order_, paths_[id].get());
  paths_[id].reset();
}

void Session::AddPath(std::uint8_t id, std::string name, Transport* t) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  if (Path* p = paths_[id].get()) {
    p->T = t;
    p->Name = std::move(name);
    p->Enabled = true;
    return;
  }
  addLocked(newPath(id, std::move(name), t, now));
}

void Session::RemovePath(std::uint8_t id) {
  const TimePoint now = clock_.Now();
  outPkt notice;
  {
    std::lock_guard lock(mu_);
    removeLocked(id);
    Path* best = bestLatency(now, nullptr);
    if (best == nullptr) return;
    notice.t = best->T;
    notice.path = best->ID;
    notice.headLen = static_cast<std::uint8_t>(putPathRemoved(notice.head.data(), id));
  }
  send(std::span(&notice, 1));
}

void Session::Close() {
  std::array<outPkt, classify_limits::kMaxPaths> out;
  std::size_t n = 0;
  Pacer* pacer = nullptr;
  {
    std::lock_guard lock(mu_);
    for (const Path* p : order_) {
      if (p->T == nullptr) continue;
      outPkt& o = out[n++];
      o.t = p->T;
      o.path = p->ID;
      o.headLen = static_cast<std::uint8_t>(putClose(o.head.data()));
    }
    closed_ = true;
    for (std::size_t id = 0; id < queues_.size(); ++id) dropQueue(static_cast<std::uint8_t>(id));
    std::swap(pacer, pacer_);
  }
  // A release that took its packets before the queues were emptied sends
  // them before Remove returns, so before the close packets.
  if (pacer != nullptr) pacer->Remove(this);
  send(std::span(out.data(), n));
}

// --- Path choice (under mu_) ----------------------------------------------------

Picked Session::pick(TimePoint now, std::size_t size, std::uint8_t cls) {
  return core::pick(mode_, order_, now, size, cls);
}

Path* Session::bestLatency(TimePoint now, const Path* leaveOut) {
  return core::bestLatency(order_, now, leaveOut);
}

std::span<Path*> Session::alivePaths(TimePoint now, std::span<Path*> out) {
  return core::alivePaths(order_, now, out);
}

// --- Sending ------------------------------------------------------------------

void Session::SendIP(ByteView packet) {
  const TimePoint now = clock_.Now();
  // A SYN whose MSS must shrink is copied first: the caller's bytes are read-only.
  thread_local Bytes syn;
  if (const std::size_t at = SynMssOffset(packet); at != 0) {
    std::uint16_t limit = 0;
    {
      std::lock_guard lock(mu_);
      limit = mssLimit(now);
    }
    if (limit != 0 && GetU16(packet.data() + at) > limit) {
      syn.assign(packet.begin(), packet.end());
      ClampMss(syn, at, limit);
      packet = syn;
    }
  }
  const std::uint8_t cls = Classify(packet);
  const std::size_t size = AccountedBytes(packet.size());
  std::array<outPkt, kMaxCopies> out;
  std::size_t n = 0;
  Pacer* pacer = nullptr;
  TimePoint wake = kNever;
  std::size_t fitIp = 0;  // the packet fits no path: the largest IP packet that fits one
  {
    std::lock_guard lock(mu_);
    lastData_ = now;
    // In auto mode the other classes leave at once, ahead of the queued bulk
    // (marked immediate, so the peer does not take them for the order of
    // their path). In bond and failover mode nothing is immediate: every
    // class keeps its place in the path's queue.
    // With delay evening the flow table tells a bulk flow from a short one.
    // In auto mode a short flow's packets take the fastest path at once and
    // are marked immediate, like the latency classes: queued, they would wait
    // behind the held bulk on that path, and at the peer behind the held
    // packets' numbers.
    bool bulkFlow = false, shortFlow = false;
    if (cls == ClassBulk && sendOpts_.queue && sendOpts_.evenDelays && mode_ != Mode::Failover) {
      bulkFlow = flows_.Add(FlowKey(packet), packet.size(), now) >= flow_limits::kBulkFlowBytes;
      shortFlow = !bulkFlow && autoMode(mode_);
    }
    const bool queue = sendOpts_.queue && ((cls == ClassBulk && !shortFlow) || !autoMode(mode_));
    if (queue && closed_) {
      ++dropped_;
      return;
    }
    const Picked picked = pick(now, size, shortFlow ? ClassAck : cls);
    if (picked.empty()) {
      fitIp = oversize(now, size, packet);
      // Fragments of it are counted as they go; an answered packet is dropped.
      if (fitIp == 0 || DontFragment(packet)) ++dropped_;
    } else if (queue) {
      // The bulk scheduler (or failover) picks one path.
      n = queueBulk(now, picked.p[0], packet, bulkFlow, size, out[0], wake) ? 1 : 0;
      if (wake != kNever) pacer = pacer_;
    } else {
      const std::uint64_t seq = seq_++;
      const bool immediate = (cls != ClassBulk || shortFlow) && autoMode(mode_);
      const std::uint32_t sentMs = ms(now);
      for (Path* p : picked) {
        outPkt& o = out[n++];
        o.t = p->T;
        o.path = p->ID;
        putDataHeader(o.head.data(), immediate, seq, p->nextSeq, sentMs);
        o.headLen = wire::kDataHeaderBytes;
        o.body = packet;
        ++p->nextSeq;
        ++p->sentPkts;
        p->charge(now, size);
        p->noteSent();
      }
      txBytes_ += packet.size();
      txWin_ += packet.size();
    }
  }
  if (fitIp != 0) {
    oversized(packet, fitIp);
    return;
  }
  send(std::span(out.data(), n));
  if (pacer != nullptr) pacer->Wake(wake);
}

// --- The send queue (under mu_) -------------------------------------------------

// A packet for p (bulk; any class in bond and failover mode). Its departure is p's pacing horizon,
// where path choice placed it, or the end of its hold when later. It leaves at once when that is
// now and nothing waits in p's queue; then o is filled and true returned. Otherwise it is copied
// into the queue (wake: its departure, when the pacer must wake earlier for it), or dropped and
// counted when the queue is full. The horizon moves now, the byte counts when it leaves.
bool Session::queueBulk(TimePoint now, Path* p, ByteView packet, bool held, std::size_t size,
                        outPkt& o, TimePoint& wake) {
  std::unique_ptr<SendQueue>& q = queues_[p->ID];
  if (!q) q = std::make_unique<SendQueue>();
  // A path in its first STARTUP is not paced: its estimate is still a guess
  // that lags far behind a connection's own start, and the link's answer
  // to the full load is what ends STARTUP (as without the queue).
  const bool paced = p->leftStartup;
  if (q->size() >= send_queue_limits::kMaxQueuedPackets ||
      (paced && p->busyUntil - now > queueCap(now, *p))) {
    ++dropped_;
    return false;
  }
  const std::uint64_t seq = seq_++;
  const TimePoint departAt = paced ? std::max(now, p->busyUntil) : now;
  const TimePoint holdUntil = held ? now + hold(now, *p) : now;
  p->reserve(now, size);
  txBytes_ += packet.size();
  txWin_ += packet.size();
  if (q->empty() && std::max(departAt, holdUntil) <= now) {
    o.t = p->T;
    o.path = p->ID;
    stampData(*p, o.head.data(), seq, ms(now), size);
    o.headLen = wire::kDataHeaderBytes;
    o.body = packet;
    return true;
  }
  Bytes buf;
  if (!spare_.empty()) {
    buf = std::move(spare_.back());
    spare_.pop_back();
  }
  constexpr std::size_t kFront = wire::kHeaderBytes + wire::kDataHeaderBytes;
  buf.resize(kFront + packet.size() + wire::kTagBytes);
  std::memcpy(buf.data() + kFront, packet.data(), packet.size());
  const bool head = q->empty();
  q->push({std::move(buf), seq, ms(now), departAt, holdUntil, static_cast<std::uint32_t>(size)});
  ++queued_;
  if (head && q->headDue() < notified_) {
    notified_ = q->headDue();
    wake = notified_;
  }
  return false;
}

// Writes the data header of a packet that leaves on p now and counts it on
// p: the path seq goes in the order packets leave (loss detection counts on
// it), sentMs is when the packet was queued, so the peer's one-way delay
// samples, from which its reorder wait is made, cover the wait in our queue.
void Session::stampData(Path& p, std::uint8_t* head, std::uint64_t seq, std::uint32_t sentMs,
                        std::size_t size) {
  putDataHeader(head, false, seq, p.nextSeq, sentMs);
  ++p.nextSeq;
  ++p.sentPkts;
  p.account(size);
  p.noteSent();
}

// The one-way delay the packets of bulk flows are held to: the largest base
// delay of the alive paths with a round-trip time, leaving out those more
// than kEvenSpreadLimit above the fastest. Zero when none has one.
Duration Session::holdTarget(TimePoint now) {
  Duration fastest = Duration::max();
  for (const Path* q : order_) {
    if (q->hasRTT && q->alive(now)) fastest = std::min(fastest, q->baseOwd());
  }
  Duration target = Duration::zero();
  for (const Path* q : order_) {
    if (q->hasRTT && q->alive(now) && q->baseOwd() - fastest <= kEvenSpreadLimit)
      target = std::max(target, q->baseOwd());
  }
  return target;
}

// How long a packet of a bulk flow on p is held for delay evening: the
// difference between the target and p's base delay.
Duration Session::hold(TimePoint now, const Path& p) {
  return std::max(Duration::zero(), holdTarget(now) - p.baseOwd());
}

// The pacing wait past which p's queue is full: path choice's queue limit
// (kQueueSlack beyond the spread of the base delays), the spread taken over
// the paths that delay evening counts, so a path beyond kEvenSpreadLimit is
// never waited for in the faster paths' queues. In failover mode only one
// path carries data: no spread.
Duration Session::queueCap(TimePoint now, const Path& p) {
  if (mode_ == Mode::Failover) return classify_limits::kQueueSlack;
  return std::max(Duration::zero(), holdTarget(now) - p.baseOwd()) + classify_limits::kQueueSlack;
}

// Empties the queue of path id; returns how many packets it held.
std::size_t Session::dropQueue(std::uint8_t id) {
  std::unique_ptr<SendQueue>& q = queues_[id];
  if (!q) return 0;
  const std::size_t n = q->clear(spare_);
  if (spare_.size() > kSpareBuffers) spare_.resize(kSpareBuffers);
  queued_ -= n;
  q.reset();
  return n;
}

TimePoint Session::NextDue() {
  std::lock_guard lock(mu_);
  TimePoint next = kNever;
  if (queued_ == 0) return next;
  for (const Path* p : order_) {
    if (const SendQueue* q = queues_[p->ID].get()) next = std::min(next, q->headDue());
  }
  return next;
}

std::size_t Session::QueuedPackets() {
  std::lock_guard lock(mu_);
  return queued_;
}

TimePoint Session::ReleaseDue(TimePoint now) {
  struct leaving {
    Transport* t;
    std::uint8_t path;
    Bytes buf;
  };
  // One batch per thread keeps its capacity; the buffers go back to spare_.
  thread_local std::vector<leaving> batch;
  thread_local std::vector<ByteView> views;
  TimePoint next = kNever;
  {
    std::lock_guard lock(mu_);
    if (closed_) {  // the peer closed: what waits goes nowhere
      for (std::size_t id = 0; queued_ > 0 && id < queues_.size(); ++id)
        dropQueue(static_cast<std::uint8_t>(id));
    }
    for (Path* p : order_) {
      if (queued_ == 0) break;
      SendQueue* q = queues_[p->ID].get();
      if (q == nullptr) continue;
      while (!q->empty() && q->headDue() <= now) {
        queuedPacket qp = q->pop();
        --queued_;
        if (p->T == nullptr) {
          ++dropped_;
          if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(qp.buf));
          continue;
        }
        stampData(*p, qp.buf.data() + wire::kHeaderBytes, qp.seq, qp.sentMs, qp.size);
        batch.push_back({p->T, p->ID, std::move(qp.buf)});
      }
      next = std::min(next, q->headDue());
    }
    notified_ = next;
  }
  for (leaving& l : batch) {
    const std::size_t innerLen = l.buf.size() - wire::kMinSealedBytes;
    crypto_->sealInto(ID, l.path, ByteView(l.buf.data() + wire::kHeaderBytes, innerLen), l.buf);
  }
  for (std::size_t i = 0; i < batch.size();) {
    views.clear();
    std::size_t j = i;
    for (; j < batch.size() && batch[j].t == batch[i].t; ++j) views.push_back(batch[j].buf);
    (void)batch[i].t->SendBatch(views);
    i = j;
  }
  if (!batch.empty()) {
    std::lock_guard lock(mu_);
    for (leaving& l : batch) {
      if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(l.buf));
    }
  }
  batch.clear();
  return next;
}

// Seals each packet in a stack buffer (the inner packet is assembled where
// sealing wants it, so it is not moved again) and sends it. Send errors are
// ignored: the packet is lost like any UDP datagram.
void Session::send(std::span<const outPkt> pkts) {
  std::array<std::uint8_t, kSealBufferBytes> stackBuf;
  Bytes heapBuf;
  for (const outPkt& o : pkts) {
    const std::size_t innerLen = o.headLen + o.body.size();
    std::span<std::uint8_t> buf(stackBuf);
    if (innerLen + wire::kMinSealedBytes > buf.size()) {
      heapBuf.resize(innerLen + wire::kMinSealedBytes);
      buf = heapBuf;
    }
    std::uint8_t* inner = buf.data() + wire::kHeaderBytes;
    std::memcpy(inner, o.head.data(), o.headLen);
    if (!o.body.empty()) std::memcpy(inner + o.headLen, o.body.data(), o.body.size());
    const std::size_t n = crypto_->sealInto(ID, o.path, ByteView(inner, innerLen),
                                            buf.first(innerLen + wire::kMinSealedBytes));
    (void)o.t->Send(buf.first(n));
  }
}

// --- Receiving ------------------------------------------------------------------

Result<> Session::Receive(std::span<std::uint8_t> datagram, std::uint32_t session,
                          std::uint8_t pathId, std::uint64_t counter, Transport* transport) {
  auto opened = crypto_->open(datagram, session, pathId, counter);
  if (!opened) return std::unexpected(opened.error());
  const std::span<std::uint8_t> inner = *opened;
  if (inner.empty()) return Fail(std::string(kErrTooShort));

  const TimePoint now = clock_.Now();
  outPkt pong;
  bool closedNow = false;
  {
    std::lock_guard lock(mu_);
    Path* p = paths_[pathId].get();
    if (p == nullptr) {
      if (!server || inner[0] == KindPathRemoved || inner[0] == KindClose)
        return Fail(std::string(kErrUnknownPath));
      p = addLocked(newPath(pathId, std::string(), transport, now));
    } else if (server && transport != nullptr) {
      p->T = transport;  // the peer may have changed address
    }
    p->lastRecv = now;
    lastRecv_ = now;
    p->rxWin += inner.size();

    // innerKind cannot fail here (inner is not empty); 0 means "ignore".
    switch (innerKind(inner).value_or(0)) {
      case KindData: {
        const DataHeader h = readDataHeader(inner.data());
        // The device makes a new record itself whenever it reuses a number;
        // the server learns of it only here.
        if (server && p->startedOver(h.pathSeq)) {
          p->startAgain(now);
          progressAt_[p->ID] = now;
        }
        p->onData(now, inner.size() + wire::kReceiverOverheadBytes, h.seq, h.pathSeq, h.sentMs,
                  ms(now), h.immediate);
        const std::size_t ipLen = inner.size() - wire::kDataHeaderBytes;
        rxBytes_ += ipLen;
        rxWin_ += ipLen;
        lastData_ = now;
        clampSyn(now, inner.subspan(wire::kDataHeaderBytes));
        reorder_.Push(now, h.seq, inner.subspan(wire::kDataHeaderBytes), h.immediate);
        break;
      }
      case KindPing:
        if (p->T != nullptr) {
          pong.t = p->T;
          pong.path = p->ID;
          pong.headLen = static_cast<std::uint8_t>(putPong(pong.head.data(), inner.data()));
        }
        break;
      case KindPong: {
        const std::uint32_t echoed = GetU32(inner.data() + 1);
        p->onRTT(now, std::chrono::milliseconds(MsDiff(ms(now), echoed)));
        break;
      }
      case KindMtuProbe:  // answered on its path, like a ping
        if (p->T != nullptr) {
          pong.t = p->T;
          pong.path = p->ID;
          pong.headLen =
              static_cast<std::uint8_t>(putMtuAck(pong.head.data(), inner.data(), inner.size()));
        }
        break;
      case KindMtuAck:
        p->pmtu.OnAck(now, readMtuAck(inner.data()).id);
        break;
      case KindFeedback: {
        // The first pass only reads the stamp, which every entry needs.
        const auto stamp = forEachFeedbackEntry(inner, [](const FeedbackEntry&) {});
        if (!stamp) break;
        (void)forEachFeedbackEntry(inner, [&](const FeedbackEntry& e) {
          Path* q = paths_[e.Path].get();
          if (q == nullptr) return;
          if (!q->fbHave || e.Pkts != q->fbPkts || e.Highest != q->fbHighest)
            progressAt_[e.Path] = now;
          const TimePoint before = q->busyUntil;
          q->onFeedback(now, *stamp, e);
          if (SendQueue* sq = queues_[e.Path].get()) sq->retime(now, before, q->busyUntil);
        });
        break;
      }
      case KindPathRemoved:
        removeLocked(inner[1]);  // p may be gone now
        break;
      case KindClose:
        closed_ = true;
        closedNow = true;
        break;
      default:
        break;
    }
  }
  if (pong.t != nullptr) send(std::span(&pong, 1));
  if (closedNow && OnClose) OnClose();
  return {};
}

// --- Timers ---------------------------------------------------------------------

void Session::Tick(TimePoint now) {
  // Feedback first, then one ping and one MTU probe per path.
  std::array<outPkt, 2 * classify_limits::kMaxPaths + 1> out;
  std::size_t n = 0;
  // The feedback packet must outlive the lock; one buffer per thread keeps its capacity.
  thread_local Bytes feedback;
  Pacer* wakePacer = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (due(now, lastTimeout_, kReorderTimeoutPeriod)) {
      lastTimeout_ = now;
      updateReorderTimeout(now);
    }
    reorder_.Tick(now);
    if (watchPaths(now) && pacer_ != nullptr) {
      wakePacer = pacer_;
      notified_ = now;
    }

    if (due(now, lastFeedback_, kFeedbackPeriod)) {
      lastFeedback_ = now;
      feedbackEntries_.clear();
      for (const Path* p : order_) {
        if (p->rxData) feedbackEntries_.push_back({p->ID, p->rxBytes, p->rxPkts, p->rxHighest});
      }
      const bool news = feedbackEntries_ != feedbackSent_;
      const bool send =
          !feedbackEntries_.empty() && (news || due(now, feedbackSentAt_, kFeedbackRepeatPeriod));
      const Path* best = send ? bestLatency(now, nullptr) : nullptr;
      if (best != nullptr) {
        if (news) feedbackSent_ = feedbackEntries_;
        feedbackSentAt_ = now;
        feedback.clear();
        appendFeedback(feedback, ms(now), feedbackEntries_);
        outPkt& o = out[n++];
        o.t = best->T;
        o.path = best->ID;
        o.body = feedback;
      }
    }

    const std::uint32_t nowMs = ms(now);
    for (Path* p : order_) {
      if (p->T == nullptr || !p->Enabled || !due(now, p->lastPing, kPingPeriod)) continue;
      p->lastPing = now;
      outPkt& o = out[n++];
      o.t = p->T;
      o.path = p->ID;
      o.headLen = static_cast<std::uint8_t>(putPing(o.head.data(), nowMs));
    }

    // Probes: their padding is zeros, never sent data.
    static constexpr std::array<std::uint8_t, wire::kMaxDatagramBytes> kPadding{};
    for (Path* p : order_) {
      if (p->T == nullptr || !p->Enabled) continue;
      const bool alive = p->alive(now);
      if (alive && p->loss > pmtu_limits::kSuspectLoss) p->pmtu.Suspect(now);
      const auto probe =
          p->pmtu.Next(now, p->hasRTT ? std::optional(p->srtt) : std::nullopt, alive);
      if (!probe) continue;
      outPkt& o = out[n++];
      o.t = p->T;
      o.path = p->ID;
      o.headLen = static_cast<std::uint8_t>(putMtuProbeHead(o.head.data(), probe->id));
      const std::size_t inner = probe->size - wire::kOuterBytes;
      o.body = std::span(kPadding).first(std::min(inner - o.headLen, kPadding.size()));
    }

    if (due(now, lastRates_, kRatePeriod)) {
      const double d = Seconds(now - lastRates_);
      lastRates_ = now;
      txRate_ = static_cast<double>(txWin_) / d;
      rxRate_ = static_cast<double>(rxWin_) / d;
      txWin_ = rxWin_ = 0;
      for (Path* p : order_) {
        p->TxRate = static_cast<double>(p->txWin) / d;
        p->RxRate = static_cast<double>(p->rxWin) / d;
        p->txWin = p->rxWin = 0;
      }
      if (server) {
        for (std::size_t i = order_.size(); i-- > 0;) {
          if (now - order_[i]->lastRecv > kIdlePathExpiry) removeLocked(order_[i]->ID);
        }
      }
    }
  }
  send(std::span(out.data(), n));
  if (wakePacer != nullptr) wakePacer->Wake(now);
}

// Besides the death watch: a live path that is over its window while its
// peer has reported nothing new on it for longer than its dead-path timeout
// cannot get out by itself. What it had in flight was lost at the tail (an
// outage), and feedback only counts gaps below the highest number the peer
// saw as lost, so the estimate of its bytes in flight never falls and the
// scheduler never sends on it again. It starts a fresh feedback baseline:
// the scheduler sends on it again, and once that data arrives, the peer's
// reports count the old packets as lost.
// A path that died hands what waits in its queue to the alive paths
// (returns true when it did): sent into the dead link, it would be lost at
// once, up to a queue limit's worth, and the inner connections would wait
// for their retransmission timers.
bool Session::watchPaths(TimePoint now) {
  bool died = false, moved = false;
  for (Path* p : order_) {
    const bool a = p->alive(now);
    if (wasAlive_[p->ID] && !a) {
      died = true;
      moved = requeue(now, *p) || moved;
    }
    wasAlive_[p->ID] = a;
    if (a && p->fbHave && now - progressAt_[p->ID] > p->deadAfter() && p->inflight() > p->cwnd()) {
      p->fbHave = false;
      progressAt_[p->ID] = now;
      p->pmtu.Suspect(now);  // small packets pass, data does not: a black hole?
    }
  }
  if (!died) return moved;
  for (Path* p : order_) {
    if (p->alive(now)) p->reprobe();
  }
  return moved;
}

// Moves the packets waiting in dead's queue, in their order, to the alive
// paths the bulk scheduler picks now: ahead of what waits there (they carry
// lower numbers than most of it, and the peer waits for them), due at once,
// with no further hold: they are late already. A packet no path takes is
// dropped and counted. They keep their session seq; the path seq is written
// when they leave. Returns true when any moved.
bool Session::requeue(TimePoint now, Path& dead) {
  std::unique_ptr<SendQueue>& from = queues_[dead.ID];
  if (!from || from->empty()) return false;
  bool moved = false;
  std::array<std::size_t, classify_limits::kMaxPaths> ahead{};  // moved so far, per path ID
  while (!from->empty()) {
    queuedPacket qp = from->pop();
    --queued_;
    const Picked picked = pick(now, qp.size, ClassBulk);
    if (picked.empty()) {
      ++dropped_;
      if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(qp.buf));
      continue;
    }
    Path* to = picked.p[0];
    std::unique_ptr<SendQueue>& q = queues_[to->ID];
    if (!q) q = std::make_unique<SendQueue>();
    to->reserve(now, qp.size);
    qp.departAt = now;
    qp.holdUntil = now;
    q->insert(ahead.at(to->ID)++, std::move(qp));
    ++queued_;
    moved = true;
  }
  return moved;
}

std::span<const PathDelay> Session::pathDelays(TimePoint now) {
  delays_.resize(order_.size());
  for (std::size_t i = 0; i < order_.size(); ++i) {
    const Path& p = *order_[i];
    const DelayRange w = p.owdWindow();
    delays_[i] =
        PathDelay{p.owdInit, p.lastData, w.lowMs, w.highMs, p.alive(now), p.rxData, p.rxMaxSeq};
  }
  return delays_;
}

void Session::updateReorderTimeout(TimePoint now) {
  reorder_.Timeout = ReorderTimeout(now, pathDelays(now));
}

Duration Session::gapBound(std::uint64_t missing) {
  const TimePoint t = clock_.Now();
  return GapBound(t, missing, reorder_.Timeout, pathDelays(t));
}

// --- Path MTU -----------------------------------------------------------------

// The MSS a SYN may announce so that the connection's segments fit every
// alive path; 0 while every alive path carries the full size (or none is
// alive, or there is no search).
std::uint16_t Session::mssLimit(TimePoint now) {
  if (fullDatagram_ == 0) return 0;
  std::size_t least = fullDatagram_;
  for (const Path* p : order_) {
    if (p->alive(now)) least = std::min(least, p->pmtu.usable());
  }
  if (least >= fullDatagram_) return 0;
  return MssFor(least - wire::kOverheadBytes);
}

void Session::clampSyn(TimePoint now, std::span<std::uint8_t> packet) {
  const std::size_t at = SynMssOffset(packet);
  if (at == 0) return;
  if (const std::uint16_t limit = mssLimit(now); limit != 0) ClampMss(packet, at, limit);
}

// For a packet of accounted size that no path took: the largest IP packet
// that fits an alive path, when the packet is larger than that and every
// alive path's search is over (a size still being searched may yet fit, and
// an answer would make the sender shrink its packets for minutes); else 0,
// and the packet is simply dropped.
std::size_t Session::oversize(TimePoint now, std::size_t size, ByteView packet) {
  if (fullDatagram_ == 0 || packet.empty() || (packet[0] >> 4) != 4) return 0;
  std::size_t fit = 0;
  for (const Path* p : order_) {
    if (!p->alive(now)) continue;
    if (p->pmtu.searching()) return 0;
    fit = std::max(fit, p->pmtu.usable());
  }
  if (fit <= wire::kOverheadBytes || size <= fit) return 0;
  return fit - wire::kOverheadBytes;
}

bool Session::probing() const {
  return std::any_of(order_.begin(), order_.end(), [](const Path* p) { return p->pmtu.probing(); });
}

// As a router on a smaller link: answer a Don't Fragment packet, cut any other.
void Session::oversized(ByteView packet, std::size_t mtu) {
  if (DontFragment(packet)) {
    if (OnTooBig) OnTooBig(packet, mtu);
    return;
  }
  for (const Bytes& f : Fragment(packet, mtu)) SendIP(f);
}

// --- Statistics -----------------------------------------------------------------

SessionStats Session::Stats() {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  SessionStats s;
  s.Session = ID;
  s.Mode = std::string(String(mode_));
  s.UptimeSec = Seconds(now - start_);
  s.TxBps = txRate_;
  s.RxBps = rxRate_;
  s.TxBytes = txBytes_;
  s.RxBytes = rxBytes_;
  s.Dropped = dropped_;
  s.ReorderMs = millis(reorder_.Timeout);
  s.ReorderSkipped = reorder_.Skipped;
  s.ReorderLate = reorder_.Late;
  s.LateMaxMs = reorder_.LateMaxMs;
  s.LateAvgMs = reorder_.Late > 0 ? reorder_.LateSumMs / static_cast<double>(reorder_.Late) : 0;
  s.Duplicates = reorder_.Dups;
  s.Paths.reserve(order_.size());
  for (const Path* p : order_) {
    s.Paths.push_back(PathStats{p->ID, p->Name, p->alive(now), millis(p->srtt), millis(p->minRTT),
                                p->loss, p->btlBw, p->TxRate, p->RxRate, p->sentBytes, p->rxBytes,
                                p->startup, fullDatagram_ != 0 ? p->pmtu.usable() : 0});
  }
  return s;
}

json::Ordered ToJson(const PathStats& p) {
  json::Ordered o;
  o["id"] = p.ID;
  o["name"] = p.Name;
  o["alive"] = p.Alive;
  o["rttMs"] = p.RTTms;
  o["minRttMs"] = p.MinRTTms;
  o["loss"] = p.Loss;
  o["capacityBps"] = p.CapBps;
  o["txBps"] = p.TxBps;
  o["rxBps"] = p.RxBps;
  o["txBytes"] = p.TxBytes;
  o["rxBytes"] = p.RxBytes;
  o["startup"] = p.Startup;
  if (p.Mtu != 0) o["mtu"] = p.Mtu;  // a session without the MTU search has none to show
  return o;
}

json::Ordered ToJson(const SessionStats& s) {
  json::Ordered o;
  o["session"] = s.Session;
  o["mode"] = s.Mode;
  o["uptimeSec"] = s.UptimeSec;
  o["txBps"] = s.TxBps;
  o["rxBps"] = s.RxBps;
  o["txBytes"] = s.TxBytes;
  o["rxBytes"] = s.RxBytes;
  o["dropped"] = s.Dropped;
  o["reorderMs"] = s.ReorderMs;
  o["reorderSkipped"] = s.ReorderSkipped;
  o["reorderLate"] = s.ReorderLate;
  o["lateMaxMs"] = s.LateMaxMs;
  o["lateAvgMs"] = s.LateAvgMs;
  o["duplicates"] = s.Duplicates;
  if (s.Paths.empty()) {
    o["paths"] = nullptr;
  } else {
    json::Ordered paths = json::Ordered::array();
    for (const PathStats& p : s.Paths) paths.push_back(ToJson(p));
    o["paths"] = std::move(paths);
  }
  return o;
}

}  // namespace kestrune::core
