// multipath_sim.cc: a device-role and a server-role session joined by several
// simulated links (tests/fakes/sim_link.h) in virtual time, both ticked every
// 5 ms, with a source that offers more than the links can carry. Prints, per
// scenario and direction, the share of the links' capacity delivered in
// order, the reorder buffer's counts, delivery delays and stalls.
//
// Each link serialises the whole IPv4 datagram (the protected packet plus 28
// bytes of IPv4 and UDP header), so a data packet costs the link exactly its
// accounted size (IP length + 76) and 100 % means every link full of data.
// Link buffers hold 100 ms at the link's rate (tail drop) unless the first
// argument gives another depth in ms. At the default depth each scenario has
// goals, and the program exits 1 when a run misses one.
//
// Scenarios (f) to (i) compare the sender's own paced queue and delay
// evening (core::SendOptions) with sending at once, over 50 ms link buffers
// whatever the argument, for 30 s each: the 10/40/80 ms links, a very slow
// third link (300 ms, 5 Mbit/s), interactive traffic beside the bulk, and a
// load below the links' capacity.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/session.h"
#include "tests/fakes/sim_link.h"

namespace kestrune::sim {
namespace {

using namespace std::chrono_literals;
using core::Bytes;
using core::ByteView;
using core::Mode;
using core::Session;
using DeliverFn = core::Reorder::DeliverFn;
using fakes::Outage;
using fakes::SimLink;
using fakes::SimLinkParams;

constexpr Duration kRun = 60s;
constexpr Duration kShortRun = 30s;  // the profiles of the sender's queue: (f) to (i)
constexpr Duration kWarmUp = 5s;     // steady-state figures start here
constexpr Duration kDrain = 2s;      // after the source stops, so every loss is known
constexpr Duration kTick = 5ms;
constexpr Duration kDefaultBufferDepth = 100ms;  // the first argument, in ms, replaces it
Duration gBufferDepth = kDefaultBufferDepth;
constexpr std::size_t kIPUDPBytes = 28;  // IPv4 + UDP header around each datagram
constexpr std::size_t kBulkBytes = 1400;
constexpr double kOfferFactor = 1.2;  // offered load over the links' sum
constexpr Duration kBin = 10ms;       // delivered-rate bins
constexpr Duration kRecoveryWindow = 500ms;
constexpr Duration kRecoveryHold = 2s;
constexpr Duration kRecoveryHorizon = 15s;
constexpr double kRecoveredShare = 0.9;
// Interactive traffic of scenario (e): a 160-byte UDP packet every 10 ms
// (a voice call) and an 84-byte ICMP echo every 200 ms.
constexpr std::size_t kVoiceBytes = 160;
constexpr Duration kVoicePeriod = 10ms;
constexpr std::size_t kPingBytes = 84;
constexpr Duration kEchoPeriod = 200ms;
// Where each test packet carries its number and its sending time.
constexpr std::size_t kIdOffset = 40;
constexpr std::size_t kSentAtOffset = 48;
constexpr std::uint32_t kSessionID = 0x5157;

const TimePoint t0{std::chrono::seconds(10)};

double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class SimClock final : public Clock {
 public:
  TimePoint Now() const override { return now_; }
  void Set(TimePoint t) { now_ = t; }

 private:
  TimePoint now_ = t0;
};

core::SessionKeys simKeys() {
  core::SessionKeys k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return k;
}

struct LinkSetup {
  double mbit;
  Duration delay;
  double loss = 0;
  std::vector<Outage> outages = {};
};

// What a scenario must reach in both directions; below it the program
// exits 1. The floors sit a little under what the current scheduler reaches
// with 100 ms link buffers, so a regression fails the run and noise does not
// (the simulation is deterministic; only a change of code moves its figures).
struct Goals {
  double minShare = 0.99;          // delivered in order, after the warm-up
  double maxStallMs = 100;         // longest time without a delivery
  double maxRecoverySec = 0;       // (d): back at 90 % after each edge; 0 = not checked
  double minTwoCopies = 0;         // (e): interactive packets carried twice
  double maxInteractiveP99Ms = 0;  // (e): over the smallest one-way delay; 0 = not checked
  // (f) to (i), the sender's queue; 0 = not checked (negative: must be 0).
  double maxLate = 0;          // packets delivered after their gap was skipped, after the warm-up
  double maxSkippedShare = 0;  // numbers skipped per packet delivered, after the warm-up
  double maxP50Ms = 0;         // bulk delivery delay
  double maxSpreadMs = 0;      // p99 - p50 of the bulk delivery delay: how steady the delay is
};

struct Scenario {
  std::string name;
  std::vector<LinkSetup> links;
  bool interactive = false;  // (e): small UDP and ICMP beside the bulk load
  Goals goals{};
  core::SendOptions send{};     // both sessions'; default: every packet sent at once
  Duration buffer{0};           // link buffer depth; 0: the run's (100 ms or the argument)
  double offer = kOfferFactor;  // offered load over the links' sum
  Duration run = kRun;
};

// A path's sending side: wraps each datagram in 28 bytes of IPv4 and UDP
// header for the link, and notes what happened to data packets.
class LinkTransport final : public core::Transport {
 public:
  LinkTransport(SimLink& link, const SimClock& clock) : link_(link), clock_(clock) {}
  Result<> Send(ByteView d) override {
    Bytes v(kIPUDPBytes + d.size());
    std::memcpy(v.data() + kIPUDPBytes, d.data(), d.size());
    const std::uint64_t lostBefore = link_.Counters().lost;
    const bool queued = link_.Send(clock_.Now(), std::move(v));
    if (d.size() >= kBulkBytes) {  // a bulk data packet
      if (!queued) ++tailDroppedData;
      if (link_.Counters().lost != lostBefore) ++lostData;
    }
    if (!queued) return Fail("link queue full");
    return {};
  }
  std::uint64_t tailDroppedData = 0;
  std::uint64_t lostData = 0;

 private:
  SimLink& link_;
  const SimClock& clock_;
};

// IP packets that carry their number and sending time.
Bytes makePacket(std::uint8_t proto, std::size_t len, std::uint64_t id, TimePoint at) {
  Bytes p(len, 0);
  p[0] = 0x45;
  core::PutU16(p.data() + 2, static_cast<std::uint16_t>(len));
  p[9] = proto;
  if (proto == 6) p[20 + 12] = 5 << 4;  // TCP with payload: bulk
  if (proto == 17) {                    // small UDP to port 5000: interactive
    core::PutU16(p.data() + 20, 40000);
    core::PutU16(p.data() + 22, 5000);
  }
  core::PutU64(p.data() + kIdOffset, id);
  core::PutU64(p.data() + kSentAtOffset, static_cast<std::uint64_t>(at.time_since_epoch().count()));
  return p;
}

struct RunFigures {
  double share = 0;     // delivered / capacity, after the warm-up
  double shareAll = 0;  // over the whole run
  std::uint64_t skipped = 0, late = 0, dups = 0, twice = 0;
  std::uint64_t skippedSteady = 0, lateSteady = 0;  // after the warm-up
  std::uint64_t deliveredSteady = 0;                // packets delivered after the warm-up
  double p50Ms = 0, p99Ms = 0, maxMs = 0;           // in-order delivery delay of bulk packets
  double stallMs = 0;                               // longest time without a delivery
  double reorderMs = 0;
  std::uint64_t sourceDrops = 0, tailDrops = 0, lostData = 0, tailDroppedData = 0;
  std::uint64_t neverArrived = 0;  // sequence numbers no copy of which arrived
  std::vector<double> recoverySec;
  std::vector<double> deadSec;  // (d): when the sender saw the dark link dead / alive again
  // (e)
  std::uint64_t interactive = 0, bothFastest = 0, twoCopies = 0;
  std::uint64_t byLinks[8] = {};  // interactive packets by the set of links their copies arrived on
  double iP50Ms = 0, iP99Ms = 0, iMaxMs = 0;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const std::size_t k =
      std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

class Run {
 public:
  Run(const Scenario& sc, bool deviceSends) : sc_(sc), deviceSends_(deviceSends) {
    for (std::size_t i = 0; i < sc.links.size(); ++i) {
      const LinkSetup& l = sc.links[i];
      SimLinkParams p;
      p.rateBitsPerSec = l.mbit * 1e6;
      p.bufferDepth = sc.buffer > Duration::zero() ? sc.buffer : gBufferDepth;
      p.delay = l.delay;
      p.loss = l.loss;
      p.outages = l.outages;
      up_.push_back(std::make_unique<SimLink>(p, 1000 + i));
      p.loss = 0;  // the reverse direction carries control traffic: lossless
      down_.push_back(std::make_unique<SimLink>(p, 2000 + i));
      capacityBps_ += l.mbit * 1e6 / 8;
    }
    for (std::size_t i = 0; i < sc.links.size(); ++i) {
      upT_.push_back(std::make_unique<LinkTransport>(*up_[i], clock_));
      downT_.push_back(std::make_unique<LinkTransport>(*down_[i], clock_));
    }
    auto deliverTo = [this](ByteView p) { delivered(p); };
    auto ignore = [](ByteView) {};
    device_ = std::move(*core::NewSession(kSessionID, false,
                                          deviceSends ? DeliverFn(ignore) : DeliverFn(deliverTo),
                                          simKeys(), clock_));
    server_ = std::move(*core::NewSession(kSessionID, true,
                                          deviceSends ? DeliverFn(deliverTo) : DeliverFn(ignore),
                                          simKeys(), clock_));
    device_->SetSendOptions(sc.send);
    server_->SetSendOptions(sc.send);
    for (std::size_t i = 0; i < sc.links.size(); ++i)
      device_->AddPath(static_cast<std::uint8_t>(i + 1), "link" + std::to_string(i + 1),
                       upT_[i].get());
    bins_.assign(static_cast<std::size_t>(sc.run / kBin) + 1, 0);
  }

  RunFigures Go() {
    TimePoint nextTick = t0, nextSend = t0, nextVoice = t0, nextEcho = t0;
    const Duration sendGap(static_cast<std::int64_t>(
        static_cast<double>(core::AccountedBytes(kBulkBytes)) / (sc_.offer * capacityBps_) * 1e9));
    Session& source = deviceSends_ ? *device_ : *server_;
    const TimePoint stop = t0 + sc_.run;
    const TimePoint end = stop + kDrain;
    std::size_t deadIdx = 0;
    Session& sink = deviceSends_ ? *server_ : *device_;
    for (;;) {
      TimePoint now = std::min(nextTick, nextSend);
      if (sc_.interactive) now = std::min({now, nextVoice, nextEcho});
      for (std::size_t i = 0; i < up_.size(); ++i) {
        for (SimLink* l : {up_[i].get(), down_[i].get()}) {
          if (IsSet(l->NextEvent())) now = std::min(now, l->NextEvent());
        }
      }
      // The pacer's part: the sessions' queued packets leave when due.
      now = std::min({now, device_->NextDue(), server_->NextDue()});
      if (now >= end) break;
      clock_.Set(now);
      for (std::size_t i = 0; i < up_.size(); ++i) {
        up_[i]->Deliver(now, [&](Bytes& v) { arrive(*server_, v, downT_[i].get(), i); });
        down_[i]->Deliver(now, [&](Bytes& v) { arrive(*device_, v, nullptr, i); });
      }
      device_->ReleaseDue(now);
      server_->ReleaseDue(now);
      if (now >= stop) nextSend = nextVoice = nextEcho = end;
      if (nextSend <= now) {
        source.SendIP(makePacket(6, kBulkBytes, nextId_++, now));
        nextSend += sendGap;
      }
      if (sc_.interactive && nextVoice <= now) {
        markInteractive(nextId_);
        source.SendIP(makePacket(17, kVoiceBytes, nextId_++, now));
        nextVoice += kVoicePeriod;
      }
      if (sc_.interactive && nextEcho <= now) {
        markInteractive(nextId_);
        source.SendIP(makePacket(1, kPingBytes, nextId_++, now));
        nextEcho += kEchoPeriod;
      }
      if (nextTick <= now) {
        device_->Tick(now);
        server_->Tick(now);
        nextTick += kTick;
        watchOutage(source, now, deadIdx);
        if (!warm_ && now - t0 >= kWarmUp) {
          warm_ = true;
          atWarmUp_ = sink.Stats();
        }
      }
    }
    return finish(source);
  }

 private:
  void markInteractive(std::uint64_t id) {
    if (interactive_.size() <= id) interactive_.resize(id + 1, false);
    interactive_[id] = true;
  }
  bool isInteractive(std::uint64_t id) const {
    return id < interactive_.size() && interactive_[id];
  }

  // A datagram reached the other end of link i: the path reader's work.
  void arrive(Session& to, Bytes& v, core::Transport* reply, std::size_t link) {
    const std::span<std::uint8_t> d(v.data() + kIPUDPBytes, v.size() - kIPUDPBytes);
    auto h = core::ParseHeader(d);
    if (!h || !to.Receive(d, h->session, h->path, h->counter, reply)) {
      ++receiveErrors_;
      return;
    }
    // Receive decrypted in place: the inner packet follows the header.
    const std::uint8_t* inner = d.data() + core::wire::kHeaderBytes;
    const std::size_t innerLen = d.size() - core::wire::kMinSealedBytes;
    if (innerLen < core::wire::kDataHeaderBytes + kSentAtOffset + 8 || inner[0] != core::KindData)
      return;
    const core::DataHeader dh = core::readDataHeader(inner);
    const std::uint64_t id = core::GetU64(inner + core::wire::kDataHeaderBytes + kIdOffset);
    if (seqSeen_.size() <= dh.seq) seqSeen_.resize(dh.seq + 1, false);
    seqSeen_[dh.seq] = true;
    if (isInteractive(id)) {
      if (copies_.size() <= id) copies_.resize(id + 1, 0);
      copies_[id] |= static_cast<std::uint8_t>(1u << std::min<std::size_t>(link, 7));
    }
  }

  void delivered(ByteView p) {
    const TimePoint now = clock_.Now();
    if (p.size() < kSentAtOffset + 8) return;
    const std::uint64_t id = core::GetU64(p.data() + kIdOffset);
    const TimePoint sentAt{
        Duration(static_cast<std::int64_t>(core::GetU64(p.data() + kSentAtOffset)))};
    if (deliveredIds_.size() <= id) deliveredIds_.resize(id + 1, false);
    if (deliveredIds_[id]) ++twice_;
    deliveredIds_[id] = true;
    const std::size_t bin = static_cast<std::size_t>((now - t0) / kBin);
    if (bin < bins_.size()) bins_[bin] += static_cast<double>(core::AccountedBytes(p.size()));
    if (now - t0 >= kWarmUp && now - t0 <= sc_.run) {
      if (IsSet(lastDelivery_)) stall_ = std::max(stall_, now - lastDelivery_);
      (isInteractive(id) ? iDelays_ : delays_).push_back(ms(now - sentAt));
    }
    lastDelivery_ = now;
  }

  // (d): when the sender notices the dark link die and come back.
  void watchOutage(Session& source, TimePoint now, std::size_t& idx) {
    const auto& outages = sc_.links[0].outages;
    if (outages.empty() || idx >= 2) return;
    const TimePoint from = outages[0].from, to = outages[0].to;
    if (now < (idx == 0 ? from : to)) return;
    const core::SessionStats s = source.Stats();
    if (s.Paths.empty()) return;
    const bool alive = s.Paths[0].Alive;
    if ((idx == 0 && !alive) || (idx == 1 && alive)) {
      deadSec_.push_back(Seconds(now - (idx == 0 ? from : to)));
      ++idx;
    }
  }

  double capacityAt(TimePoint t) const {
    double c = 0;
    for (std::size_t i = 0; i < up_.size(); ++i)
      if (!up_[i]->Down(t)) c += sc_.links[i].mbit * 1e6 / 8;
    return c;
  }

  // Seconds from a change at `at` until the delivered rate, averaged over
  // 500 ms, is back at 90 % of the capacity then and stays there for 2 s
  // (0.5 s, the window, when it never dipped).
  double recovery(TimePoint at) const {
    const double target = kRecoveredShare * capacityAt(at) * Seconds(kRecoveryWindow);
    const std::size_t w = static_cast<std::size_t>(kRecoveryWindow / kBin);
    const std::size_t hold = static_cast<std::size_t>(kRecoveryHold / kBin);
    const std::size_t first = static_cast<std::size_t>((at - t0) / kBin);
    const std::size_t last =
        std::min(bins_.size(), first + static_cast<std::size_t>(kRecoveryHorizon / kBin));
    std::vector<bool> good;  // good[k]: the window ending at bin first + w + k is at the target
    double sum = 0;
    for (std::size_t b = first; b < last; ++b) {
      sum += bins_[b];
      if (b >= first + w) sum -= bins_[b - w];
      if (b + 1 >= first + w) good.push_back(sum >= target);
    }
    std::vector<std::size_t> run(good.size() + 1, 0);  // good windows in a row from k on
    for (std::size_t k = good.size(); k-- > 0;) run[k] = good[k] ? run[k + 1] + 1 : 0;
    for (std::size_t k = 0; k < good.size(); ++k) {
      if (run[k] > hold) return Seconds(kBin * static_cast<std::int64_t>(k + w));
    }
    return -1;  // not within the horizon
  }

  RunFigures finish(Session& source) {
    RunFigures r;
    Session& sink = deviceSends_ ? *server_ : *device_;
    const core::SessionStats in = sink.Stats();
    const core::SessionStats out = source.Stats();
    double all = 0, steady = 0, capAll = 0, capSteady = 0;
    for (std::size_t b = 0; b + 1 < bins_.size(); ++b) {
      const TimePoint at = t0 + kBin * static_cast<std::int64_t>(b);
      const double cap = capacityAt(at) * Seconds(kBin);
      all += bins_[b];
      capAll += cap;
      if (at - t0 >= kWarmUp) {
        steady += bins_[b];
        capSteady += cap;
      }
    }
    r.shareAll = all / capAll;
    r.share = steady / capSteady;
    r.skipped = in.ReorderSkipped;
    r.late = in.ReorderLate;
    r.skippedSteady = in.ReorderSkipped - atWarmUp_.ReorderSkipped;
    r.lateSteady = in.ReorderLate - atWarmUp_.ReorderLate;
    r.dups = in.Duplicates;
    r.twice = twice_;
    r.reorderMs = in.ReorderMs;
    r.deliveredSteady = delays_.size() + iDelays_.size();
    r.p50Ms = percentile(delays_, 0.5);
    r.p99Ms = percentile(delays_, 0.99);
    r.maxMs = delays_.empty() ? 0 : *std::max_element(delays_.begin(), delays_.end());
    r.stallMs = ms(stall_);
    r.sourceDrops = out.Dropped;
    std::vector<std::unique_ptr<LinkTransport>>& sendT = deviceSends_ ? upT_ : downT_;
    std::vector<std::unique_ptr<SimLink>>& sendL = deviceSends_ ? up_ : down_;
    for (std::size_t i = 0; i < sendL.size(); ++i) {
      r.tailDrops += sendL[i]->Counters().tailDrops;
      r.tailDroppedData += sendT[i]->tailDroppedData;
      r.lostData += sendT[i]->lostData;
    }
    // Numbers below the highest that arrived and of which no copy arrived.
    for (bool seen : seqSeen_) r.neverArrived += !seen;
    for (const Outage& o : sc_.links[0].outages) {
      r.recoverySec.push_back(recovery(o.from));
      r.recoverySec.push_back(recovery(o.to));
    }
    r.deadSec = deadSec_;
    for (std::size_t id = 0; id < interactive_.size(); ++id) {
      if (!interactive_[id]) continue;
      ++r.interactive;
      const std::uint8_t c = id < copies_.size() ? copies_[id] : 0;
      r.bothFastest += (c & 0b011) == 0b011;
      ++r.byLinks[c & 7];
      r.twoCopies += std::popcount(c) >= 2;
    }
    r.iP50Ms = percentile(iDelays_, 0.5);
    r.iP99Ms = percentile(iDelays_, 0.99);
    r.iMaxMs = iDelays_.empty() ? 0 : *std::max_element(iDelays_.begin(), iDelays_.end());
    if (receiveErrors_ != 0)
      std::printf("  (%llu datagrams refused by Receive)\n",
                  static_cast<unsigned long long>(receiveErrors_));
    return r;
  }

  const Scenario& sc_;
  const bool deviceSends_;
  SimClock clock_;
  double capacityBps_ = 0;
  std::vector<std::unique_ptr<SimLink>> up_, down_;  // up: device to server
  std::vector<std::unique_ptr<LinkTransport>> upT_, downT_;
  std::unique_ptr<Session> device_, server_;

  std::uint64_t nextId_ = 0;
  std::vector<bool> interactive_;
  std::vector<bool> deliveredIds_;
  std::vector<bool> seqSeen_;
  std::vector<std::uint8_t> copies_;  // interactive packets: bit i = a copy arrived on link i
  std::vector<double> bins_;          // accounted bytes delivered per 10 ms
  std::vector<double> delays_, iDelays_;
  std::uint64_t twice_ = 0;
  std::uint64_t receiveErrors_ = 0;
  TimePoint lastDelivery_;
  Duration stall_{};
  std::vector<double> deadSec_;
  bool warm_ = false;
  core::SessionStats atWarmUp_;  // the receiver's counts when the warm-up ended
};

std::vector<Scenario> scenarios() {
  const auto rates = {40.0, 20.0, 10.0};
  auto links = [&](std::vector<Duration> delays) {
    std::vector<LinkSetup> out;
    std::size_t i = 0;
    for (double r : rates) out.push_back({r, delays[i++]});
    return out;
  };
  std::vector<Scenario> s;
  s.push_back({"(a) 40/20/10 Mbit/s, 20 ms", links({20ms, 20ms, 20ms})});
  s.push_back({"(b) 40/20/10 Mbit/s, 10/40/80 ms", links({10ms, 40ms, 80ms})});
  Scenario c{"(c) as (a), 1% loss on 20 Mbit/s", links({20ms, 20ms, 20ms})};
  c.links[1].loss = 0.01;
  s.push_back(c);
  Scenario d{"(d) as (a), 40 Mbit/s dark 20-40 s", links({20ms, 20ms, 20ms})};
  d.links[0].outages = {{t0 + 20s, t0 + 40s}};
  d.goals.minShare = 0.97;  // 0.6 s to notice the dark link, then the loss of its queue
  d.goals.maxRecoverySec = 3;
  s.push_back(d);
  Scenario e{"(e) as (b), voice + echo beside bulk", links({10ms, 40ms, 80ms})};
  e.interactive = true;
  e.goals.minTwoCopies = 0.99;
  e.goals.maxInteractiveP99Ms = 150;
  s.push_back(e);

  // The sender's own paced queue and delay evening (core::SendOptions) side
  // by side with sending at once, over shallow (50 ms) link buffers.
  const core::SendOptions atOnce{}, queue{.queue = true}, even{.queue = true, .evenDelays = true};
  auto mechanism = [&](std::string name, std::vector<LinkSetup> l, core::SendOptions send) {
    Scenario m{std::move(name), std::move(l)};
    m.buffer = 50ms;
    m.run = kShortRun;
    m.send = send;
    if (send.queue) {
      // Nothing late: the receiver's wait covers the sender's queue. What is
      // skipped is what the links dropped: paced at the estimator's gain
      // cycle, which averages 1.0125, a link under a full load still
      // overflows by about 1 %.
      m.goals.minShare = 0.90;
      m.goals.maxLate = -1;
      m.goals.maxSkippedShare = 0.02;
    }
    return m;
  };
  for (const auto& [label, send] :
       {std::pair{"at once", atOnce}, {"queue", queue}, {"queue+even", even}}) {
    s.push_back(mechanism(std::string("(f) as (b), 50 ms buffers, ") + label,
                          links({10ms, 40ms, 80ms}), send));
  }
  // A very slow third link: delay evening leaves it out (kEvenSpreadLimit),
  // and no queue grows deep enough to reach it. Bulk gives up its 5 Mbit/s
  // and keeps its delay: p50 within 250 ms, against 330 ms sent at once.
  // Each loss then waits for the idle slow path at the receiver (its gap
  // bound counts every alive path): hence the longer stall allowed.
  for (const auto& [label, send] : {std::pair{"at once", atOnce}, {"queue+even", even}}) {
    Scenario g = mechanism(std::string("(g) 40/20/5 Mbit/s, 10/40/300 ms, ") + label,
                           {{40, 10ms}, {20, 40ms}, {5, 300ms}}, send);
    if (send.queue) {
      g.goals.maxP50Ms = 250;
      g.goals.maxStallMs = 400;
    }
    s.push_back(g);
  }
  // Below the links' capacity: sent at once, the delay grows with the load
  // as slower links come into use; evened, it is one steady delay.
  for (const auto& [label, send] : {std::pair{"at once", atOnce}, {"queue+even", even}}) {
    Scenario h =
        mechanism(std::string("(h) as (f), 80% load, ") + label, links({10ms, 40ms, 80ms}), send);
    h.offer = 0.8;
    h.goals.minShare = 0.78;
    h.goals.maxStallMs = send.queue ? 100 : 150;
    if (send.queue) h.goals.maxSpreadMs = 40;
    s.push_back(h);
  }
  // Voice and echo beside the bulk load: they leave ahead of the queued bulk
  // without making any of it late at the receiver. Their delay is no better
  // than sent at once: their path choice still counts the bulk's pacing
  // queue, and the links keep a standing queue (the gain cycle, as above).
  for (const auto& [label, send] : {std::pair{"at once", atOnce}, {"queue+even", even}}) {
    Scenario i = mechanism(std::string("(i) as (e), 50 ms buffers, ") + label,
                           links({10ms, 40ms, 80ms}), send);
    i.interactive = true;
    i.goals.minTwoCopies = 0.99;
    i.goals.maxInteractiveP99Ms = 80;
    s.push_back(i);
  }
  return s;
}

}  // namespace
}  // namespace kestrune::sim

namespace kestrune::sim {
namespace {

std::string pair(std::uint64_t steady, std::uint64_t all) {
  return std::to_string(steady) + "/" + std::to_string(all);
}

void printRow(const Scenario& sc, bool deviceSends, const RunFigures& r) {
  std::printf("%-46s %-4s %6.1f%% %6.1f%% %13s %9s %6llu %5llu %6.1f %6.1f %6.1f %7.1f %9s %8llu\n",
              sc.name.c_str(), deviceSends ? "up" : "down", 100 * r.share, 100 * r.shareAll,
              pair(r.skippedSteady, r.skipped).c_str(), pair(r.lateSteady, r.late).c_str(),
              static_cast<unsigned long long>(r.dups), static_cast<unsigned long long>(r.twice),
              r.p50Ms, r.p99Ms, r.maxMs, r.stallMs, pair(r.tailDroppedData, r.tailDrops).c_str(),
              static_cast<unsigned long long>(r.sourceDrops));
  const char* indent = "      ";
  if (sc.links[1].loss > 0) {
    std::printf(
        "%sdata packets lost at random %llu + tail-dropped %llu; numbers of which no copy arrived "
        "%llu; skipped %llu; longest stall %.1f ms, reorder timeout now %.1f ms\n",
        indent, static_cast<unsigned long long>(r.lostData),
        static_cast<unsigned long long>(r.tailDroppedData),
        static_cast<unsigned long long>(r.neverArrived), static_cast<unsigned long long>(r.skipped),
        r.stallMs, r.reorderMs);
  }
  if (!r.recoverySec.empty()) {
    auto secs = [](double s) {
      if (s < 0)
        return std::string("more than ") +
               std::to_string(static_cast<int>(Seconds(kRecoveryHorizon))) + " s";
      char b[32];
      std::snprintf(b, sizeof b, "%.2f s", s);
      return std::string(b);
    };
    std::printf(
        "%sback at 90%% of the capacity (500 ms average, held 2 s) %s after the link went dark and "
        "%s after it came back; the sender saw it dead after %s and alive %s after it came back\n",
        indent, secs(r.recoverySec[0]).c_str(), secs(r.recoverySec[1]).c_str(),
        secs(r.deadSec.size() > 0 ? r.deadSec[0] : -1).c_str(),
        secs(r.deadSec.size() > 1 ? r.deadSec[1] : -1).c_str());
  }
  if (sc.interactive) {
    const double n = static_cast<double>(std::max<std::uint64_t>(1, r.interactive));
    std::printf(
        "%s%llu interactive packets: %.1f%% with copies on the fastest and the second fastest "
        "link, "
        "%.1f%% with two copies; delay over the smallest one-way delay (10 ms): p50 %.1f, p99 "
        "%.1f, "
        "max %.1f ms; duplicates %llu\n",
        indent, static_cast<unsigned long long>(r.interactive),
        100.0 * static_cast<double>(r.bothFastest) / n,
        100.0 * static_cast<double>(r.twoCopies) / n, r.iP50Ms - 10, r.iP99Ms - 10, r.iMaxMs - 10,
        static_cast<unsigned long long>(r.dups));
    std::printf("%scopies arrived on links", indent);
    for (unsigned set = 1; set < 8; ++set) {
      if (r.byLinks[set] == 0) continue;
      std::printf(" %s%s%s %.1f%%", set & 1 ? "1" : "", set & 2 ? "2" : "", set & 4 ? "3" : "",
                  100.0 * static_cast<double>(r.byLinks[set]) / n);
    }
    std::printf("\n");
  }
}

// Prints each goal the run missed; true when it met them all.
std::string num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

bool meetsGoals(const Scenario& sc, const RunFigures& r) {
  const Goals& g = sc.goals;
  std::vector<std::string> missed;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) missed.push_back(what);
  };
  check(r.share >= g.minShare, "share under " + num(100 * g.minShare) + " %");
  check(r.stallMs <= g.maxStallMs, "stall over " + num(g.maxStallMs) + " ms");
  if (g.maxRecoverySec > 0) {
    for (double sec : r.recoverySec)
      check(sec >= 0 && sec <= g.maxRecoverySec, "recovery over " + num(g.maxRecoverySec) + " s");
  }
  if (g.minTwoCopies > 0) {
    const double n = static_cast<double>(std::max<std::uint64_t>(1, r.interactive));
    check(static_cast<double>(r.twoCopies) / n >= g.minTwoCopies,
          "interactive packets carried twice under " + num(100 * g.minTwoCopies) + " %");
  }
  if (g.maxInteractiveP99Ms > 0)
    check(r.iP99Ms - 10 <= g.maxInteractiveP99Ms,
          "interactive p99 over " + num(g.maxInteractiveP99Ms) + " ms");
  if (g.maxLate != 0)
    check(static_cast<double>(r.lateSteady) <= std::max(0.0, g.maxLate), "late packets");
  if (g.maxSkippedShare > 0) {
    const double n = static_cast<double>(std::max<std::uint64_t>(1, r.deliveredSteady));
    check(static_cast<double>(r.skippedSteady) / n <= g.maxSkippedShare,
          "skipped over " + num(100 * g.maxSkippedShare) + " % of the packets");
  }
  if (g.maxP50Ms > 0) check(r.p50Ms <= g.maxP50Ms, "p50 delay over " + num(g.maxP50Ms) + " ms");
  if (g.maxSpreadMs > 0)
    check(r.p99Ms - r.p50Ms <= g.maxSpreadMs,
          "delay spread (p99 - p50) over " + num(g.maxSpreadMs) + " ms");
  for (const std::string& m : missed) std::printf("      GOAL MISSED: %s\n", m.c_str());
  return missed.empty();
}

}  // namespace
}  // namespace kestrune::sim

int main(int argc, char** argv) {
  using namespace kestrune::sim;
  using kestrune::Seconds;
  if (argc > 1) gBufferDepth = std::chrono::milliseconds(std::atoi(argv[1]));
  if (gBufferDepth <= kestrune::Duration::zero()) {
    std::fprintf(stderr, "usage: multipath_sim [link buffer depth in ms, default 100]\n");
    return 2;
  }
  const auto wallStart = std::chrono::steady_clock::now();
  std::printf(
      "Multipath simulation: %.0f s of virtual time per run (then %.0f s to drain), ticks every "
      "%.0f ms,\n"
      "offered load %.1fx the links' sum, link buffers %.0f ms at the link's rate (tail drop).\n"
      "share: accounted bytes (IP length + 76) delivered in order over the links' capacity, from "
      "%.0f s "
      "on (all: whole run).\nskipped, late: from %.0f s on / whole run. Delays of bulk packets "
      "from "
      "SendIP to delivery, from %.0f s on. stall: longest time without a delivery.\n"
      "tail drop: data packets / all datagrams refused by full link buffers, whole run.\n"
      "src drop: IP packets the sending session dropped (no path could take them, or a full send "
      "queue).\n(f) to (i): %.0f s each, 50 ms link buffers, sending at once or from the sender's "
      "paced queue, with delay evening (queue+even).\n\n",
      Seconds(kRun), Seconds(kDrain), ms(kTick), kOfferFactor, ms(gBufferDepth), Seconds(kWarmUp),
      Seconds(kWarmUp), Seconds(kWarmUp), Seconds(kShortRun));
  std::printf("%-46s %-4s %7s %7s %13s %9s %6s %5s %6s %6s %6s %7s %9s %8s\n", "scenario", "dir",
              "share", "(all)", "skipped", "late", "dups", "twice", "p50ms", "p99ms", "maxms",
              "stallms", "tail drop", "src drop");
  int missed = 0;
  for (const Scenario& sc : scenarios()) {
    for (bool deviceSends : {true, false}) {
      Run run(sc, deviceSends);
      const RunFigures r = run.Go();
      printRow(sc, deviceSends, r);
      if (gBufferDepth == kDefaultBufferDepth && !meetsGoals(sc, r)) ++missed;
      std::fflush(stdout);
    }
  }
  std::printf("\nwall time %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count());
  if (missed > 0) {
    std::printf("%d of the runs missed a goal\n", missed);
    return 1;
  }
  if (gBufferDepth == kDefaultBufferDepth) std::printf("every run met its goals\n");
  return 0;
}
