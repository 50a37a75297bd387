// io.h: datagrams and the two packet devices the engine and the server work
// through: the UDP socket of one path and the tunnel adapter. Their errors
// carry a kind (core/result.h), so a read loop ends on a closed device and
// reads again after a recoverable failure, whatever a system calls them.
// Portable: no system headers here.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "net/addr.h"

namespace kestrune::net {

// The texts of the two errors that callers tell apart by their kind.
namespace io_errors {
inline constexpr std::string_view kClosed = "use of closed network connection";
inline constexpr std::string_view kRetry = "adapter busy, read again";
}  // namespace io_errors

// A socket or adapter used after Close, or a call that Close ended.
inline Error ClosedError() { return Error{std::string(io_errors::kClosed), ErrorKind::Closed}; }
// An adapter read that failed for now (the system was short of buffers).
inline Error RetryError() { return Error{std::string(io_errors::kRetry), ErrorKind::WouldBlock}; }

inline bool IsClosed(const Error& e) { return e.kind == ErrorKind::Closed; }
inline bool IsRecoverable(const Error& e) { return e.kind == ErrorKind::WouldBlock; }

// One datagram of a batch receive: buf is the room for it (set by the
// caller); len and from are what arrived.
struct Datagram {
  std::span<std::uint8_t> buf;
  std::size_t len = 0;
  Endpoint from;

  std::span<std::uint8_t> data() const { return buf.first(std::min(len, buf.size())); }
};

// Room for a batch receive of up to N datagrams of size bytes each, reused
// from one receive to the next. Not copyable: msgs point into room.
template <std::size_t N>
struct DatagramBatch {
  explicit DatagramBatch(std::size_t size) : room(N * size) {
    for (std::size_t i = 0; i < N; ++i) msgs[i].buf = std::span(room).subspan(i * size, size);
  }
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  std::vector<std::uint8_t> room;
  std::array<Datagram, N> msgs;
};

// An IPv4 UDP socket. Send and receive may run on different threads; Close
// may come from a third while a receive is blocked.
class UdpSocket {
 public:
  virtual ~UdpSocket() = default;

  // Sends one datagram. After Close: the closed error.
  [[nodiscard]] virtual Result<> SendTo(std::span<const std::uint8_t> datagram,
                                        const Endpoint& to) = 0;
  // Sends the datagrams in order, all to the same address; every one is
  // tried, and the first error is returned. Fewer system calls under load;
  // the default sends them one by one.
  [[nodiscard]] virtual Result<> SendBatchTo(
      std::span<const std::span<const std::uint8_t>> datagrams, const Endpoint& to) {
    Result<> first;
    for (std::span<const std::uint8_t> d : datagrams) {
      if (auto r = SendTo(d, to); !r && first) first = std::move(r);
    }
    return first;
  }
  // Blocks until one datagram arrives; copies it to the front of buf (cutting
  // what does not fit), sets from and returns its length. After Close, and for a
  // receive blocked when Close comes: the closed error.
  [[nodiscard]] virtual Result<std::size_t> RecvFrom(std::span<std::uint8_t> buf,
                                                     Endpoint& from) = 0;
  // Blocks until one datagram arrives like RecvFrom, then also takes those
  // already waiting, up to msgs.size() in all, and returns how many it filled
  // (at least one). Fewer system calls under load; the default takes one.
  [[nodiscard]] virtual Result<std::size_t> RecvBatch(std::span<Datagram> msgs) {
    if (msgs.empty()) return 0;
    auto n = RecvFrom(msgs[0].buf, msgs[0].from);
    if (!n) return std::unexpected(n.error());
    msgs[0].len = *n;
    return 1;
  }
  [[nodiscard]] virtual Result<> SetReadBuffer(int bytes) = 0;
  [[nodiscard]] virtual Result<> SetWriteBuffer(int bytes) = 0;
  virtual Endpoint LocalAddr() const = 0;
  // Closes once; later calls do nothing.
  virtual void Close() = 0;
};

// The packet interface of the tunnel adapter. Every buffer carries room
// before the packet (the platform's kTunHeadroom, os/platform.h), which the
// caller passes as offset.
class TunDevice {
 public:
  virtual ~TunDevice() = default;

  // How many packets one Read may return.
  virtual int BatchSize() const = 0;
  // Blocks until packets arrive; copies one IP packet into each of the first n
  // buffers at offset, stores its length in sizes, returns n (at least 1). The
  // recoverable error (IsRecoverable) asks for another Read; any other error
  // means the device is gone (the closed error after Close).
  [[nodiscard]] virtual Result<int> Read(std::span<std::vector<std::uint8_t>> bufs,
                                         std::span<std::size_t> sizes, std::size_t offset) = 0;
  // Sends each buffer's bytes from offset to its end as one IP packet. A packet
  // the system rejects does not stop the others; the first error is returned.
  [[nodiscard]] virtual Result<> Write(std::span<const std::vector<std::uint8_t>> bufs,
                                       std::size_t offset) = 0;
  // Removes the adapter with its addresses and routes; blocked reads and writes fail. Later calls
  // do nothing.
  virtual void Close() = 0;
  virtual std::string Name() const = 0;
};

}  // namespace kestrune::net
