// wire.h: byte layouts of everything the device and the server exchange over
// UDP. Every multi-byte integer on the wire is big-endian. Wire sizes and
// offsets live here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace kestrune::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Datagram types: byte 0 of every datagram.
inline constexpr std::uint8_t TypeHello = 1;    // handshake message 1, device to server
inline constexpr std::uint8_t TypeWelcome = 2;  // handshake message 2, server to device
inline constexpr std::uint8_t TypeSealed = 3;   // protected packet, both directions

// Inner packet kinds: byte 0 of the plaintext inside a protected packet.
inline constexpr std::uint8_t KindData = 1;
inline constexpr std::uint8_t KindPing = 2;
inline constexpr std::uint8_t KindPong = 3;
inline constexpr std::uint8_t KindFeedback = 4;
inline constexpr std::uint8_t KindPathRemoved = 5;
inline constexpr std::uint8_t KindClose = 6;
// Path MTU probes: a padded probe and its acknowledgement (core/pmtu.h). A
// peer that knows only kinds 1 to 6 ignores both, as it ignores every kind it
// does not know, so it never acknowledges a probe, and the prober then keeps
// the full size on that path, as before probes existed.
inline constexpr std::uint8_t KindMtuProbe = 7;
inline constexpr std::uint8_t KindMtuAck = 8;

// KindData flags.
inline constexpr std::uint8_t kFlagImmediate = 0x01;

namespace wire {
inline constexpr std::size_t kHeaderBytes = 14;      // protected packet header
inline constexpr std::size_t kTagBytes = 16;         // Poly1305 tag
inline constexpr std::size_t kMinSealedBytes = 30;   // header + tag around an empty inner packet
inline constexpr std::size_t kDataHeaderBytes = 18;  // KindData header
inline constexpr std::size_t kPingBytes = 5;         // KindPing and KindPong
inline constexpr std::size_t kPathRemovedBytes = 2;
inline constexpr std::size_t kFeedbackHeaderBytes = 6;
inline constexpr std::size_t kFeedbackEntryBytes = 21;
inline constexpr std::size_t kMaxFeedbackEntries = 255;  // the count is one byte
// Per data-packet copy on the wire: data header 18 + protected header 14 +
// tag 16 + UDP 8 + IPv4 20. Receivers count it as inner length + 58.
inline constexpr std::size_t kOverheadBytes = 76;
inline constexpr std::size_t kReceiverOverheadBytes = kOverheadBytes - kDataHeaderBytes;  // 58
inline constexpr std::size_t kMaxDatagramBytes = 2048;  // receive buffer of a path reader
inline constexpr std::size_t kHandshakeFrameBytes = 2;  // type byte + path byte
// An outer IPv4 datagram is the inner packet plus these: IPv4 20 + UDP 8 +
// protected header 14 + tag 16 (the data header is part of the inner packet).
inline constexpr std::size_t kOuterBytes = kReceiverOverheadBytes;  // 58
// KindMtuProbe: kind, probe id (4), then padding to the probed size.
inline constexpr std::size_t kMtuProbeHeadBytes = 5;
// KindMtuAck: kind, the probe's id (4), the size that arrived (2, outer datagram bytes).
inline constexpr std::size_t kMtuAckBytes = 7;
// Offsets inside the protected header.
inline constexpr std::size_t kSessionOffset = 1;
inline constexpr std::size_t kPathOffset = 5;
inline constexpr std::size_t kCounterOffset = 6;
// Offsets inside a KindData inner packet.
inline constexpr std::size_t kDataFlagsOffset = 1;
inline constexpr std::size_t kDataSeqOffset = 2;
inline constexpr std::size_t kDataPathSeqOffset = 10;
inline constexpr std::size_t kDataSentMsOffset = 14;
}  // namespace wire

// Big-endian helpers. The caller guarantees the bounds.
inline void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
inline void PutU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t GetU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline std::uint64_t GetU64(const std::uint8_t* p) {
  return (std::uint64_t{GetU32(p)} << 32) | GetU32(p + 4);
}

// One path's receive report inside a KindFeedback packet.
struct FeedbackEntry {
  std::uint8_t Path = 0;
  std::uint64_t Bytes = 0;    // accounted bytes of data packets received on the path
  std::uint64_t Pkts = 0;     // data packets received on the path
  std::uint32_t Highest = 0;  // highest path seq received (serial comparison)

  bool operator==(const FeedbackEntry&) const = default;
};

struct Header {
  std::uint32_t session = 0;
  std::uint8_t path = 0;
  std::uint64_t counter = 0;
};

// Writes type 3 and the three fields into the first 14 bytes of buf.
void PutHeader(std::uint8_t* buf, std::uint32_t session, std::uint8_t path, std::uint64_t counter);

// Reads the header of a type-3 datagram; fails with "kestrune: packet too short"
// below 30 bytes.
[[nodiscard]] Result<Header> ParseHeader(ByteView datagram);

// Appends kind 4, the sent time, the count and the entries (at most 255 are
// written; the count is one byte).
void appendFeedback(Bytes& buf, std::uint32_t sentMs, std::span<const FeedbackEntry> entries);

struct Feedback {
  std::uint32_t sentMs = 0;
  std::vector<FeedbackEntry> entries;
};

// Reads a KindFeedback inner packet (the kind byte is not checked again).
[[nodiscard]] Result<Feedback> parseFeedback(ByteView inner);

// Allocation-free variant for the receive path: calls fn(entry) for each entry
// after checking the length. Returns the sent time.
template <class Fn>
[[nodiscard]] Result<std::uint32_t> forEachFeedbackEntry(ByteView inner, Fn&& fn);

// Writers of the small inner packets. They write into out, which must have the
// packet's size, and return the number of bytes written.
std::size_t putPing(std::uint8_t* out, std::uint32_t sentMs);      // 5 bytes
std::size_t putPong(std::uint8_t* out, const std::uint8_t* ping);  // 5 bytes, echoes ping[1..4]
std::size_t putPathRemoved(std::uint8_t* out, std::uint8_t path);  // 2 bytes
std::size_t putClose(std::uint8_t* out);                           // 1 byte
// The head of a KindMtuProbe (kind and id); zero padding follows it up to the
// probed size.
std::size_t putMtuProbeHead(std::uint8_t* out, std::uint32_t id);  // 5 bytes
// The acknowledgement of a probe whose inner packet had probeLen bytes.
std::size_t putMtuAck(std::uint8_t* out, const std::uint8_t* probe, std::size_t probeLen);  // 7
struct MtuAck {
  std::uint32_t id = 0;
  std::size_t size = 0;  // outer datagram bytes that arrived
};
// The caller checked that inner holds at least kMtuAckBytes.
MtuAck readMtuAck(const std::uint8_t* inner);
// The 18-byte KindData header; the IP packet follows it.
void putDataHeader(std::uint8_t* out, bool immediate, std::uint64_t seq, std::uint32_t pathSeq,
                   std::uint32_t sentMs);

struct DataHeader {
  bool immediate = false;
  std::uint64_t seq = 0;
  std::uint32_t pathSeq = 0;
  std::uint32_t sentMs = 0;
};
// The caller checked that inner holds at least 18 bytes.
DataHeader readDataHeader(const std::uint8_t* inner);

// The kind of a received inner packet once its length is checked against what
// that kind needs: 0 means "ignore it" (an unknown kind, or too short for its
// kind, which still counts as traffic on its path). An empty packet fails with
// "kestrune: packet too short".
[[nodiscard]] Result<std::uint8_t> innerKind(ByteView inner);

// Serial comparison of 32-bit sequence numbers: a is newer than b.
inline bool SeqNewer(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) > 0;
}

// Round-trip time in milliseconds from an echoed 32-bit time: may be negative.
inline std::int32_t MsDiff(std::uint32_t now, std::uint32_t then) {
  return static_cast<std::int32_t>(now - then);
}

// The accounted size of a data packet carrying an IP packet of ipLen bytes.
inline constexpr std::size_t AccountedBytes(std::size_t ipLen) {
  return ipLen + wire::kOverheadBytes;
}

template <class Fn>
Result<std::uint32_t> forEachFeedbackEntry(ByteView inner, Fn&& fn) {
  if (inner.size() < wire::kFeedbackHeaderBytes) return Fail("kestrune: packet too short");
  const std::size_t count = inner[5];
  if (inner.size() < wire::kFeedbackHeaderBytes + wire::kFeedbackEntryBytes * count)
    return Fail("kestrune: packet too short");
  const std::uint8_t* p = inner.data() + wire::kFeedbackHeaderBytes;
  for (std::size_t i = 0; i < count; ++i, p += wire::kFeedbackEntryBytes) {
    fn(FeedbackEntry{p[0], GetU64(p + 1), GetU64(p + 9), GetU32(p + 17)});
  }
  return GetU32(inner.data() + 1);
}

}  // namespace kestrune::core
