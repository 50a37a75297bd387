// open_fuzz.cc: arbitrary datagrams through the receive side, dispatched on
// the type byte as a path reader does: handshake messages to the server's and
// the device's handshake, protected packets to ParseHeader and open with a
// fixed key. Every input is also sealed as an inner packet and must open back
// unchanged, once, and not at all after any one byte was altered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/crypto.h"
#include "core/wire.h"

namespace {

using namespace kestrune::core;

struct Fixture {
  std::unique_ptr<cryptoState> device;
  std::unique_ptr<cryptoState> server;
  Key serverPrivate;
  ClientHandshake handshake;  // a failed Finish leaves it usable for the next input

  Fixture() {
    SessionKeys keys{};
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::uint8_t>(i + 1);
    device = std::move(*newCryptoState(keys));
    server = std::move(*newCryptoState(keys, /*server=*/true));
    serverPrivate.bytes.fill(0x42);
    Key devicePrivate;
    devicePrivate.bytes.fill(0x17);
    auto start =
        NewClientHandshake({}, devicePrivate, Key{crypto::X25519Base(serverPrivate.bytes)});
    if (!start) std::abort();
    handshake = std::move(start->handshake);
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

void receive(Fixture& f, const std::uint8_t* data, std::size_t size) {
  if (size < wire::kHandshakeFrameBytes) return;
  const ByteView message(data + wire::kHandshakeFrameBytes, size - wire::kHandshakeFrameBytes);
  switch (data[0]) {
    case TypeHello:
      (void)ReadHello(message, f.serverPrivate);
      break;
    case TypeWelcome:
      // Forging message 2 would need the server's key.
      check(!f.handshake.Finish(message));
      break;
    case TypeSealed: {
      Bytes datagram(data, data + size);
      auto h = ParseHeader(datagram);
      if (!h) {
        check(size < wire::kMinSealedBytes);
        return;
      }
      // Forging a packet would need the session key.
      check(!f.server->open(datagram, h->session, h->path, h->counter));
      break;
    }
    default:
      break;
  }
}

void roundTrip(Fixture& f, const std::uint8_t* data, std::size_t size) {
  const ByteView inner(data, size);
  const std::uint8_t path = size > 0 ? data[0] : 0;
  Bytes sealed = f.device->seal(0xC0FFEE, path, inner);
  check(sealed.size() == size + wire::kMinSealedBytes);

  Bytes damaged = sealed;
  damaged[(size * 31 + path) % damaged.size()] ^= 0x01;
  auto hd = ParseHeader(damaged);
  check(hd.has_value());
  check(!f.server->open(damaged, hd->session, hd->path, hd->counter));

  auto h = ParseHeader(sealed);
  check(h && h->session == 0xC0FFEE && h->path == path);
  auto got = f.server->open(sealed, h->session, h->path, h->counter);
  check(got && got->size() == size && (size == 0 || std::memcmp(got->data(), data, size) == 0));

  // The same packet a second time is a replay.
  Bytes again = f.device->seal(0xC0FFEE, path, inner);
  Bytes copy = again;
  auto h2 = ParseHeader(again);
  check(f.server->open(again, h2->session, h2->path, h2->counter).has_value());
  auto replayed = f.server->open(copy, h2->session, h2->path, h2->counter);
  check(!replayed && replayed.error().text == kErrReplayed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  receive(f, data, size);
  roundTrip(f, data, size);
  return 0;
}
