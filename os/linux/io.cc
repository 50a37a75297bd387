// io.cc: UDP socket and TUN device. A CloseGate counts the calls inside
// a descriptor: Close marks it closed, wakes blocked calls (shutdown() for the
// socket, an eventfd for the TUN file), waits for them to leave, then closes.
#include "os/linux/io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace kestrune::os::linux_io {

using net::Datagram;
using net::IPv4;

namespace {

std::string errnoText(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

std::unexpected<Error> closedError() { return std::unexpected(net::ClosedError()); }

class CloseGate {
 public:
  // False once closed; otherwise the caller is inside until leave().
  bool enter() {
    active_.fetch_add(1);
    if (closed_.load()) {
      leave();
      return false;
    }
    return true;
  }
  void leave() {
    if (active_.fetch_sub(1) == 1 && closed_.load()) active_.notify_all();
  }
  bool closed() const { return closed_.load(); }
  // For the first caller only: marks closed, runs wake, waits until no call is inside; then true.
  template <class Wake>
  bool close(Wake wake) {
    if (closed_.exchange(true)) return false;
    wake();
    for (int n = active_.load(); n != 0; n = active_.load()) active_.wait(n);
    return true;
  }

 private:
  std::atomic<bool> closed_{false};
  std::atomic<int> active_{0};
};

class Inside {
 public:
  explicit Inside(CloseGate& g) : g_(g), in_(g.enter()) {}
  ~Inside() {
    if (in_) g_.leave();
  }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
  explicit operator bool() const { return in_; }

 private:
  CloseGate& g_;
  bool in_;
};

sockaddr_in toSockaddr(const Endpoint& e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(e.port);
  sa.sin_addr.s_addr = htonl(e.addr.Uint());
  return sa;
}

Result<> setBuffer(int fd, int forceOpt, int opt, int bytes, std::string_view what) {
  // The forced option passes the system's limit (rmem_max, wmem_max) but needs CAP_NET_ADMIN.
  if (setsockopt(fd, SOL_SOCKET, forceOpt, &bytes, sizeof(bytes)) == 0) return {};
  if (setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof(bytes)) == 0) return {};
  return Fail(errnoText(what, errno));
}

class LinuxUdp final : public UdpSocket {
 public:
  static constexpr std::size_t kMaxBatch = 64;  // datagrams per recvmmsg

  LinuxUdp(int fd, Endpoint local) : fd_(fd), local_(local) {}
  ~LinuxUdp() override { Close(); }

  Result<> SendTo(std::span<const std::uint8_t> datagram, const Endpoint& to) override {
    Inside in(gate_);
    if (!in) return closedError();
    const sockaddr_in sa = toSockaddr(to);
    for (;;) {
      if (sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) >= 0)
        return {};
      if (errno == EINTR) continue;
      if (gate_.closed()) return closedError();
      return Fail(errnoText("sendto " + to.String(), errno));
    }
  }

  Result<std::size_t> RecvFrom(std::span<std::uint8_t> buf, Endpoint& from) override {
    Inside in(gate_);
    if (!in) return closedError();
    for (;;) {
      sockaddr_in sa{};
      socklen_t len = sizeof(sa);
      const ssize_t n =
          recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
      // After shutdown() a blocked receive returns 0 bytes: the closed flag tells it from an empty
      // datagram.
      if (gate_.closed()) return closedError();
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(errnoText("recvfrom", errno));
      }
      from = Endpoint{IPv4::FromUint(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port)};
      return static_cast<std::size_t>(n);
    }
  }

  Result<std::size_t> RecvBatch(std::span<Datagram> msgs) override {
    Inside in(gate_);
    if (!in) return closedError();
    const std::size_t want = std::min(msgs.size(), kMaxBatch);
    // Only the entries in use are set up: most calls take one datagram.
    std::array<mmsghdr, kMaxBatch> hdrs;
    std::array<iovec, kMaxBatch> iovs;
    std::array<sockaddr_in, kMaxBatch> addrs;
    for (std::size_t i = 0; i < want; ++i) {
      iovs[i] = {msgs[i].buf.data(), msgs[i].buf.size()};
      hdrs[i] = {};
      hdrs[i].msg_hdr.msg_name = &addrs[i];
      hdrs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      hdrs[i].msg_hdr.msg_iov = &iovs[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
      const int n =
          recvmmsg(fd_, hdrs.data(), static_cast<unsigned>(want), MSG_WAITFORONE, nullptr);
      if (gate_.closed()) return closedError();  // as in RecvFrom: shutdown() woke it
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(errnoText("recvmmsg", errno));
      }
      const auto got = static_cast<std::size_t>(n);
      if (got == 0) continue;
      for (std::size_t i = 0; i < got; ++i) {
        msgs[i].len = std::min<std::size_t>(hdrs[i].msg_len, msgs[i].buf.size());
        msgs[i].from =
            Endpoint{IPv4::FromUint(ntohl(addrs[i].sin_addr.s_addr)), ntohs(addrs[i].sin_port)};
      }
      return got;
    }
  }

  Result<> SetReadBuffer(int bytes) override {
    Inside in(gate_);
    if (!in) return closedError();
    return setBuffer(fd_, SO_RCVBUFFORCE, SO_RCVBUF, bytes, "setting the receive buffer");
  }

  Result<> SetWriteBuffer(int bytes) override {
    Inside in(gate_);
    if (!in) return closedError();
    return setBuffer(fd_, SO_SNDBUFFORCE, SO_SNDBUF, bytes, "setting the send buffer");
  }

  Endpoint LocalAddr() const override { return local_; }

  void Close() override {
    if (gate_.close([this] { shutdown(fd_, SHUT_RDWR); })) ::close(fd_);
  }

 private:
  CloseGate gate_;
  const int fd_;
  const Endpoint local_;
};

class LinuxTun final : public TunDevice {
 public:
  LinuxTun(int fd, int wake, std::string name) : fd_(fd), wake_(wake), name_(std::move(name)) {}
  ~LinuxTun() override { Close(); }

  int BatchSize() const override { return 1; }

  Result<int> Read(std::span<std::vector<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                   std::size_t offset) override {
    Inside in(gate_);
    if (!in) return closedError();
    if (bufs.empty() || sizes.empty() || bufs[0].size() <= offset)
      return Fail("read " + name_ + ": no room in the buffer");
    std::vector<std::uint8_t>& b = bufs[0];
    for (;;) {
      const ssize_t n = read(fd_, b.data() + offset, b.size() - offset);
      if (n > 0) {
        sizes[0] = static_cast<std::size_t>(n);
        return 1;
      }
      if (n == 0 || errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!waitReadable()) return closedError();
        continue;
      }
      if (gate_.closed()) return closedError();
      if (errno == ENOBUFS || errno == ENOMEM) return std::unexpected(net::RetryError());
      return Fail(errnoText("read " + name_, errno));
    }
  }

  Result<> Write(std::span<const std::vector<std::uint8_t>> bufs, std::size_t offset) override {
    Inside in(gate_);
    if (!in) return closedError();
    Result<> first;
    for (const auto& b : bufs) {
      if (b.size() <= offset) continue;
      ssize_t n;
      do {
        n = write(fd_, b.data() + offset, b.size() - offset);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && first) first = Fail(errnoText("write " + name_, errno));
    }
    return first;
  }

  void Close() override {
    const bool first = gate_.close([this] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof(one));
    });
    if (!first) return;
    ::close(fd_);  // the last reference to a non-persistent TUN: the interface goes with it
    ::close(wake_);
  }

  std::string Name() const override { return name_; }

 private:
  // Waits for a packet or for Close; false on Close.
  bool waitReadable() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int r = poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (p[1].revents != 0 || gate_.closed()) return false;
      return true;  // readable, or an error that the next read reports
    }
  }

  CloseGate gate_;
  const int fd_;
  const int wake_;  // eventfd: readable once Close began, never drained
  const std::string name_;
};

}  // namespace

std::unique_ptr<UdpSocket> NewUdpSocket(int fd, Endpoint local) {
  return std::make_unique<LinuxUdp>(fd, local);
}

Result<std::unique_ptr<TunDevice>> NewTunDevice(int fd, std::string name) {
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return Fail(errnoText("eventfd", err));
  }
  return std::make_unique<LinuxTun>(fd, wake, std::move(name));
}

}  // namespace kestrune::os::linux_io
