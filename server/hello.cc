// hello.cc: hello digests, token buckets, the per-source table and the reply
// cache.
#include "server/hello.h"

#include <algorithm>
#include <cstring>

#include "core/primitives.h"

namespace kestrune::server {

Digest HelloDigest(core::ByteView message) { return core::crypto::Blake2s({message}); }

bool TokenBucket::Take(TimePoint now) {
  if (IsSet(last_) && now > last_) {
    tokens_ = std::min(burst_, tokens_ + Seconds(now - last_) * rate_);
  }
  if (!IsSet(last_) || now > last_) last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

SourceLimiter::SourceLimiter()
    : slots_(hello_limits::kSourceSlots,
             TokenBucket(hello_limits::kSourceBurst, hello_limits::kSourcePerSecond)) {
  std::array<std::uint8_t, 8> k{};
  core::crypto::RandomBytes(k);
  std::memcpy(&key_, k.data(), k.size());
}

bool SourceLimiter::Take(std::uint32_t address, TimePoint now) {
  // splitmix64's finaliser over the keyed address.
  std::uint64_t z = address ^ key_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return slots_[z % slots_.size()].Take(now);
}

std::size_t HelloCache::digestHash::operator()(const Digest& d) const {
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);  // a cryptographic digest: any bytes spread well
  return h;
}

void HelloCache::Expire(TimePoint now) {
  while (!fifo_.empty() && now - fifo_.front().at >= hello_limits::kCacheLifetime) {
    index_.erase(fifo_.front().digest);
    fifo_.pop_front();
  }
}

const core::Bytes* HelloCache::Find(const Digest& d, TimePoint now, bool* welcomed) {
  Expire(now);
  const auto it = index_.find(d);
  if (it == index_.end()) return nullptr;
  if (welcomed != nullptr) *welcomed = it->second->welcomed;
  return &it->second->reply;
}

void HelloCache::Insert(const Digest& d, core::Bytes reply, TimePoint now, bool welcomed) {
  if (const auto it = index_.find(d); it != index_.end()) {
    it->second->reply = std::move(reply);
    it->second->welcomed = welcomed;
    return;
  }
  if (fifo_.size() >= capacity_) {
    index_.erase(fifo_.front().digest);
    fifo_.pop_front();
  }
  fifo_.push_back(entry{d, now, std::move(reply), welcomed});
  index_[d] = &fifo_.back();
}

}  // namespace kestrune::server
