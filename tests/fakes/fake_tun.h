// fake_tun.h: the tunnel adapter for engine tests: packets the test injects
// come out of Read, packets the engine writes are kept for the test. Both
// queues are bounded and drop when full. Writes can be stalled or failed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "net/addr.h"
#include "net/io.h"

namespace kestrune::fakes {

namespace fake_tun_limits {
inline constexpr std::size_t kInjectedPackets = 4096;
inline constexpr std::size_t kWrittenPackets = 65536;
}  // namespace fake_tun_limits

class FakeTun final : public net::TunDevice {
 public:
  // onClose runs once, on the first Close (the platform records it).
  explicit FakeTun(int batch = 1, std::function<void()> onClose = {});

  // Test side.
  bool Inject(std::vector<std::uint8_t> packet);  // false when the queue is full or closed
  void InjectError(Error e);                      // the next Read fails with e
  void InjectError(std::string text) { InjectError(Error{std::move(text)}); }
  std::vector<std::vector<std::uint8_t>> TakeWritten();  // packets written, headroom removed
  std::vector<std::size_t> Batches();                    // packets per Write call, in order
  void StallWrites(bool stalled);                        // Write waits while stalled
  void FailWrites(std::string text);                     // every Write fails with text ("" stops)
  bool Closed();
  // True when nothing waits to be read and the packets Read handed out last
  // have been dealt with (the reader came back for more), or once closed.
  bool Idle();

  // TunDevice.
  int BatchSize() const override { return batch_; }
  Result<int> Read(std::span<std::vector<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                   std::size_t offset) override;
  Result<> Write(std::span<const std::vector<std::uint8_t>> bufs, std::size_t offset) override;
  void Close() override;
  std::string Name() const override { return "fake-tun"; }

 private:
  const int batch_;
  std::function<void()> onClose_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::vector<std::uint8_t>> in_;        // guarded by mu_
  std::deque<Error> readErrors_;                    // guarded by mu_
  std::vector<std::vector<std::uint8_t>> written_;  // guarded by mu_
  std::vector<std::size_t> batches_;                // guarded by mu_
  std::string writeError_;                          // guarded by mu_
  bool stalled_ = false;                            // guarded by mu_
  bool closed_ = false;                             // guarded by mu_
  bool handedOut_ = false;  // guarded by mu_; Read returned packets and was not called since
};

}  // namespace kestrune::fakes
