// primitives.h: the one seam between the core and the crypto library: X25519,
// BLAKE2s with its HMAC and HKDF, ChaCha20-Poly1305 (12-byte nonce) and secure
// random bytes. Nothing else in the core touches the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "core/result.h"

namespace kestrune::core::crypto {

using Bytes32 = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::size_t kKeyBytes = 32;    // X25519 keys, ChaCha20 keys
inline constexpr std::size_t kHashBytes = 32;   // BLAKE2s-256 output
inline constexpr std::size_t kBlockBytes = 64;  // BLAKE2s block, the HMAC pad length
inline constexpr std::size_t kTagBytes = 16;    // Poly1305 tag
inline constexpr std::size_t kNonceBytes = 12;  // 4 zero bytes + little-endian 64-bit counter

// Initialises the library once per process (version check, no secure memory
// pool, initialisation finished). Safe from any thread and any number of
// times; every other function here calls it itself. Programs call it at
// start to report a library that is too old as an error instead of aborting.
[[nodiscard]] Result<> Init();

// Fills out from the library's strong random generator.
void RandomBytes(std::span<std::uint8_t> out);

// X25519 of scalar and a peer's public point (the scalar is clamped). Fails
// when the result is all zeros, that is for a low-order point.
[[nodiscard]] Result<Bytes32> X25519(const Bytes32& scalar, const Bytes32& point);

// X25519 of scalar with the base point 9: the public key of a private key.
std::array<std::uint8_t, 32> X25519Base(const std::array<std::uint8_t, 32>& scalar);

// BLAKE2s-256 of the concatenation of parts.
Bytes32 Blake2s(std::initializer_list<ByteSpan> parts);

// HMAC (RFC 2104) over BLAKE2s-256 of the concatenation of parts.
Bytes32 HmacBlake2s(ByteSpan key, std::initializer_list<ByteSpan> parts);

// Noise's HKDF: fills 2 or 3 outputs from the chaining key and the input key
// material (zero, one or 32 bytes and more).
void Hkdf(ByteSpan chainingKey, ByteSpan inputKeyMaterial, std::span<Bytes32> outputs);

// The 12-byte nonce of a counter: 4 zero bytes, then the counter little-endian.
Nonce NonceFor(std::uint64_t counter);

// Overwrites secret bytes so the compiler cannot drop the stores.
void Wipe(std::span<std::uint8_t> secret);

// "chacha20poly1305: message authentication failed"
inline constexpr std::string_view kAuthError = "chacha20poly1305: message authentication failed";

// ChaCha20-Poly1305 (RFC 8439) under one fixed key, used for many packets from
// several threads at once. The library's cipher handles are single-threaded,
// so each thread that uses this key gets its own handle, keyed once and kept
// until the Aead is destroyed; a per-thread cache finds it without a lock.
// Seal and Open never allocate or re-key once a thread has its handle.
class Aead {
 public:
  // Opens and keys a handle for the calling thread; fails if the library
  // rejects the key.
  [[nodiscard]] static Result<Aead> New(const Bytes32& key);

  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  // Encrypts data in place and writes the 16-byte tag to tag.
  void Seal(const Nonce& nonce, ByteSpan ad, std::span<std::uint8_t> data, std::uint8_t* tag) const;
  // Decrypts data in place and checks the tag; false when it does not match
  // (data then holds garbage and must be dropped).
  [[nodiscard]] bool Open(const Nonce& nonce, ByteSpan ad, std::span<std::uint8_t> data,
                          const std::uint8_t* tag) const;

  struct State;  // the key, a unique generation and the handles of every thread

 private:
  explicit Aead(std::unique_ptr<State> s);
  void* handle() const;  // the calling thread's keyed handle

  std::unique_ptr<State> s_;  // null only after a move
};

// One-shot ChaCha20-Poly1305 for the few messages of a handshake: opens,
// keys and closes a handle per call. Same in-place contract as Aead.
void SealOnce(const Bytes32& key, const Nonce& nonce, ByteSpan ad, std::span<std::uint8_t> data,
              std::uint8_t* tag);
[[nodiscard]] bool OpenOnce(const Bytes32& key, const Nonce& nonce, ByteSpan ad,
                            std::span<std::uint8_t> data, const std::uint8_t* tag);

}  // namespace kestrune::core::crypto
