// noise.h: the Noise framework pieces for Noise_IK_25519_ChaChaPoly_BLAKE2s:
// CipherState, SymmetricState and the IK HandshakeState for both roles. Plain
// values, no locks: one handshake is driven by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/primitives.h"
#include "core/result.h"

namespace kestrune::core::noise {

using crypto::Bytes32;
using crypto::ByteSpan;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kProtocolName = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t kMaxMessageBytes = 65535;  // Noise's limit for any message
inline constexpr std::size_t kDhBytes = 32;             // an X25519 public key on the wire
// Message 1 is e, encrypted s, encrypted payload: 32 + 48 + 16 bytes around the payload.
inline constexpr std::size_t kMessage1Overhead = kDhBytes + kDhBytes + 2 * crypto::kTagBytes;
// Message 2 is e and the encrypted payload.
inline constexpr std::size_t kMessage2Overhead = kDhBytes + crypto::kTagBytes;

// "noise: message too short" and friends; authentication failures carry the
// AEAD's own text (crypto::kAuthError).
inline constexpr std::string_view kErrShort = "noise: message too short";
inline constexpr std::string_view kErrTooLong = "noise: message too long";
inline constexpr std::string_view kErrNonce = "noise: nonce exhausted";
inline constexpr std::string_view kErrOrder = "noise: no message expected in this state";

// A key and its nonce counter. Without a key, encryption passes data through.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Bytes32& key) { InitializeKey(key); }
  CipherState(const CipherState&) = default;
  CipherState& operator=(const CipherState&) = default;
  CipherState(CipherState&&) = default;
  CipherState& operator=(CipherState&&) = default;
  ~CipherState();

  void InitializeKey(const Bytes32& key);
  bool HasKey() const { return hasKey_; }
  const Bytes32& Key() const { return k_; }
  std::uint64_t Nonce() const { return n_; }

  // Appends the ciphertext of plaintext (and its tag when keyed) to out.
  [[nodiscard]] Result<> EncryptWithAd(ByteSpan ad, ByteSpan plaintext, Bytes& out);
  // Appends the plaintext of ciphertext to out; fails with the AEAD's error.
  [[nodiscard]] Result<> DecryptWithAd(ByteSpan ad, ByteSpan ciphertext, Bytes& out);

 private:
  Bytes32 k_{};
  bool hasKey_ = false;
  std::uint64_t n_ = 0;
};

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocolName);
  SymmetricState(const SymmetricState&) = default;
  SymmetricState& operator=(const SymmetricState&) = default;
  SymmetricState(SymmetricState&&) = default;
  SymmetricState& operator=(SymmetricState&&) = default;
  ~SymmetricState();

  void MixKey(ByteSpan inputKeyMaterial);
  void MixHash(ByteSpan data);
  [[nodiscard]] Result<> EncryptAndHash(ByteSpan plaintext, Bytes& out);
  [[nodiscard]] Result<> DecryptAndHash(ByteSpan ciphertext, Bytes& out);
  // The two transport cipher states: initiator-to-responder first.
  std::pair<CipherState, CipherState> Split() const;
  const Bytes32& HandshakeHash() const { return h_; }

 private:
  CipherState cs_;
  Bytes32 ck_{};
  Bytes32 h_{};
};

struct KeyPair {
  Bytes32 privateKey{};
  Bytes32 publicKey{};
};
KeyPair KeyPairFrom(const Bytes32& privateKey);
KeyPair GenerateKeyPair();  // from the strong random source

enum class Role { Initiator, Responder };

struct HandshakeConfig {
  Role role = Role::Initiator;
  Bytes prologue;
  Bytes32 staticPrivate{};
  // The responder's static public key: required for the initiator (the IK
  // pre-message), unknown to the responder until message 1.
  std::optional<Bytes32> remoteStatic;
  // A fixed ephemeral private key (test vectors); drawn at random when absent.
  std::optional<Bytes32> ephemeralPrivate;
};

// One IK handshake: the initiator writes message 1 and reads message 2, the
// responder reads message 1 and writes message 2. After message 2 both sides
// hold the split cipher states.
class HandshakeState {
 public:
  [[nodiscard]] static Result<HandshakeState> New(const HandshakeConfig& config);

  HandshakeState(const HandshakeState&) = default;
  HandshakeState& operator=(const HandshakeState&) = default;
  HandshakeState(HandshakeState&&) = default;
  HandshakeState& operator=(HandshakeState&&) = default;
  ~HandshakeState();  // wipes the private keys

  // Writes the next message of this side carrying payload.
  [[nodiscard]] Result<Bytes> WriteMessage(ByteSpan payload);
  // Reads the next message of the peer and returns its payload. On failure
  // the state is unchanged, so another message may be tried.
  [[nodiscard]] Result<Bytes> ReadMessage(ByteSpan message);

  bool Complete() const { return split_.has_value(); }
  // Initiator-to-responder first; set once the handshake is complete.
  const std::optional<std::pair<CipherState, CipherState>>& CipherStates() const { return split_; }
  const Bytes32& HandshakeHash() const { return ss_.HandshakeHash(); }
  // The peer's static public key: known to the initiator from the start, to
  // the responder after message 1.
  const std::optional<Bytes32>& RemoteStatic() const { return rs_; }

 private:
  HandshakeState(Role role, SymmetricState ss) : role_(role), ss_(std::move(ss)) {}
  bool writesNext() const;
  [[nodiscard]] Result<Bytes> writeMessage1(ByteSpan payload);
  [[nodiscard]] Result<Bytes> writeMessage2(ByteSpan payload);
  [[nodiscard]] Result<Bytes> readMessage1(ByteSpan message);
  [[nodiscard]] Result<Bytes> readMessage2(ByteSpan message);
  [[nodiscard]] Result<> mixDh(const Bytes32& privateKey, const Bytes32& publicKey);

  Role role_;
  SymmetricState ss_;
  KeyPair s_;
  KeyPair e_;
  std::optional<Bytes32> rs_;
  std::optional<Bytes32> re_;
  int messages_ = 0;  // handshake messages written or read so far
  std::optional<std::pair<CipherState, CipherState>> split_;
};

}  // namespace kestrune::core::noise
