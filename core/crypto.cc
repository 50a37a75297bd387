// crypto.cc: the handshake payloads, the two sides of the IK handshake under
// our prologue, and sealing/opening of protected packets with the replay
// window. The replay lock is the only lock here and covers only accept().
#include "core/crypto.h"

#include <algorithm>
#include <cstring>

namespace kestrune::core {

namespace {

// Takes a session from handshake to protected packets. NewClientHandshake writes the hello,
// ReadHello takes it in, WriteWelcome answers and Finish reads the answer; both ends then hold the
// same two keys, which newCryptoState assigns to sending and receiving by side. After that
// sealInto numbers and encrypts packets, and open decrypts them before the replay window judges
// the counter. Both ends must mix in the same prologue, or the handshake messages fail to
// authenticate.
noise::Bytes prologue() {
  const std::string_view p = handshake_params::kPrologue;
  return noise::Bytes(p.begin(), p.end());
}

// Noise puts the initiator's sending cipher first on both ends, so device and server get identical
// bytes without a role argument.
SessionKeys keysFrom(const std::pair<noise::CipherState, noise::CipherState>& split) {
  SessionKeys keys{};
  std::copy(split.first.Key().begin(), split.first.Key().end(), keys.begin());
  std::copy(split.second.Key().begin(), split.second.Key().end(),
            keys.begin() + handshake_params::kSessionKeyBytes);
  return keys;
}

}  // namespace

// --- Payloads ---------------------------------------------------------------

HelloPayload MakeHello(std::string device, std::chrono::system_clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  // Probe is not listed and stays false; a caller that wants a probe sets it before encoding.
  return HelloPayload{ns.count(), std::move(device), std::string(kVersion)};
}

json::Ordered ToJson(const HelloPayload& h) {
  json::Ordered o = json::Ordered::object();
  o["ts"] = h.TS;
  o["dev"] = h.Device;
  o["ver"] = h.Version;
  if (h.Probe) o["probe"] = true;
  return o;
}

json::Ordered ToJson(const WelcomePayload& w) {
  json::Ordered o = json::Ordered::object();
  o["sid"] = w.Session;
  o["ip"] = w.Address;
  o["gw"] = w.Gateway;
  o["dns"] = w.DNS;
  o["mtu"] = w.MTU;
  if (!w.Error.empty()) o["err"] = w.Error;
  return o;
}

// An error can leave earlier fields already written; DecodeHello decodes into a local record and
// so never hands out a partial one.
Result<> FromJson(const json::Value& v, HelloPayload& h) {
  if (auto r = json::RequireObject(v, "HelloPayload"); !r) return r;
  if (auto r = json::Get(v, "ts", h.TS); !r) return r;
  if (auto r = json::Get(v, "dev", h.Device); !r) return r;
  if (auto r = json::Get(v, "ver", h.Version); !r) return r;
  return json::Get(v, "probe", h.Probe);
}

Result<> FromJson(const json::Value& v, WelcomePayload& w) {
  if (auto r = json::RequireObject(v, "WelcomePayload"); !r) return r;
  if (auto r = json::Get(v, "sid", w.Session); !r) return r;
  if (auto r = json::Get(v, "ip", w.Address); !r) return r;
  if (auto r = json::Get(v, "gw", w.Gateway); !r) return r;
  if (auto r = json::Get(v, "dns", w.DNS); !r) return r;
  if (auto r = json::Get(v, "mtu", w.MTU); !r) return r;
  return json::Get(v, "err", w.Error);
}

std::string Encode(const HelloPayload& h) { return json::Dump(ToJson(h)); }
std::string Encode(const WelcomePayload& w) { return json::Dump(ToJson(w)); }

// Checks form only: whether the time is recent or the device name is filled in is left to the
// caller.
Result<HelloPayload> DecodeHello(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return std::unexpected(v.error());
  HelloPayload h;
  if (auto r = FromJson(*v, h); !r) return std::unexpected(r.error());
  return h;
}

// A refusal decodes successfully as well, so look at Error before using the session or addresses.
Result<WelcomePayload> DecodeWelcome(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return std::unexpected(v.error());
  WelcomePayload w;
  if (auto r = FromJson(*v, w); !r) return std::unexpected(r.error());
  return w;
}

// --- Device side ------------------------------------------------------------

Result<ClientStart> NewClientHandshake(ByteView payload, const Key& privateKey,
                                       const Key& serverKey) {
  noise::HandshakeConfig config;
  config.role = noise::Role::Initiator;
  config.prologue = prologue();
  config.staticPrivate = privateKey.bytes;
  config.remoteStatic = serverKey.bytes;
  auto hs = noise::HandshakeState::New(config);
  // Clears this copy of the private key before the error check, so that failure and success both
  // wipe it.
  crypto::Wipe(config.staticPrivate);
  if (!hs) return std::unexpected(hs.error());
  auto message = hs->WriteMessage(payload);
  if (!message) return std::unexpected(message.error());
  // State and message belong together: a reply to a different hello will not complete this state.
  return ClientStart{ClientHandshake(std::move(*hs)), std::move(*message)};
}

Result<HandshakeResult> ClientHandshake::Finish(ByteView message) {
  // Empty after default construction and also after success, so a second reply arriving once the
  // handshake is done gets this error too.
  if (!hs_) return Fail(std::string(kErrNotComplete));
  auto payload = hs_->ReadMessage(message);
  if (!payload) return std::unexpected(payload.error());  // hs_ unchanged: another reply may do
  if (!hs_->Complete()) return Fail(std::string(kErrNotComplete));
  HandshakeResult result{std::move(*payload), keysFrom(*hs_->CipherStates())};
  // The keys are copied out by now. Dropping the state is what limits Finish to one success.
  hs_.reset();
  return result;
}

// --- Server side ------------------------------------------------------------

Result<HelloReceived> ReadHello(ByteView message, const Key& serverPrivate) {
  noise::HandshakeConfig config;
  config.role = noise::Role::Responder;
  config.prologue = prologue();
  config.staticPrivate = serverPrivate.bytes;
  auto hs = noise::HandshakeState::New(config);
  crypto::Wipe(config.staticPrivate);
  if (!hs) return std::unexpected(hs.error());
  auto payload = hs->ReadMessage(message);
  if (!payload) return std::unexpected(payload.error());
  // In the IK pattern message 1 carries the sender's static key, so it is present once ReadMessage
  // has succeeded.
  Key peer{*hs->RemoteStatic()};
  return HelloReceived{peer, std::move(*payload), ServerHandshake(std::move(*hs))};
}

Result<HandshakeResult> ServerHandshake::WriteWelcome(ByteView payload) {
  if (!hs_) return Fail(std::string(noise::kErrOrder));
  auto message = hs_->WriteMessage(payload);
  if (!message) return std::unexpected(message.error());
  if (!hs_->Complete()) return Fail(std::string(kErrNotComplete));
  // Here payload holds Noise message 2, ready to send, whereas Finish puts the peer's decrypted
  // payload there.
  HandshakeResult result{std::move(*message), keysFrom(*hs_->CipherStates())};
  hs_.reset();
  return result;
}

// --- Packet protection ------------------------------------------------------

bool replayWindow::accept(std::uint64_t n) {
  using replay_params::kWords;
  // last >= n + kWindow, written so that it cannot overflow.
  if (n < last && last - n >= replay_params::kWindow) return false;
  // Moving forward clears the words being entered, or flags from 16384 counters earlier would pass
  // for new ones. From last = 100 (word 1) to n = 300 (word 4), d is 3 and words 2 to 4 are
  // zeroed; word 1 keeps its flags.
  if (n > last) {
    // The cap makes a huge jump clear the ring once instead of looping over the whole gap.
    const std::uint64_t d = std::min<std::uint64_t>(n / 64 - last / 64, kWords);
    for (std::uint64_t k = 1; k <= d; ++k) bits[(last / 64 + k) % kWords] = 0;
    last = n;
  }
  // Acceptable counters span at most 256 words, so no two share a slot. With last = 16384, counter
  // 65 is 16319 below and still checked, while 64 is 16320 below and was refused above.
  std::uint64_t& word = bits[(n / 64) % kWords];
  const std::uint64_t bit = std::uint64_t{1} << (n % 64);
  if ((word & bit) != 0) return false;
  word |= bit;
  return true;
}

Bytes cryptoState::seal(std::uint32_t session, std::uint8_t path, ByteView inner) {
  Bytes out(inner.size() + wire::kMinSealedBytes);
  sealInto(session, path, inner, out);
  return out;
}

std::size_t cryptoState::sealInto(std::uint32_t session, std::uint8_t path, ByteView inner,
                                  std::span<std::uint8_t> out) {
  const std::size_t n = inner.size();
  // Returns before a counter is taken, with nothing written; 0 can only mean failure, as a sealed
  // packet has at least 30 bytes.
  if (out.size() < n + wire::kMinSealedBytes) return 0;
  std::uint8_t* body = out.data() + wire::kHeaderBytes;
  // Move inner first: it may overlap the header bytes.
  if (n != 0 && inner.data() != body) std::memmove(body, inner.data(), n);
  // A nonce must never repeat under one key. The atomic add gives each caller its own value,
  // starting at 1; relaxed order is enough because no other data depends on it.
  const std::uint64_t counter = nonce.fetch_add(1, std::memory_order_relaxed) + 1;
  PutHeader(out.data(), session, path, counter);
  // The header is authenticated along with the body, so it must be final before this call. The tag
  // goes straight after the encrypted body.
  send.Seal(crypto::NonceFor(counter), out.first(wire::kHeaderBytes), std::span(body, n), body + n);
  return n + wire::kMinSealedBytes;
}

Result<std::span<std::uint8_t>> cryptoState::open(std::span<std::uint8_t> packet,
                                                  std::uint32_t /*session*/, std::uint8_t /*path*/,
                                                  std::uint64_t counter) {
  // Shorter packets cannot carry a tag; the path readers never pass them.
  if (packet.size() < wire::kMinSealedBytes) return Fail("kestrune: packet too short");
  const std::size_t n = packet.size() - wire::kMinSealedBytes;
  const std::span<std::uint8_t> inner = packet.subspan(wire::kHeaderBytes, n);
  // Authentication comes before the replay check: accept moves last, so a forged high counter
  // would otherwise push genuine packets out of the window.
  if (!recv.Open(crypto::NonceFor(counter), packet.first(wire::kHeaderBytes), inner,
                 inner.data() + n)) {
    return Fail(std::string(crypto::kAuthError));  // the window did not move
  }
  bool accepted = false;
  {
    // Two threads may decrypt copies of one packet at once; the lock lets just one of them
    // through.
    std::lock_guard lock(mu);
    accepted = replay.accept(counter);
  }
  // The buffer was already decrypted in place, so the caller must drop its contents on this error.
  if (!accepted) return Fail(std::string(kErrReplayed));
  return inner;
}

// Build one state per side for a set of keys: a second one would count from 1 again and repeat
// nonces.
Result<std::unique_ptr<cryptoState>> newCryptoState(const SessionKeys& keys, bool server) {
  crypto::Bytes32 toServer{};
  crypto::Bytes32 toDevice{};
  std::copy_n(keys.begin(), toServer.size(), toServer.begin());
  std::copy_n(keys.begin() + handshake_params::kSessionKeyBytes, toDevice.size(), toDevice.begin());
  auto send = crypto::Aead::New(server ? toDevice : toServer);
  auto recv = crypto::Aead::New(server ? toServer : toDevice);
  // Wipes only the local copies, ahead of the error checks; the caller still owns keys and has to
  // clear it.
  crypto::Wipe(toServer);
  crypto::Wipe(toDevice);
  if (!send) return std::unexpected(send.error());
  if (!recv) return std::unexpected(recv.error());
  return std::make_unique<cryptoState>(std::move(*send), std::move(*recv));
}

}  // namespace kestrune::core
