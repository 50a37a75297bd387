// wire_fuzz.cc: datagrams of any length through the header reader and every
// inner-packet reader the receive path uses.
#include <cstddef>
#include <cstdint>

#include "core/wire.h"

using namespace kestrune::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView d(data, size);
  if (auto h = ParseHeader(d); h && size < wire::kMinSealedBytes) __builtin_trap();
  auto kind = innerKind(d);
  if (!kind) return 0;
  switch (*kind) {
    case KindData: {
      const DataHeader h = readDataHeader(data);
      if (h.immediate != ((data[1] & 1) != 0)) __builtin_trap();
      break;
    }
    case KindFeedback: {
      auto fb = parseFeedback(d);
      if (!fb || fb->entries.size() != data[5]) __builtin_trap();
      Bytes again;
      appendFeedback(again, fb->sentMs, fb->entries);
      if (parseFeedback(again)->entries.size() != fb->entries.size()) __builtin_trap();
      break;
    }
    case KindPing: {
      std::uint8_t pong[wire::kPingBytes];
      putPong(pong, data);
      if (GetU32(pong + 1) != GetU32(data + 1)) __builtin_trap();
      break;
    }
    default:
      break;
  }
  return 0;
}
