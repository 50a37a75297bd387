// noise.cc: CipherState, SymmetricState and the two messages of pattern IK
//   <- s
//   ...
//   -> e, es, s, ss
//   <- e, ee, se
// in the Noise framework's own terms, for the initiator and the responder.
#include "core/noise.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kestrune::core::noise {

namespace {

Bytes32 readKey(ByteSpan from) {
  Bytes32 k{};
  std::copy_n(from.begin(), k.size(), k.begin());
  return k;
}

ByteSpan tail(const Bytes& b, std::size_t from) { return ByteSpan(b).subspan(from); }

}  // namespace

// --- CipherState ------------------------------------------------------------

CipherState::~CipherState() { crypto::Wipe(k_); }

void CipherState::InitializeKey(const Bytes32& key) {
  k_ = key;
  hasKey_ = true;
  n_ = 0;
}

Result<> CipherState::EncryptWithAd(ByteSpan ad, ByteSpan plaintext, Bytes& out) {
  const std::size_t start = out.size();
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  if (!hasKey_) return {};
  // The nonce 2^64-1 is reserved by Noise.
  if (n_ == std::numeric_limits<std::uint64_t>::max()) {
    out.resize(start);
    return Fail(std::string(kErrNonce));
  }
  out.resize(out.size() + crypto::kTagBytes);
  const std::span<std::uint8_t> data(out.data() + start, plaintext.size());
  crypto::SealOnce(k_, crypto::NonceFor(n_), ad, data, data.data() + data.size());
  ++n_;
  return {};
}

Result<> CipherState::DecryptWithAd(ByteSpan ad, ByteSpan ciphertext, Bytes& out) {
  if (!hasKey_) {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return {};
  }
  if (n_ == std::numeric_limits<std::uint64_t>::max()) return Fail(std::string(kErrNonce));
  if (ciphertext.size() < crypto::kTagBytes) return Fail(std::string(kErrShort));
  const std::size_t start = out.size();
  const std::size_t n = ciphertext.size() - crypto::kTagBytes;
  out.insert(out.end(), ciphertext.begin(), ciphertext.begin() + static_cast<std::ptrdiff_t>(n));
  const std::span<std::uint8_t> data(out.data() + start, n);
  if (!crypto::OpenOnce(k_, crypto::NonceFor(n_), ad, data, ciphertext.data() + n)) {
    crypto::Wipe(data);
    out.resize(start);
    return Fail(std::string(crypto::kAuthError));
  }
  ++n_;
  return {};
}

// --- SymmetricState ---------------------------------------------------------

SymmetricState::SymmetricState(std::string_view protocolName) {
  if (protocolName.size() <= crypto::kHashBytes) {
    std::memcpy(h_.data(), protocolName.data(), protocolName.size());
  } else {
    h_ = crypto::Blake2s({ByteSpan(reinterpret_cast<const std::uint8_t*>(protocolName.data()),
                                   protocolName.size())});
  }
  ck_ = h_;
}

SymmetricState::~SymmetricState() { crypto::Wipe(ck_); }

void SymmetricState::MixKey(ByteSpan inputKeyMaterial) {
  Bytes32 out[2];
  crypto::Hkdf(ck_, inputKeyMaterial, out);
  ck_ = out[0];
  cs_.InitializeKey(out[1]);
  crypto::Wipe(out[0]);
  crypto::Wipe(out[1]);
}

void SymmetricState::MixHash(ByteSpan data) { h_ = crypto::Blake2s({h_, data}); }

Result<> SymmetricState::EncryptAndHash(ByteSpan plaintext, Bytes& out) {
  const std::size_t start = out.size();
  if (auto r = cs_.EncryptWithAd(h_, plaintext, out); !r) return r;
  MixHash(tail(out, start));
  return {};
}

Result<> SymmetricState::DecryptAndHash(ByteSpan ciphertext, Bytes& out) {
  if (auto r = cs_.DecryptWithAd(h_, ciphertext, out); !r) return r;
  MixHash(ciphertext);
  return {};
}

std::pair<CipherState, CipherState> SymmetricState::Split() const {
  Bytes32 out[2];
  crypto::Hkdf(ck_, {}, out);
  std::pair<CipherState, CipherState> split{CipherState(out[0]), CipherState(out[1])};
  crypto::Wipe(out[0]);
  crypto::Wipe(out[1]);
  return split;
}

// --- Key pairs --------------------------------------------------------------

KeyPair KeyPairFrom(const Bytes32& privateKey) {
  return KeyPair{privateKey, crypto::X25519Base(privateKey)};
}

KeyPair GenerateKeyPair() {
  Bytes32 k{};
  crypto::RandomBytes(k);
  KeyPair kp = KeyPairFrom(k);
  crypto::Wipe(k);
  return kp;
}

// --- HandshakeState ---------------------------------------------------------

Result<HandshakeState> HandshakeState::New(const HandshakeConfig& config) {
  if (config.role == Role::Initiator && !config.remoteStatic)
    return Fail("noise: the initiator needs the responder's static key");
  SymmetricState ss(kProtocolName);
  ss.MixHash(config.prologue);
  HandshakeState hs(config.role, std::move(ss));
  hs.s_ = KeyPairFrom(config.staticPrivate);
  hs.e_ = config.ephemeralPrivate ? KeyPairFrom(*config.ephemeralPrivate) : GenerateKeyPair();
  // The pre-message "<- s": both sides hash the responder's static key.
  if (config.role == Role::Initiator) {
    hs.rs_ = config.remoteStatic;
    hs.ss_.MixHash(*hs.rs_);
  } else {
    hs.ss_.MixHash(hs.s_.publicKey);
  }
  return hs;
}

HandshakeState::~HandshakeState() {
  crypto::Wipe(s_.privateKey);
  crypto::Wipe(e_.privateKey);
}

bool HandshakeState::writesNext() const {
  return (role_ == Role::Initiator && messages_ == 0) ||
         (role_ == Role::Responder && messages_ == 1);
}

Result<Bytes> HandshakeState::WriteMessage(ByteSpan payload) {
  if (Complete() || !writesNext()) return Fail(std::string(kErrOrder));
  const std::size_t overhead = messages_ == 0 ? kMessage1Overhead : kMessage2Overhead;
  if (payload.size() > kMaxMessageBytes - overhead) return Fail(std::string(kErrTooLong));
  HandshakeState next = *this;
  auto msg = messages_ == 0 ? next.writeMessage1(payload) : next.writeMessage2(payload);
  if (!msg) return msg;
  ++next.messages_;
  *this = std::move(next);
  return msg;
}

Result<Bytes> HandshakeState::ReadMessage(ByteSpan message) {
  if (Complete() || writesNext() || messages_ > 1) return Fail(std::string(kErrOrder));
  if (message.size() > kMaxMessageBytes) return Fail(std::string(kErrTooLong));
  // Work on a copy: a forged or damaged message leaves this state as it was.
  HandshakeState next = *this;
  auto payload = messages_ == 0 ? next.readMessage1(message) : next.readMessage2(message);
  if (!payload) return payload;
  ++next.messages_;
  *this = std::move(next);
  return payload;
}

Result<> HandshakeState::mixDh(const Bytes32& privateKey, const Bytes32& publicKey) {
  auto shared = crypto::X25519(privateKey, publicKey);
  if (!shared) return Fail("noise: " + shared.error().text);
  ss_.MixKey(*shared);
  crypto::Wipe(*shared);
  return {};
}

// -> e, es, s, ss
Result<Bytes> HandshakeState::writeMessage1(ByteSpan payload) {
  Bytes out(e_.publicKey.begin(), e_.publicKey.end());
  out.reserve(kMessage1Overhead + payload.size());
  ss_.MixHash(e_.publicKey);
  if (auto r = mixDh(e_.privateKey, *rs_); !r) return std::unexpected(r.error());
  if (auto r = ss_.EncryptAndHash(s_.publicKey, out); !r) return std::unexpected(r.error());
  if (auto r = mixDh(s_.privateKey, *rs_); !r) return std::unexpected(r.error());
  if (auto r = ss_.EncryptAndHash(payload, out); !r) return std::unexpected(r.error());
  return out;
}

Result<Bytes> HandshakeState::readMessage1(ByteSpan message) {
  if (message.size() < kMessage1Overhead) return Fail(std::string(kErrShort));
  re_ = readKey(message.first(kDhBytes));
  ss_.MixHash(*re_);
  if (auto r = mixDh(s_.privateKey, *re_); !r) return std::unexpected(r.error());
  Bytes remoteStatic;
  const ByteSpan encryptedStatic = message.subspan(kDhBytes, kDhBytes + crypto::kTagBytes);
  if (auto r = ss_.DecryptAndHash(encryptedStatic, remoteStatic); !r)
    return std::unexpected(r.error());
  rs_ = readKey(remoteStatic);
  if (auto r = mixDh(s_.privateKey, *rs_); !r) return std::unexpected(r.error());
  Bytes payload;
  if (auto r = ss_.DecryptAndHash(message.subspan(kDhBytes + encryptedStatic.size()), payload); !r)
    return std::unexpected(r.error());
  return payload;
}

// <- e, ee, se
Result<Bytes> HandshakeState::writeMessage2(ByteSpan payload) {
  Bytes out(e_.publicKey.begin(), e_.publicKey.end());
  out.reserve(kMessage2Overhead + payload.size());
  ss_.MixHash(e_.publicKey);
  if (auto r = mixDh(e_.privateKey, *re_); !r) return std::unexpected(r.error());
  if (auto r = mixDh(e_.privateKey, *rs_); !r) return std::unexpected(r.error());
  if (auto r = ss_.EncryptAndHash(payload, out); !r) return std::unexpected(r.error());
  split_ = ss_.Split();
  return out;
}

Result<Bytes> HandshakeState::readMessage2(ByteSpan message) {
  if (message.size() < kMessage2Overhead) return Fail(std::string(kErrShort));
  re_ = readKey(message.first(kDhBytes));
  ss_.MixHash(*re_);
  if (auto r = mixDh(e_.privateKey, *re_); !r) return std::unexpected(r.error());
  if (auto r = mixDh(s_.privateKey, *re_); !r) return std::unexpected(r.error());
  Bytes payload;
  if (auto r = ss_.DecryptAndHash(message.subspan(kDhBytes), payload); !r)
    return std::unexpected(r.error());
  split_ = ss_.Split();
  return payload;
}

}  // namespace kestrune::core::noise
