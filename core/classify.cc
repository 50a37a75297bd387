// classify.cc: traffic classes and path choice. Latency-sensitive classes in
// auto mode go to the fastest path (and the second fastest for interactive
// packets); everything else goes to the path where it arrives first, unless
// that path is queued too deep or over its window.
#include "core/classify.h"

#include <algorithm>

namespace kestrune::core {

using namespace classify_limits;

std::uint8_t Classify(ByteView packet) {
  const std::size_t n = packet.size();
  if (n < kIPv4MinHeaderBytes) return ClassBulk;
  const std::uint8_t* p = packet.data();
  std::uint8_t proto = 0;
  std::size_t h = 0;  // offset of the transport header
  switch (p[0] >> 4) {
    case 4:
      h = (std::size_t{p[0]} & 0x0F) * 4;
      if (h < kIPv4MinHeaderBytes || h > n) return ClassBulk;
      if ((GetU16(p + 6) & 0x1FFF) != 0) return ClassBulk;  // a later fragment
      proto = p[9];
      break;
    case 6:
      if (n < kIPv6HeaderBytes) return ClassBulk;
      proto = p[6];
      h = kIPv6HeaderBytes;
      break;
    default:
      return ClassBulk;
  }
  const std::uint8_t* t = p + h;
  const std::size_t m = n - h;
  switch (proto) {
    case kProtoICMP:
    case kProtoICMPv6:
      return ClassInteractive;
    case kProtoTCP: {
      if (m < kTCPMinHeaderBytes) return ClassBulk;
      const std::size_t dataOffset = (std::size_t{t[12]} >> 4) * 4;
      return m > dataOffset ? ClassBulk : ClassAck;
    }
    case kProtoUDP: {
      if (m < kUDPHeaderBytes) return ClassBulk;
      const std::uint16_t src = GetU16(t);
      const std::uint16_t dst = GetU16(t + 2);
      if (src == kDNSPort || dst == kDNSPort) return ClassInteractive;
      if (src == kBulkUDPPort || dst == kBulkUDPPort) return ClassBulk;
      return n > kSmallUDPBytes ? ClassBulk : ClassInteractive;
    }
    default:
      return ClassBulk;
  }
}

std::span<Path*> alivePaths(std::span<Path* const> order, TimePoint now, std::span<Path*> out) {
  std::size_t n = 0;
  for (Path* p : order) {
    if (n == out.size()) break;
    if (p->alive(now)) out[n++] = p;
  }
  return out.first(n);
}

namespace {

// The earliest and second earliest 100-byte arrivals among the alive paths
// other than leaveOut, in one pass. Ties keep the earlier path in order, so
// second is what bestLatency would return with best left out. Only paths that
// the packet (of accounted size) fits are ranked.
struct Fastest {
  Path* best = nullptr;
  Path* second = nullptr;
};

Fastest fastestTwo(std::span<Path* const> order, TimePoint now, const Path* leaveOut,
                   std::size_t size) {
  Fastest f;
  TimePoint bestAt, secondAt;
  for (Path* p : order) {
    if (p == leaveOut || !p->alive(now) || !p->fits(size)) continue;
    // A path that sends from the paced queue sends these at once, ahead of
    // what waits there: its pacing horizon is not in their way.
    const TimePoint at = p->queued ? now + p->owdHalf() : p->arrival(now, kLatencyProbeBytes).at;
    if (f.best == nullptr || at < bestAt) {
      f.second = f.best;
      secondAt = bestAt;
      f.best = p;
      bestAt = at;
    } else if (f.second == nullptr || at < secondAt) {
      f.second = p;
      secondAt = at;
    }
  }
  return f;
}

// The earliest-arrival scheduler over the alive paths A. When every path is
// full, a path in its first STARTUP whose only excess is its pacing queue
// takes the packet: its estimate has not found the link's limit yet, so the
// queue measured against it says little, and dropping there would throttle a
// connection that is ramping up to what the tunnel itself has guessed so far.
// The link answers with the real rate (or with loss, which ends STARTUP).
// A path back in STARTUP to re-probe has had its limit once and gets no more
// than its estimate allows.
// A path that has not carried real data yet (not measured) is held to no
// queue or window: its estimate is still the starting guess, and holding the
// first round trips of a connection to that guess drops the bursts of the
// sender's own startup, which then settles far below what the links can take.
// It is still chosen by arrival, so it takes a share, not everything, and its
// first delivery sample puts the limits in place.
// A path the packet does not fit is no candidate, and is not marked full.
Path* earliestArrival(std::span<Path* const> alive, TimePoint now, std::size_t size) {
  Duration maxBase = Duration::zero();
  for (const Path* p : alive) maxBase = std::max(maxBase, p->baseOwd());
  Path* choice = nullptr;
  TimePoint choiceAt;
  Path* probe = nullptr;
  TimePoint probeAt;
  for (Path* p : alive) {
    if (!p->fits(size)) continue;
    const Arrival a = p->arrival(now, size);
    const bool overWindow = p->inflight() > p->cwnd();
    const Duration limit = maxBase - p->baseOwd() + kQueueSlack;
    if (p->measured && (overWindow || a.wait > limit)) {
      p->wasFull = true;
      if (!overWindow && p->startup && !p->leftStartup &&
          a.wait <= kFirstStartupQueueFactor * limit && (probe == nullptr || a.at < probeAt)) {
        probe = p;
        probeAt = a.at;
      }
      continue;
    }
    if (choice == nullptr || a.at < choiceAt) {
      choice = p;
      choiceAt = a.at;
    }
  }
  return choice != nullptr ? choice : probe;
}

}  // namespace

Path* bestLatency(std::span<Path* const> order, TimePoint now, const Path* leaveOut) {
  return fastestTwo(order, now, leaveOut, 0).best;
}

Picked pick(Mode mode, std::span<Path* const> order, TimePoint now, std::size_t size,
            std::uint8_t cls) {
  Picked out;
  auto add = [&out](Path* p) {
    if (p != nullptr) out.p[static_cast<std::size_t>(out.n++)] = p;
  };
  if (mode == Mode::Failover) {
    const auto first = std::find_if(order.begin(), order.end(), [now, size](const Path* p) {
      return p->alive(now) && p->fits(size);
    });
    if (first != order.end()) add(*first);
    return out;
  }
  if (mode != Mode::Bond && cls != ClassBulk) {  // auto: any other value counts as auto
    const Fastest f = fastestTwo(order, now, nullptr, size);
    add(f.best);
    if (cls == ClassInteractive) add(f.second);
    return out;
  }
  std::array<Path*, kMaxPaths> buf;
  add(earliestArrival(alivePaths(order, now, buf), now, size));
  return out;
}

}  // namespace kestrune::core
