// flow_table.h: the sender's small table of flows, by a hash of the IP
// packet's 5-tuple: bytes seen and when last seen. The session asks it
// whether a bulk packet belongs to a flow long enough to have its delays
// evened out; short flows (a web request, a small download) are not held.
// Not thread-safe: the session calls it under its lock. Allocates once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/time.h"
#include "core/wire.h"

namespace kestrune::core {

namespace flow_limits {
using namespace std::chrono_literals;
// Slots of the table (a power of two). A flow whose slot another flow takes
// starts counting again, so the table only has to outnumber the bulk flows
// that run at one time.
inline constexpr std::size_t kFlowSlots = 1024;
// IP bytes after which a flow counts as bulk: above a 100 kB transfer with
// its headers, so that such a fetch never waits for the slowest path.
inline constexpr std::uint64_t kBulkFlowBytes = 128 * 1024;
// A flow that sent nothing for this long starts again from zero: the next
// request on a kept-alive connection is a short flow again.
inline constexpr Duration kFlowIdle = 1s;
}  // namespace flow_limits

// A hash of the packet's addresses, protocol and, for TCP and UDP (first
// fragments only), ports; the same for every packet of a flow in one
// direction. Never 0, which marks a free slot; packets too short to read
// hash to 1.
std::uint64_t FlowKey(ByteView packet);

class FlowTable {
 public:
  // Adds an IP packet of bytes to the flow's count and returns the count,
  // this packet included.
  std::uint64_t Add(std::uint64_t key, std::size_t bytes, TimePoint now);

 private:
  struct slot {
    std::uint64_t key = 0;  // 0: free
    std::uint64_t bytes = 0;
    TimePoint last;
  };
  std::vector<slot> slots_;  // kFlowSlots, allocated with the first packet
};

}  // namespace kestrune::core
