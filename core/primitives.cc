// primitives.cc: the crypto primitives over libgcrypt. Cipher handles are
// single-threaded, so an Aead owns one keyed handle per thread and each thread
// finds its own through a small lock-free cache.
#include "core/primitives.h"

#include <gcrypt.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kestrune::core::crypto {

namespace {

// Handles a thread remembers; a thread uses two per session (send and receive).
inline constexpr std::size_t kThreadCacheSlots = 8;

Result<> initLibrary() {
  if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
    return Fail(std::string("kestrune: libgcrypt ") + GCRYPT_VERSION +
                " or newer is needed, found " + gcry_check_version(nullptr));
  }
  // Another part of the process may have finished initialisation already.
  if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  }
  return {};
}

[[noreturn]] void fatal(const char* what, gcry_error_t err) {
  std::fprintf(stderr, "kestrune: %s: %s\n", what, gcry_strerror(err));
  std::abort();
}

// The library was initialised successfully, or the process ends here.
void ensureInit() {
  if (auto r = Init(); !r) {
    std::fprintf(stderr, "%s\n", r.error().text.c_str());
    std::abort();
  }
}

// Calls that only fail on misuse or memory exhaustion.
void must(gcry_error_t err, const char* what) {
  if (err != 0) [[unlikely]]
    fatal(what, err);
}

gcry_error_t openKeyed(const Bytes32& key, gcry_cipher_hd_t* out) {
  gcry_cipher_hd_t hd = nullptr;
  gcry_error_t err = gcry_cipher_open(&hd, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0);
  if (err != 0) return err;
  err = gcry_cipher_setkey(hd, key.data(), key.size());
  if (err != 0) {
    gcry_cipher_close(hd);
    return err;
  }
  *out = hd;
  return 0;
}

void sealWith(gcry_cipher_hd_t hd, const Nonce& nonce, ByteSpan ad, std::span<std::uint8_t> data,
              std::uint8_t* tag) {
  must(gcry_cipher_setiv(hd, nonce.data(), nonce.size()), "setting the nonce");
  if (!ad.empty()) must(gcry_cipher_authenticate(hd, ad.data(), ad.size()), "authenticating");
  if (!data.empty())
    must(gcry_cipher_encrypt(hd, data.data(), data.size(), nullptr, 0), "encrypting");
  must(gcry_cipher_gettag(hd, tag, kTagBytes), "computing the tag");
}

bool openWith(gcry_cipher_hd_t hd, const Nonce& nonce, ByteSpan ad, std::span<std::uint8_t> data,
              const std::uint8_t* tag) {
  if (gcry_cipher_setiv(hd, nonce.data(), nonce.size()) != 0) return false;
  if (!ad.empty() && gcry_cipher_authenticate(hd, ad.data(), ad.size()) != 0) return false;
  if (!data.empty() && gcry_cipher_decrypt(hd, data.data(), data.size(), nullptr, 0) != 0)
    return false;
  return gcry_cipher_checktag(hd, tag, kTagBytes) == 0;
}

struct CachedHandle {
  std::uint64_t generation = 0;  // 0: empty slot
  gcry_cipher_hd_t hd = nullptr;
};

// Trivial type, so access needs no initialisation guard. Entries of destroyed
// Aeads stay behind until overwritten: their generation never comes back.
struct ThreadCache {
  CachedHandle slots[kThreadCacheSlots];
  std::size_t next;
};
thread_local ThreadCache tCache;

std::atomic<std::uint64_t> nextGeneration{1};

}  // namespace

Result<> Init() {
  static const Result<> once = initLibrary();  // thread-safe one-time initialisation
  return once;
}

void RandomBytes(std::span<std::uint8_t> out) {
  ensureInit();
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

Result<Bytes32> X25519(const Bytes32& scalar, const Bytes32& point) {
  ensureInit();
  Bytes32 out{};
  if (gcry_error_t err =
          gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), scalar.data(), point.data());
      err != 0) {
    return Fail(std::string("x25519: ") + gcry_strerror(err));
  }
  std::uint8_t any = 0;
  for (std::uint8_t b : out) any |= b;
  if (any == 0) return Fail("x25519: low-order point");
  return out;
}

std::array<std::uint8_t, 32> X25519Base(const std::array<std::uint8_t, 32>& scalar) {
  ensureInit();
  Bytes32 out{};
  Bytes32 base{9};
  must(gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), scalar.data(), base.data()), "x25519");
  return out;
}

namespace {

// BLAKE2s-256 of an optional prefix block followed by parts.
Bytes32 hashParts(ByteSpan prefix, std::initializer_list<ByteSpan> parts) {
  ensureInit();
  gcry_md_hd_t h = nullptr;
  must(gcry_md_open(&h, GCRY_MD_BLAKE2S_256, 0), "opening BLAKE2s");
  if (!prefix.empty()) gcry_md_write(h, prefix.data(), prefix.size());
  for (ByteSpan p : parts) {
    if (!p.empty()) gcry_md_write(h, p.data(), p.size());
  }
  Bytes32 out{};
  std::memcpy(out.data(), gcry_md_read(h, GCRY_MD_BLAKE2S_256), out.size());
  gcry_md_close(h);
  return out;
}

}  // namespace

Bytes32 Blake2s(std::initializer_list<ByteSpan> parts) { return hashParts({}, parts); }

Bytes32 HmacBlake2s(ByteSpan key, std::initializer_list<ByteSpan> parts) {
  std::array<std::uint8_t, kBlockBytes> pad{};
  if (key.size() > kBlockBytes) {
    const Bytes32 k = Blake2s({key});
    std::memcpy(pad.data(), k.data(), k.size());
  } else if (!key.empty()) {
    std::memcpy(pad.data(), key.data(), key.size());
  }
  for (auto& b : pad) b ^= 0x36;
  const Bytes32 inner = hashParts(pad, parts);
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  const Bytes32 out = hashParts(pad, {inner});
  Wipe(pad);
  return out;
}

void Hkdf(ByteSpan chainingKey, ByteSpan inputKeyMaterial, std::span<Bytes32> outputs) {
  Bytes32 temp = HmacBlake2s(chainingKey, {inputKeyMaterial});
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::uint8_t index[1] = {static_cast<std::uint8_t>(i + 1)};
    outputs[i] = i == 0 ? HmacBlake2s(temp, {index}) : HmacBlake2s(temp, {outputs[i - 1], index});
  }
  Wipe(temp);
}

Nonce NonceFor(std::uint64_t counter) {
  Nonce n{};
  for (std::size_t i = 4; i < n.size(); ++i, counter >>= 8)
    n[i] = static_cast<std::uint8_t>(counter);
  return n;
}

void Wipe(std::span<std::uint8_t> secret) {
  volatile std::uint8_t* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
}

// The key and every thread's handle for it. The handles belong to the State
// and are closed with it; thread caches only borrow them.
struct Aead::State {
  Bytes32 key{};
  std::uint64_t generation = nextGeneration.fetch_add(1, std::memory_order_relaxed);
  std::mutex mu;  // taken only when a thread meets this key for the first time
  std::vector<std::pair<std::thread::id, gcry_cipher_hd_t>> handles;  // guarded by mu

  ~State() {
    for (auto& [id, hd] : handles) gcry_cipher_close(hd);
    Wipe(key);
  }

  // The calling thread's handle: reused after a thread with the same id ended.
  gcry_cipher_hd_t handleForThisThread() {
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard lock(mu);
    for (auto& [id, hd] : handles) {
      if (id == me) return hd;
    }
    gcry_cipher_hd_t hd = nullptr;
    must(openKeyed(key, &hd), "opening ChaCha20-Poly1305");
    handles.emplace_back(me, hd);
    return hd;
  }
};

Result<Aead> Aead::New(const Bytes32& key) {
  if (auto r = Init(); !r) return std::unexpected(r.error());
  auto s = std::make_unique<State>();
  s->key = key;
  gcry_cipher_hd_t hd = nullptr;
  if (gcry_error_t err = openKeyed(key, &hd); err != 0)
    return Fail(std::string("chacha20poly1305: ") + gcry_strerror(err));
  s->handles.emplace_back(std::this_thread::get_id(), hd);
  return Aead(std::move(s));
}

Aead::Aead(std::unique_ptr<State> s) : s_(std::move(s)) {}
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

void* Aead::handle() const {
  const std::uint64_t gen = s_->generation;
  for (const CachedHandle& c : tCache.slots) {
    if (c.generation == gen) [[likely]]
      return c.hd;
  }
  gcry_cipher_hd_t hd = s_->handleForThisThread();
  tCache.slots[tCache.next++ % kThreadCacheSlots] = CachedHandle{gen, hd};
  return hd;
}

void Aead::Seal(const Nonce& nonce, ByteSpan ad, std::span<std::uint8_t> data,
                std::uint8_t* tag) const {
  sealWith(static_cast<gcry_cipher_hd_t>(handle()), nonce, ad, data, tag);
}

bool Aead::Open(const Nonce& nonce, ByteSpan ad, std::span<std::uint8_t> data,
                const std::uint8_t* tag) const {
  return openWith(static_cast<gcry_cipher_hd_t>(handle()), nonce, ad, data, tag);
}

void SealOnce(const Bytes32& key, const Nonce& nonce, ByteSpan ad, std::span<std::uint8_t> data,
              std::uint8_t* tag) {
  ensureInit();
  gcry_cipher_hd_t hd = nullptr;
  must(openKeyed(key, &hd), "opening ChaCha20-Poly1305");
  sealWith(hd, nonce, ad, data, tag);
  gcry_cipher_close(hd);
}

bool OpenOnce(const Bytes32& key, const Nonce& nonce, ByteSpan ad, std::span<std::uint8_t> data,
              const std::uint8_t* tag) {
  ensureInit();
  gcry_cipher_hd_t hd = nullptr;
  must(openKeyed(key, &hd), "opening ChaCha20-Poly1305");
  const bool ok = openWith(hd, nonce, ad, data, tag);
  gcry_cipher_close(hd);
  return ok;
}

}  // namespace kestrune::core::crypto
