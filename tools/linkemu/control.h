// control.h: the link emulator's text interface: queue settings on the command
// line, control lines read from its FIFO, the state file it rewrites after
// every control line, and its exit summary.
//
// Control lines (one per line, at most 512 bytes, so a shell echo is atomic):
//   set QUEUE[,QUEUE...] [delay=MS] [loss=FRACTION] [down=0|1] [seq=N]
//   stats [seq=N]
// The state file then starts with "seq N ok" or "seq N error: TEXT".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "tools/linkemu/delay_line.h"

namespace kestrune::linkemu {

namespace control_limits {
inline constexpr double kMaxDelayMs = 60'000;
inline constexpr std::size_t kMaxLineBytes = 512;
}  // namespace control_limits

struct QueueSetting {
  std::uint16_t queue = 0;
  LinkConfig config;
};

// "QUEUE", "QUEUE:DELAY_MS" or "QUEUE:DELAY_MS:LOSS".
[[nodiscard]] Result<QueueSetting> ParseQueueSetting(std::string_view text);

enum class Verb { Set, Stats };

struct Command {
  Verb verb = Verb::Stats;
  std::vector<std::uint16_t> queues;  // set only
  std::optional<Duration> delay;
  std::optional<double> loss;
  std::optional<bool> down;
  std::uint64_t seq = 0;  // echoed in the state file once the line took effect
};

[[nodiscard]] Result<Command> ParseCommand(std::string_view line);

// The seq=N of a line ParseCommand refused, or 0: the error is reported under it.
std::uint64_t SeqOf(std::string_view line);

// Applies a set command to the lines it names. Changes nothing when one of
// its queues is not served.
[[nodiscard]] Result<> Apply(const Command& command, std::vector<DelayLine>& lines);

// The kernel's own counters of one queue, from /proc/net/netfilter/nfnetlink_queue.
struct KernelCounters {
  std::uint64_t queueDropped = 0;  // queue full
  std::uint64_t userDropped = 0;   // our socket's receive buffer full
};
std::map<std::uint16_t, KernelCounters> ParseKernelQueues(std::string_view procText);

// Seq line (outcome is "ok" or "error: ..."), then one line per queue.
std::string StateText(std::uint64_t seq, std::string_view outcome,
                      const std::vector<DelayLine>& lines);

// One line per queue, printed on exit.
std::string SummaryLine(const DelayLine& line, const KernelCounters& kernel);

}  // namespace kestrune::linkemu
