// server_hello_fuzz.cc: the server's handling of what arrives from the
// internet, hellos first: the per-source buckets, the reply cache, the global
// bucket, ReadHello and the hello's JSON, then the welcome or the refusal. The
// input is a list of records, each a datagram from one of a few sources at a
// virtual time: junk in a hello frame, a real hello (registered or unknown
// key) whose payload is the record's bytes, so that the JSON reader sees them
// after the Noise layer let them through, a copy of an earlier hello, or any
// datagram at all. A fresh server per input keeps each run repeatable.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/crypto.h"
#include "core/log.h"
#include "core/primitives.h"
#include "server/server.h"
#include "tests/fakes/fake_clock.h"

using namespace kestrune;

namespace {

// One record: kind and source, clock advance (in 50 ms steps), length (2 bytes), bytes.
constexpr std::size_t kRecordHeader = 4;
constexpr std::uint8_t kKindMask = 0x03;
constexpr std::uint8_t kJunkHello = 0;     // the bytes after a hello frame
constexpr std::uint8_t kDeviceHello = 1;   // a registered device's hello carrying the bytes
constexpr std::uint8_t kUnknownHello = 2;  // the same from a key the server does not know
constexpr std::uint8_t kDatagram = 3;      // the bytes as a whole datagram
constexpr std::uint8_t kCopy = 0x04;       // then the last hello again, as from another path
constexpr std::uint8_t kHousekeep = 0x08;  // then the server's housekeeping
constexpr int kSourceShift = 4;            // the high four bits pick one of 16 sources
constexpr std::size_t kMaxBytes = 2048;    // what a receiver reads at once
constexpr auto kStep = std::chrono::milliseconds(50);

class NullSocket final : public net::UdpSocket {
 public:
  Result<> SendTo(std::span<const std::uint8_t> d, const net::Endpoint&) override {
    if (d.empty() || (d[0] != core::TypeWelcome && d[0] != core::TypeSealed)) __builtin_trap();
    return {};
  }
  Result<std::size_t> RecvFrom(std::span<std::uint8_t>, net::Endpoint&) override {
    return std::unexpected(net::ClosedError());
  }
  Result<> SetReadBuffer(int) override { return {}; }
  Result<> SetWriteBuffer(int) override { return {}; }
  net::Endpoint LocalAddr() const override { return {}; }
  void Close() override {}
};

core::Key keyFrom(std::uint8_t seed) {
  core::Key k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i)
    k.bytes[i] = static_cast<std::uint8_t>(seed + i * 3);
  return k;
}

const core::Key kServerKey = keyFrom(1);
const core::Key kDeviceKey = keyFrom(40);
const core::Key kUnknownKey = keyFrom(120);

// A hello frame (type, path byte, Noise message 1) from key carrying payload.
core::Bytes helloFrom(const core::Key& key, core::ByteView payload) {
  auto start = core::NewClientHandshake(payload, key, core::PublicKey(kServerKey));
  if (!start) __builtin_trap();  // any payload fits a hello of this size
  core::Bytes d{core::TypeHello, 1};
  d.insert(d.end(), start->message.begin(), start->message.end());
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!core::crypto::Init()) __builtin_trap();
  SetLogSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fakes::FakeClock clock;
  NullSocket sockets[2];
  auto net = server::ParseTunnelNet("10.77.0.0/24");
  server::Server srv(server::ServerConfig{kServerKey, *net, {"10.77.0.1"}, 1400},
                     {&sockets[0], &sockets[1]}, nullptr, clock);
  srv.SetDevices({{"laptop", core::PublicKey(kDeviceKey), net::IPv4(10, 77, 0, 2)}});

  core::Bytes last;
  std::vector<std::uint8_t> buf;
  while (size >= kRecordHeader) {
    const std::uint8_t flags = data[0];
    clock.Advance(kStep * data[1]);
    std::size_t n = (std::size_t{data[2]} << 8) | data[3];
    data += kRecordHeader;
    size -= kRecordHeader;
    if (n > size) n = size;
    if (n > kMaxBytes) n = kMaxBytes;
    const core::ByteView bytes(data, n);
    data += n;
    size -= n;

    const int source = flags >> kSourceShift;
    const net::Endpoint from{net::IPv4(198, 51, 100, static_cast<std::uint8_t>(source)),
                             static_cast<std::uint16_t>(40000 + source)};
    switch (flags & kKindMask) {
      case kJunkHello:
        buf.assign({core::TypeHello, 1});
        buf.insert(buf.end(), bytes.begin(), bytes.end());
        break;
      case kDeviceHello:
        buf = helloFrom(kDeviceKey, bytes);
        break;
      case kUnknownHello:
        buf = helloFrom(kUnknownKey, bytes);
        break;
      case kDatagram:
        buf.assign(bytes.begin(), bytes.end());
        break;
    }
    if (!buf.empty() && buf[0] == core::TypeHello) last = buf;
    srv.HandleDatagram(flags & 1, from, buf);
    if ((flags & kCopy) && !last.empty()) {
      buf = last;  // the server decrypts in place: a fresh copy each time
      srv.HandleDatagram(1, from, buf);
    }
    // The worker's part, here on the fuzzing thread: queued hellos are answered.
    srv.AnswerHellos();
    if (flags & kHousekeep) srv.Housekeeping(clock.Now());
  }
  return 0;
}
