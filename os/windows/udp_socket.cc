// udp_socket.cc: a path's UDP socket on Winsock. Receives wait on the
// socket's read event and on a wake event that Close sets; a CloseGate keeps
// Close from releasing the socket while a call is inside it. Windows reports
// an ICMP "port unreachable" for an earlier send as a failed receive unless
// told not to, which would end a path's reader for nothing.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
// clang-format on

#include "os/windows/udp_socket.h"

#include <string>

#include "os/close_gate.h"
#include "os/windows/text.h"

namespace kestrune::os::windows {

namespace {

using windows_text::systemError;

std::unexpected<Error> closedError() { return std::unexpected(net::ClosedError()); }

std::unexpected<Error> wsaFail(std::string what) {
  return Fail(what + ": " + systemError(static_cast<DWORD>(WSAGetLastError())));
}

sockaddr_in toSockaddr(const net::Endpoint& e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(e.port);
  sa.sin_addr.s_addr = htonl(e.addr.Uint());
  return sa;
}

net::Endpoint fromSockaddr(const sockaddr_in& sa) {
  return {net::IPv4::FromUint(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port)};
}

class WinUdp final : public net::UdpSocket {
 public:
  WinUdp(SOCKET s, net::Endpoint local, WSAEVENT readable, HANDLE wake)
      : s_(s), local_(local), readable_(readable), wake_(wake) {}
  ~WinUdp() override { Close(); }

  Result<> SendTo(std::span<const std::uint8_t> datagram, const net::Endpoint& to) override {
    Inside in(gate_);
    if (!in) return closedError();
    const sockaddr_in sa = toSockaddr(to);
    if (::sendto(s_, reinterpret_cast<const char*>(datagram.data()),
                 static_cast<int>(datagram.size()), 0, reinterpret_cast<const sockaddr*>(&sa),
                 sizeof sa) != SOCKET_ERROR)
      return {};
    if (WSAGetLastError() == WSAEWOULDBLOCK)  // the send buffer is full: dropped, as by a queue
      return Fail(ErrorKind::WouldBlock, "sendto " + to.String() + ": no room to send");
    return wsaFail("sendto " + to.String());
  }

  Result<std::size_t> RecvFrom(std::span<std::uint8_t> buf, net::Endpoint& from) override {
    Inside in(gate_);
    if (!in) return closedError();
    for (;;) {
      sockaddr_in sa{};
      int len = sizeof sa;
      const int n =
          ::recvfrom(s_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                     reinterpret_cast<sockaddr*>(&sa), &len);
      if (n != SOCKET_ERROR) {
        from = fromSockaddr(sa);
        return static_cast<std::size_t>(n);
      }
      switch (WSAGetLastError()) {
        case WSAEMSGSIZE:  // cut to the buffer, as elsewhere
          from = fromSockaddr(sa);
          return buf.size();
        case WSAECONNRESET:  // an earlier send's ICMP answer, should one slip through
          continue;
        case WSAEWOULDBLOCK:
          if (!waitReadable()) return closedError();
          continue;
        default:
          if (gate_.Closed()) return closedError();
          return wsaFail("recvfrom");
      }
    }
  }

  Result<> SetReadBuffer(int bytes) override { return setBuffer(SO_RCVBUF, bytes, "receive"); }
  Result<> SetWriteBuffer(int bytes) override { return setBuffer(SO_SNDBUF, bytes, "send"); }

  net::Endpoint LocalAddr() const override { return local_; }

  void Close() override {
    if (!gate_.Close([this] { SetEvent(wake_); })) return;
    ::closesocket(s_);
    WSACloseEvent(readable_);
    CloseHandle(wake_);
  }

 private:
  // Waits for a datagram or for Close; false on Close. The read event is
  // cleared before the next receive, which sets it again for data that is
  // still waiting, so no arrival is missed.
  bool waitReadable() {
    const HANDLE events[2] = {readable_, wake_};
    const DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (r != WAIT_OBJECT_0 || gate_.Closed()) return false;
    WSAResetEvent(readable_);
    return true;
  }

  Result<> setBuffer(int option, int bytes, const char* which) {
    Inside in(gate_);
    if (!in) return closedError();
    if (::setsockopt(s_, SOL_SOCKET, option, reinterpret_cast<const char*>(&bytes), sizeof bytes) ==
        SOCKET_ERROR)
      return wsaFail(std::string("setting the ") + which + " buffer");
    return {};
  }

  CloseGate gate_;
  const SOCKET s_;
  const net::Endpoint local_;
  const WSAEVENT readable_;  // FD_READ of s_
  const HANDLE wake_;        // manual reset: set once Close began, never cleared
};

}  // namespace

Result<std::unique_ptr<net::UdpSocket>> AdoptUdpSocket(std::uintptr_t sock, net::Endpoint local) {
  const auto s = static_cast<SOCKET>(sock);
  BOOL report = FALSE;
  DWORD got = 0;
  // Without this a receive fails once an ICMP "port unreachable" comes back.
  (void)WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &got, nullptr, nullptr);
  const WSAEVENT readable = WSACreateEvent();
  if (readable == WSA_INVALID_EVENT) {
    auto err = wsaFail("WSACreateEvent");
    ::closesocket(s);
    return err;
  }
  // Also makes the socket non-blocking: a receive that would block waits on the events instead.
  if (WSAEventSelect(s, readable, FD_READ) == SOCKET_ERROR) {
    auto err = wsaFail("WSAEventSelect");
    WSACloseEvent(readable);
    ::closesocket(s);
    return err;
  }
  const HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake == nullptr) {
    auto err = Fail("CreateEventW: " + systemError(GetLastError()));
    WSACloseEvent(readable);
    ::closesocket(s);
    return err;
  }
  return std::make_unique<WinUdp>(s, local, readable, wake);
}

}  // namespace kestrune::os::windows
