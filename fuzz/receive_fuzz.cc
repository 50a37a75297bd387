// receive_fuzz.cc: Receive of a client-role and a server-role session under
// fuzzed input. The input is a list of records; most carry an inner packet
// that is sealed with the peer's key, so it gets past authentication and
// reaches the dispatch by kind; others are raw datagrams. Between records the
// virtual clock moves, the sessions tick, and fuzzed IP packets are sent, so
// the timers, the scheduler and the statistics see whatever state the
// received packets left behind.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/session.h"
#include "tests/fakes/fake_clock.h"

using namespace kestrune;
using namespace kestrune::core;

namespace {

// One record: flags, path ID, clock advance in ms, length (2 bytes), bytes.
constexpr std::size_t kRecordHeader = 5;
constexpr std::uint8_t kRaw = 0x01;       // the bytes are a whole datagram, not an inner packet
constexpr std::uint8_t kToServer = 0x02;  // for the server-role session, else the client-role one
constexpr std::uint8_t kTick = 0x04;      // both sessions tick afterwards
constexpr std::uint8_t kSendIP = 0x08;    // the bytes also go out as an IP packet
constexpr std::uint8_t kMode = 0x30;      // two bits: the client's mode
constexpr std::uint8_t kRemove = 0x40;    // the client removes the record's path
constexpr std::uint32_t kID = 0xC0FFEE;
constexpr std::size_t kMaxBytes = 4096 - wire::kMinSealedBytes;  // sealed, it fits the buffer

using fakes::FakeClock;

class NullTransport final : public Transport {
 public:
  Result<> Send(ByteView d) override {
    if (d.size() < wire::kMinSealedBytes) __builtin_trap();  // every datagram is sealed
    return {};
  }
};

SessionKeys fuzzKeys() {
  SessionKeys k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FakeClock clock;
  NullTransport out[3];
  std::uint64_t delivered = 0;
  auto deliver = [&delivered](ByteView) { ++delivered; };
  auto client = NewSession(kID, false, deliver, fuzzKeys(), clock);
  auto server = NewSession(kID, true, deliver, fuzzKeys(), clock);
  // The peers: the server seals for the client, the device for the server.
  auto toClient = newCryptoState(fuzzKeys(), true);
  auto toServer = newCryptoState(fuzzKeys(), false);
  if (!client || !server || !toClient || !toServer) __builtin_trap();
  Session& c = **client;
  Session& s = **server;
  c.AddPath(1, "wifi", &out[0]);
  c.AddPath(2, "lte", &out[1]);
  c.AddPath(3, "no transport", nullptr);

  std::array<std::uint8_t, 4096> buf;
  while (size >= kRecordHeader) {
    const std::uint8_t flags = data[0];
    const std::uint8_t path = data[1];
    clock.Advance(std::chrono::milliseconds(data[2]));
    std::size_t n = (std::size_t{data[3]} << 8) | data[4];
    data += kRecordHeader;
    size -= kRecordHeader;
    if (n > size) n = size;
    if (n > kMaxBytes) n = kMaxBytes;
    const ByteView bytes(data, n);
    data += n;
    size -= n;

    Session& to = (flags & kToServer) ? s : c;
    cryptoState& peer = (flags & kToServer) ? **toServer : **toClient;
    std::span<std::uint8_t> dgram;
    if (flags & kRaw) {
      std::copy(bytes.begin(), bytes.end(), buf.begin());
      dgram = std::span(buf.data(), n);
    } else {
      dgram = std::span(buf.data(), peer.sealInto(kID, path, bytes, buf));
    }
    if (auto h = ParseHeader(dgram)) {
      // The server's reply transport follows the record's path.
      (void)to.Receive(dgram, h->session, h->path, h->counter, &out[path % 3]);
    }

    c.SetMode(static_cast<Mode>((flags & kMode) >> 4));
    if (flags & kRemove) c.RemovePath(path);
    if (flags & kSendIP) {
      c.SendIP(bytes);
      s.SendIP(bytes);
    }
    if (flags & kTick) {
      c.Tick(clock.Now());
      s.Tick(clock.Now());
    }
  }
  for (Session* x : {&c, &s}) {
    const SessionStats st = x->Stats();
    if (json::Dump(ToJson(st)).empty()) __builtin_trap();
    x->Close();
  }
  return 0;
}
