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
#include <cerrno>
#include <cstring>

#include "os/close_gate.h"

namespace kestrune::os::linux_io {

using net::Datagram;
using net::IPv4;

namespace {

std::string errnoText(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

std::unexpected<Error> closedError() { return std::unexpected(net::ClosedError()); }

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
  static constexpr std::size_t kMaxBatch = 64;  // datagrams per recvmmsg or sendmmsg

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
      if (gate_.Closed()) return closedError();
      return Fail(errnoText("sendto " + to.String(), errno));
    }
  }

  // One sendmmsg for up to kMaxBatch datagrams at a time. A datagram the
  // system refuses is skipped (the first error is kept), like a failed sendto.
  Result<> SendBatchTo(std::span<const std::span<const std::uint8_t>> datagrams,
                       const Endpoint& to) override {
    Inside in(gate_);
    if (!in) return closedError();
    sockaddr_in sa = toSockaddr(to);
    std::array<iovec, kMaxBatch> iov;
    std::array<mmsghdr, kMaxBatch> hdrs;
    Result<> first;
    while (!datagrams.empty()) {
      const std::size_t n = std::min(datagrams.size(), kMaxBatch);
      for (std::size_t i = 0; i < n; ++i) {
        iov[i] = {const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
        hdrs[i] = {};
        hdrs[i].msg_hdr.msg_name = &sa;
        hdrs[i].msg_hdr.msg_namelen = sizeof(sa);
        hdrs[i].msg_hdr.msg_iov = &iov[i];
        hdrs[i].msg_hdr.msg_iovlen = 1;
      }
      // Fewer than n sent: the next call starts at the first one not sent,
      // and fails on it if it fails again.
      const int sent = sendmmsg(fd_, hdrs.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
      if (sent >= 0) {
        datagrams = datagrams.subspan(static_cast<std::size_t>(sent));
        continue;
      }
      if (errno == EINTR) continue;
      if (gate_.Closed()) return closedError();
      if (first) first = Fail(errnoText("sendmmsg " + to.String(), errno));
      datagrams = datagrams.subspan(1);
    }
    return first;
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
      if (gate_.Closed()) return closedError();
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
      if (gate_.Closed()) return closedError();  // as in RecvFrom: shutdown() woke it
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
    if (gate_.Close([this] { shutdown(fd_, SHUT_RDWR); })) ::close(fd_);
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
      if (gate_.Closed()) return closedError();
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
    const bool first = gate_.Close([this] {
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
      if (p[1].revents != 0 || gate_.Closed()) return false;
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
  // Don't Fragment on every datagram, whatever the system learnt of the
  // path's MTU from ICMP: the network never fragments them (fragments are
  // dropped by many NATs and carriers), and the session's own probes find
  // what each path carries. A datagram over the interface's MTU fails to send.
  const int probe = IP_PMTUDISC_PROBE;
  (void)setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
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
