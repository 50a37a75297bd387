// platform.h: everything the engine needs from the operating system's
// networking, behind one interface: list the usable networks, pin a UDP socket
// to one of them, create and configure the tunnel adapter, keep host routes to
// the server out of the tunnel, and clean up. Portable: no system headers here.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace kestrune::core {
struct WelcomePayload;  // core/crypto.h
}

namespace kestrune::client {

namespace platform_limits {
inline constexpr int kDefaultTunMTU = 1420;      // an MTU below 1 means this one
inline constexpr int kMinTunMTU = 68;            // the smallest MTU IPv4 allows
inline constexpr int kMaxTunMTU = 65535;         // the largest IP packet
inline constexpr std::size_t kTunHeadroom = 16;  // every adapter buffer starts with this much room
inline constexpr int kSocketBufferBytes = 4 << 20;  // path socket send and receive buffers
}  // namespace platform_limits

// An IPv4 address. The default value is the empty address, written as "".
class IPv4 {
 public:
  constexpr IPv4() = default;
  constexpr IPv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
      : v_((std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d),
        valid_(true) {}
  // From the address as a number in host order: 10.0.0.1 is 0x0a000001.
  static constexpr IPv4 FromUint(std::uint32_t v) {
    IPv4 a;
    a.v_ = v;
    a.valid_ = true;
    return a;
  }
  static constexpr IPv4 FromBytes(std::span<const std::uint8_t, 4> b) {
    return IPv4(b[0], b[1], b[2], b[3]);
  }

  constexpr bool IsValid() const { return valid_; }
  constexpr std::uint32_t Uint() const { return v_; }
  constexpr std::array<std::uint8_t, 4> Bytes() const {
    return {static_cast<std::uint8_t>(v_ >> 24), static_cast<std::uint8_t>(v_ >> 16),
            static_cast<std::uint8_t>(v_ >> 8), static_cast<std::uint8_t>(v_)};
  }
  constexpr bool IsUnspecified() const { return valid_ && v_ == 0; }
  constexpr bool IsLoopback() const { return valid_ && (v_ >> 24) == 127; }
  constexpr bool IsLinkLocal() const { return valid_ && (v_ >> 16) == 0xa9fe; }  // 169.254/16
  constexpr bool IsMulticast() const { return valid_ && (v_ >> 28) == 0xe; }     // 224/4
  constexpr bool IsBroadcast() const { return valid_ && v_ == 0xffffffff; }

  std::string String() const;  // "a.b.c.d", or "" for the empty address

  constexpr bool operator==(const IPv4&) const = default;
  constexpr auto operator<=>(const IPv4&) const = default;

 private:
  std::uint32_t v_ = 0;
  bool valid_ = false;
};

// Dotted decimal ("10.0.0.1"; no leading zeros) or its IPv6-mapped form ("::ffff:10.0.0.1").
[[nodiscard]] Result<IPv4> ParseIPv4(std::string_view text);

// An IPv4 address and a UDP port; empty when the address is.
struct Endpoint {
  IPv4 addr;
  std::uint16_t port = 0;

  bool IsValid() const { return addr.IsValid(); }
  std::string String() const;  // "a.b.c.d:port", or "" when empty
  bool operator==(const Endpoint&) const = default;
};

// "a.b.c.d:port" with a port of 1 to 65535.
[[nodiscard]] Result<Endpoint> ParseEndpoint(std::string_view text);

// An address with its prefix length, as in "10.7.0.2/24".
struct Prefix4 {
  IPv4 addr;
  int bits = 0;

  std::string String() const;
  bool operator==(const Prefix4&) const = default;
};

// "a.b.c.d/len" with len from 0 to 32.
[[nodiscard]] Result<Prefix4> ParsePrefix4(std::string_view text);

// One usable network: an adapter that reaches the internet by itself.
struct Network {
  std::string ID;             // "id": stable while the adapter exists, unique in one listing
  std::string Name;           // "name": the adapter's name; also the path's name
  std::string Desc;           // "description": driver or hardware text
  std::string Kind;           // "kind": "usb", "cellular", "bluetooth", "wifi" or "ethernet"
  IPv4 IP;                    // "ip": the socket for this network is bound to it
  IPv4 Gateway;               // "gateway": the server route points at it
  std::uint32_t IfIndex = 0;  // "ifIndex"
  std::uint64_t LUID = 0;     // never written: the interface that routes are placed on
  std::uint64_t Speed = 0;    // "linkSpeed": receive link speed in bits per second
  Endpoint Remote;            // never written: server address and port for this network, if set

  bool operator==(const Network&) const = default;
};

// Exactly "id", "name", "description", "kind", "ip", "gateway", "ifIndex", "linkSpeed", in this
// order.
json::Ordered ToJson(const Network& n);

// Errors that callers tell apart by their exact text.
namespace platform_errors {
inline constexpr std::string_view kClosed =
    "use of closed network connection";                                 // socket or adapter closed
inline constexpr std::string_view kRetry = "adapter busy, read again";  // recoverable adapter read
}  // namespace platform_errors

inline bool IsClosed(const Error& e) { return e.text == platform_errors::kClosed; }
inline bool IsRecoverable(const Error& e) { return e.text == platform_errors::kRetry; }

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

// The IPv4 UDP socket that Bind returns. Send and receive may run on different
// threads; Close may come from a third while a receive is blocked.
class UdpSocket {
 public:
  virtual ~UdpSocket() = default;

  // Sends one datagram. After Close: the closed error.
  [[nodiscard]] virtual Result<> SendTo(std::span<const std::uint8_t> datagram,
                                        const Endpoint& to) = 0;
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

// The packet interface of the tunnel adapter. Every buffer carries
// platform_limits::kTunHeadroom bytes before the packet (the engine passes 16 as offset).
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

// The seven operating-system operations. Calls may overlap from several threads.
class Platform {
 public:
  virtual ~Platform() = default;

  // The usable networks now, in the system's adapter order; never the tunnel adapter.
  [[nodiscard]] virtual Result<std::vector<Network>> Networks() = 0;
  // A socket bound to the network's IP (the system picks the port) whose
  // datagrams leave through that network whatever the routing table says.
  [[nodiscard]] virtual Result<std::unique_ptr<UdpSocket>> Bind(const Network& net) = 0;
  // Creates the tunnel adapter with this MTU (below 1: the default) and remembers it.
  [[nodiscard]] virtual Result<std::unique_ptr<TunDevice>> CreateTUN(int mtu) = 0;
  // Address, routes, DNS servers and MTU of the adapter, from the welcome's
  // Address, DNS and MTU. A welcome the system would reject fails before anything changes.
  [[nodiscard]] virtual Result<> ConfigureTUN(TunDevice& dev,
                                              const core::WelcomePayload& welcome) = 0;
  // A host route to server through the network's gateway; one that exists already is success.
  [[nodiscard]] virtual Result<> AddServerRoute(const Network& net, IPv4 server) = 0;
  // Deletes that route; failures are not reported.
  virtual void RemoveServerRoute(const Network& net, IPv4 server) = 0;
  // The last step of a shutdown, after the adapter was closed: undoes whatever else this object
  // changed.
  virtual void Cleanup() = 0;
};

// The platform of this system, from the flags full-route and iface.
std::unique_ptr<Platform> newPlatform(bool fullRoute, std::vector<std::string> ifaces);

}  // namespace kestrune::client
