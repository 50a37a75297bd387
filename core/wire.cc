// wire.cc: writers and readers of the protected header and the inner packets.
#include "core/wire.h"

#include <algorithm>

namespace kestrune::core {

void PutHeader(std::uint8_t* buf, std::uint32_t session, std::uint8_t path, std::uint64_t counter) {
  buf[0] = TypeSealed;
  PutU32(buf + wire::kSessionOffset, session);
  buf[wire::kPathOffset] = path;
  PutU64(buf + wire::kCounterOffset, counter);
}

Result<Header> ParseHeader(ByteView datagram) {
  if (datagram.size() < wire::kMinSealedBytes) return Fail("kestrune: packet too short");
  const std::uint8_t* p = datagram.data();
  return Header{GetU32(p + wire::kSessionOffset), p[wire::kPathOffset],
                GetU64(p + wire::kCounterOffset)};
}

void appendFeedback(Bytes& buf, std::uint32_t sentMs, std::span<const FeedbackEntry> entries) {
  const std::size_t count = std::min(entries.size(), wire::kMaxFeedbackEntries);
  const std::size_t start = buf.size();
  buf.resize(start + wire::kFeedbackHeaderBytes + wire::kFeedbackEntryBytes * count);
  std::uint8_t* p = buf.data() + start;
  p[0] = KindFeedback;
  PutU32(p + 1, sentMs);
  p[5] = static_cast<std::uint8_t>(count);
  p += wire::kFeedbackHeaderBytes;
  for (std::size_t i = 0; i < count; ++i, p += wire::kFeedbackEntryBytes) {
    const FeedbackEntry& e = entries[i];
    p[0] = e.Path;
    PutU64(p + 1, e.Bytes);
    PutU64(p + 9, e.Pkts);
    PutU32(p + 17, e.Highest);
  }
}

Result<Feedback> parseFeedback(ByteView inner) {
  Feedback fb;
  auto sent = forEachFeedbackEntry(inner, [&](const FeedbackEntry& e) { fb.entries.push_back(e); });
  if (!sent) return std::unexpected(sent.error());
  fb.sentMs = *sent;
  return fb;
}

Result<std::uint8_t> innerKind(ByteView inner) {
  if (inner.empty()) return Fail("kestrune: packet too short");
  const std::uint8_t kind = inner[0];
  std::size_t need = 0;
  switch (kind) {
    case KindData:
      need = wire::kDataHeaderBytes;
      break;
    case KindPing:
    case KindPong:
      need = wire::kPingBytes;
      break;
    case KindPathRemoved:
      need = wire::kPathRemovedBytes;
      break;
    case KindClose:
      need = 1;
      break;
    case KindMtuProbe:
      need = wire::kMtuProbeHeadBytes;
      break;
    case KindMtuAck:
      need = wire::kMtuAckBytes;
      break;
    case KindFeedback:
      need = wire::kFeedbackHeaderBytes;
      if (inner.size() >= need) need += wire::kFeedbackEntryBytes * inner[5];
      break;
    default:
      return std::uint8_t{0};
  }
  return inner.size() < need ? std::uint8_t{0} : kind;
}

std::size_t putPing(std::uint8_t* out, std::uint32_t sentMs) {
  out[0] = KindPing;
  PutU32(out + 1, sentMs);
  return wire::kPingBytes;
}

std::size_t putPong(std::uint8_t* out, const std::uint8_t* ping) {
  out[0] = KindPong;
  for (int i = 1; i < 5; ++i) out[i] = ping[i];
  return wire::kPingBytes;
}

std::size_t putPathRemoved(std::uint8_t* out, std::uint8_t path) {
  out[0] = KindPathRemoved;
  out[1] = path;
  return wire::kPathRemovedBytes;
}

std::size_t putClose(std::uint8_t* out) {
  out[0] = KindClose;
  return 1;
}

std::size_t putMtuProbeHead(std::uint8_t* out, std::uint32_t id) {
  out[0] = KindMtuProbe;
  PutU32(out + 1, id);
  return wire::kMtuProbeHeadBytes;
}

std::size_t putMtuAck(std::uint8_t* out, const std::uint8_t* probe, std::size_t probeLen) {
  out[0] = KindMtuAck;
  for (int i = 1; i < 5; ++i) out[i] = probe[i];
  PutU16(out + 5,
         static_cast<std::uint16_t>(std::min<std::size_t>(probeLen + wire::kOuterBytes, 0xFFFF)));
  return wire::kMtuAckBytes;
}

MtuAck readMtuAck(const std::uint8_t* inner) {
  return MtuAck{GetU32(inner + 1), GetU16(inner + 5)};
}

void putDataHeader(std::uint8_t* out, bool immediate, std::uint64_t seq, std::uint32_t pathSeq,
                   std::uint32_t sentMs) {
  out[0] = KindData;
  out[wire::kDataFlagsOffset] = immediate ? kFlagImmediate : 0;
  PutU64(out + wire::kDataSeqOffset, seq);
  PutU32(out + wire::kDataPathSeqOffset, pathSeq);
  PutU32(out + wire::kDataSentMsOffset, sentMs);
}

DataHeader readDataHeader(const std::uint8_t* inner) {
  return DataHeader{(inner[wire::kDataFlagsOffset] & kFlagImmediate) != 0,
                    GetU64(inner + wire::kDataSeqOffset), GetU32(inner + wire::kDataPathSeqOffset),
                    GetU32(inner + wire::kDataSentMsOffset)};
}

}  // namespace kestrune::core
