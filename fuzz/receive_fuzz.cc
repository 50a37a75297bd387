// receive_fuzz.cc: Receive of a client-role and a server-role session under
// fuzzed input. The input is a list of records; most carry an inner packet
// that is sealed with the peer's key, so it gets past authentication and
// reaches the dispatch by kind; others are raw datagrams. Between records the
// virtual clock moves, the sessions tick, and fuzzed IP packets are sent, so
// the timers, the scheduler and the statistics see whatever state the
// received packets left behind.
// The sessions are made once per process and carry their state from one
// input to the next (a session's set-up costs far more than an input), so an
// input may behave differently alone: each input begins by putting back the
// client's paths and mode, and a session that was closed is made again.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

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
// With the path byte 0xFF: the client closes (it is made again later, see rig::begin).
constexpr std::uint8_t kClose = 0x80;
constexpr std::uint32_t kID = 0xC0FFEE;
constexpr std::uint64_t kRemakeEvery = 256;  // inputs
// The statistics of both sessions go through JSON this often (inputs): the
// server's may list 256 paths, which would cost more than the input itself.
constexpr std::uint64_t kJsonEvery = 64;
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

// The two sessions and their peers, for the life of the process.
struct rig {
  FakeClock clock;
  NullTransport out[3];
  std::unique_ptr<cryptoState> toClient;  // the server's sealing, for the client
  std::unique_ptr<cryptoState> toServer;  // the device's sealing, for the server
  std::unique_ptr<Session> client;
  std::unique_ptr<Session> server;
  bool clientClosed = true;  // made (again) before the next input
  bool serverClosed = true;
  std::uint64_t inputs = 0;

  rig() {
    auto c = newCryptoState(fuzzKeys(), true);
    auto s = newCryptoState(fuzzKeys(), false);
    if (!c || !s) __builtin_trap();
    toClient = std::move(*c);
    toServer = std::move(*s);
  }

  // A session whose counters start again accepts every counter the peer
  // goes on with: the peers stay.
  std::unique_ptr<Session> make(bool isServer, bool& closed) {
    auto s = NewSession(
        kID, isServer, [](ByteView) {}, fuzzKeys(), clock);
    if (!s) __builtin_trap();
    closed = false;
    (*s)->OnClose = [&closed] { closed = true; };
    return std::move(*s);
  }

  // A closed session still receives and sends; only its timers stopped. It
  // is made again only every kRemakeEvery inputs, or making sessions would
  // again cost most of the time (a peer's close is easy to come by).
  void begin() {
    if (++inputs % kRemakeEvery == 1 || !client || !server) {
      if (clientClosed) client = make(false, clientClosed);
      if (serverClosed) server = make(true, serverClosed);
    }
    client->SetMode(Mode::Auto);
    client->AddPath(1, "wifi", &out[0]);
    client->AddPath(2, "lte", &out[1]);
    client->AddPath(3, "no transport", nullptr);
  }
};

}  // namespace

// libFuzzer runs an input again and scans the heap whenever it made more
// allocations than it freed, to find leaks. Here the sessions keep what an
// input added for the next ones, so the count says nothing of a leak and the
// scans would halve the speed: the check is switched off (libFuzzer reads its
// flags after this).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char noLeakCheck[] = "-detect_leaks=0";
  args.assign(*argv, *argv + *argc);
  args.push_back(noLeakCheck);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static rig* const r = new rig;  // never freed: it lives as long as the process
  r->begin();
  Session& c = *r->client;
  Session& s = *r->server;

  std::array<std::uint8_t, 4096> buf;
  while (size >= kRecordHeader) {
    const std::uint8_t flags = data[0];
    const std::uint8_t path = data[1];
    r->clock.Advance(std::chrono::milliseconds(data[2]));
    std::size_t n = (std::size_t{data[3]} << 8) | data[4];
    data += kRecordHeader;
    size -= kRecordHeader;
    if (n > size) n = size;
    if (n > kMaxBytes) n = kMaxBytes;
    const ByteView bytes(data, n);
    data += n;
    size -= n;

    Session& to = (flags & kToServer) ? s : c;
    cryptoState& peer = (flags & kToServer) ? *r->toServer : *r->toClient;
    std::span<std::uint8_t> dgram;
    if (flags & kRaw) {
      std::copy(bytes.begin(), bytes.end(), buf.begin());
      dgram = std::span(buf.data(), n);
    } else {
      dgram = std::span(buf.data(), peer.sealInto(kID, path, bytes, buf));
    }
    if (auto h = ParseHeader(dgram)) {
      // The server's reply transport follows the record's path.
      (void)to.Receive(dgram, h->session, h->path, h->counter, &r->out[path % 3]);
    }

    c.SetMode(static_cast<Mode>((flags & kMode) >> 4));
    if (flags & kRemove) c.RemovePath(path);
    if (flags & kSendIP) {
      c.SendIP(bytes);
      s.SendIP(bytes);
    }
    if (flags & kTick) {
      c.Tick(r->clock.Now());
      s.Tick(r->clock.Now());
    }
    if ((flags & kClose) && path == 0xFF) {
      c.Close();  // receiving and sending still work on it; the timers stop
      r->clientClosed = true;
    }
  }
  for (Session* x : {&c, &s}) {
    const SessionStats st = x->Stats();
    if (r->inputs % kJsonEvery == 0 && json::Dump(ToJson(st)).empty()) __builtin_trap();
  }
  return 0;
}
