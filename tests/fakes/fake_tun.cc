// fake_tun.cc: the test adapter. Read and Write block like a real adapter's
// and fail with the closed error once Close came.
#include "tests/fakes/fake_tun.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestrune::fakes {

FakeTun::FakeTun(int batch, std::function<void()> onClose)
    : batch_(batch), onClose_(std::move(onClose)) {}

bool FakeTun::Inject(std::vector<std::uint8_t> packet) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || in_.size() >= fake_tun_limits::kInjectedPackets) return false;
    in_.push_back(std::move(packet));
  }
  changed_.notify_all();
  return true;
}

void FakeTun::InjectError(Error e) {
  {
    std::lock_guard lock(mu_);
    readErrors_.push_back(std::move(e));
  }
  changed_.notify_all();
}

std::vector<std::vector<std::uint8_t>> FakeTun::TakeWritten() {
  std::lock_guard lock(mu_);
  return std::exchange(written_, {});
}

std::vector<std::size_t> FakeTun::Batches() {
  std::lock_guard lock(mu_);
  return batches_;
}

void FakeTun::StallWrites(bool stalled) {
  {
    std::lock_guard lock(mu_);
    stalled_ = stalled;
  }
  changed_.notify_all();
}

void FakeTun::FailWrites(std::string text) {
  std::lock_guard lock(mu_);
  writeError_ = std::move(text);
}

bool FakeTun::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

bool FakeTun::Idle() {
  std::lock_guard lock(mu_);
  return closed_ || (in_.empty() && readErrors_.empty() && !handedOut_);
}

Result<int> FakeTun::Read(std::span<std::vector<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                          std::size_t offset) {
  std::unique_lock lock(mu_);
  handedOut_ = false;
  changed_.wait(lock, [this] { return closed_ || !in_.empty() || !readErrors_.empty(); });
  if (closed_) return std::unexpected(net::ClosedError());
  if (!readErrors_.empty()) {
    Error e = std::move(readErrors_.front());
    readErrors_.pop_front();
    return std::unexpected(std::move(e));
  }
  const std::size_t n = std::min({in_.size(), bufs.size(), sizes.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<std::uint8_t>& p = in_.front();
    const std::size_t len = std::min(p.size(), bufs[i].size() - offset);
    std::memcpy(bufs[i].data() + offset, p.data(), len);
    sizes[i] = len;
    in_.pop_front();
  }
  handedOut_ = n > 0;
  return static_cast<int>(n);
}

Result<> FakeTun::Write(std::span<const std::vector<std::uint8_t>> bufs, std::size_t offset) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return closed_ || !stalled_; });
  if (closed_) return std::unexpected(net::ClosedError());
  if (!writeError_.empty()) return Fail(writeError_);
  batches_.push_back(bufs.size());
  for (const auto& b : bufs) {
    if (written_.size() >= fake_tun_limits::kWrittenPackets) break;
    written_.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(offset), b.end());
  }
  return {};
}

void FakeTun::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  changed_.notify_all();
  if (onClose_) onClose_();
}

}  // namespace kestrune::fakes
