// crypto.h: the handshake (Noise IK, device as initiator, server as responder)
// with its two JSON payloads, and packet protection: sealing and opening
// protected packets under the session keys, with the receive replay window.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/json.h"
#include "core/noise.h"
#include "core/primitives.h"
#include "core/result.h"
#include "core/wire.h"

namespace kestrune::core {

// 64 bytes: the device-to-server key, then the server-to-device key.
using SessionKeys = std::array<std::uint8_t, 64>;

namespace handshake_params {
inline constexpr std::string_view kPrologue = "Kestrune v1";  // 11 bytes, no terminator
inline constexpr std::size_t kSessionKeyBytes = 32;           // one direction's key
}  // namespace handshake_params

namespace replay_params {
inline constexpr std::size_t kWords = 256;       // ring of 64-bit seen-flags: 16384 counters
inline constexpr std::uint64_t kWindow = 16320;  // 255 words of 64 below `last`
}  // namespace replay_params

inline constexpr std::string_view kErrNotComplete = "kestrune: handshake not complete";
inline constexpr std::string_view kErrReplayed = "kestrune: replayed or too old";

// --- Handshake payloads -----------------------------------------------------

// Payload of message 1: {"ts":..., "dev":..., "ver":...}, and "probe":true
// from the probe (left out otherwise).
struct HelloPayload {
  std::int64_t TS = 0;  // nanoseconds since 1970-01-01 UTC
  std::string Device;
  std::string Version;
  bool Probe = false;  // asks for the answer only: the server keeps the device's session
};

// A hello for this device at wall-clock time now, with our version.
HelloPayload MakeHello(std::string device, std::chrono::system_clock::time_point now);

// Payload of message 2: the session and tunnel settings, or a refusal in "err".
struct WelcomePayload {
  std::uint32_t Session = 0;
  std::string Address;
  std::string Gateway;
  std::vector<std::string> DNS;
  int MTU = 0;
  std::string Error;  // "err", left out when empty
};

json::Ordered ToJson(const HelloPayload& h);
json::Ordered ToJson(const WelcomePayload& w);
// Decode into the record: unknown keys ignored, absent keys leave fields alone.
[[nodiscard]] Result<> FromJson(const json::Value& v, HelloPayload& h);
[[nodiscard]] Result<> FromJson(const json::Value& v, WelcomePayload& w);
// Compact JSON, as carried in the handshake messages.
std::string Encode(const HelloPayload& h);
std::string Encode(const WelcomePayload& w);
[[nodiscard]] Result<HelloPayload> DecodeHello(std::string_view text);
[[nodiscard]] Result<WelcomePayload> DecodeWelcome(std::string_view text);

// --- Device side ------------------------------------------------------------

struct HandshakeResult {
  Bytes payload;       // the peer's decrypted payload
  SessionKeys keys{};  // device-to-server key first
};

// The device's handshake after message 1 was written. Finish completes it
// once; a reply that fails leaves it unchanged, so a later reply (from
// another path) may still complete it.
class ClientHandshake {
 public:
  ClientHandshake() = default;  // finishes with "kestrune: handshake not complete"
  // Wraps an initiator state that has written message 1.
  explicit ClientHandshake(noise::HandshakeState hs) : hs_(std::move(hs)) {}

  // Reads Noise message 2 (without the two framing bytes). Errors are the
  // Noise layer's, or "kestrune: handshake not complete"; no keys on error.
  [[nodiscard]] Result<HandshakeResult> Finish(ByteView message);

 private:
  std::optional<noise::HandshakeState> hs_;  // reset once finished
};

struct ClientStart {
  ClientHandshake handshake;
  Bytes message;  // Noise message 1, without the framing bytes
};

// Writes message 1 carrying payload, from the device's private key to the
// server's public key, with a fresh ephemeral key.
[[nodiscard]] Result<ClientStart> NewClientHandshake(ByteView payload, const Key& privateKey,
                                                     const Key& serverKey);

// --- Server side ------------------------------------------------------------

// The server's handshake after message 1 was read.
class ServerHandshake {
 public:
  ServerHandshake() = default;
  // Wraps a responder state that has read message 1.
  explicit ServerHandshake(noise::HandshakeState hs) : hs_(std::move(hs)) {}

  // Writes Noise message 2 carrying payload and completes the handshake. The
  // keys are in the same order as the device's (device-to-server first); the
  // server opens its cryptoState with server = true.
  [[nodiscard]] Result<HandshakeResult> WriteWelcome(ByteView payload);

 private:
  std::optional<noise::HandshakeState> hs_;  // reset once the welcome is written
};

struct HelloReceived {
  Key peer;       // the device's static public key: the caller decides whether it may join
  Bytes payload;  // the device's HelloPayload JSON
  ServerHandshake handshake;
};

// Reads Noise message 1 (without the framing bytes) with the server's
// private key. The device is not yet authorised: check peer first.
[[nodiscard]] Result<HelloReceived> ReadHello(ByteView message, const Key& serverPrivate);

// --- Packet protection ------------------------------------------------------

// Receive-side replay state: the highest counter accepted and a ring of
// seen-flags, counter n at bit n % 64 of word (n / 64) % 256. Not locked.
struct replayWindow {
  std::uint64_t last = 0;
  std::array<std::uint64_t, replay_params::kWords> bits{};

  // Accepts each counter once while it is less than kWindow below last.
  bool accept(std::uint64_t n);
};

// The session's packet protection. seal and open may each run on several
// threads at once: the counter is atomic, every thread has its own cipher
// handles (crypto::Aead), and mu is held only around the replay check.
struct cryptoState {
  crypto::Aead send;                    // this side's sending key; read-only after creation
  crypto::Aead recv;                    // the peer's sending key; read-only after creation
  std::atomic<std::uint64_t> nonce{0};  // last send counter used; lock-free
  std::mutex mu;                        // guards replay only; never held across decryption
  replayWindow replay;                  // guarded by mu

  cryptoState(crypto::Aead s, crypto::Aead r) : send(std::move(s)), recv(std::move(r)) {}

  // The complete protected packet for inner: inner.size() + 30 bytes.
  Bytes seal(std::uint32_t session, std::uint8_t path, ByteView inner);
  // Seals into out, which must hold inner.size() + 30 bytes, and returns that
  // size. inner may already sit at out[14] (built in place): it is then not copied.
  std::size_t sealInto(std::uint32_t session, std::uint8_t path, ByteView inner,
                       std::span<std::uint8_t> out);
  // Decrypts packet in place and returns the inner packet inside it (from
  // offset 14). The caller read session, path and counter with ParseHeader;
  // only counter is used, the header bytes are authenticated as they are.
  [[nodiscard]] Result<std::span<std::uint8_t>> open(std::span<std::uint8_t> packet,
                                                     std::uint32_t session, std::uint8_t path,
                                                     std::uint64_t counter);
};

// Builds the packet protection from the session keys: the device (server ==
// false) sends with the first half and receives with the second; the server
// the other way round.
[[nodiscard]] Result<std::unique_ptr<cryptoState>> newCryptoState(const SessionKeys& keys,
                                                                  bool server = false);

}  // namespace kestrune::core
