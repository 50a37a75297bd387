// probe.h: the probe behind the `probe` command: network by network and port
// by port, does the bonding server answer this device's handshake? One fresh
// handshake per attempt, one line per attempt; no session, adapter or route
// is made.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/names.h"
#include "core/config.h"
#include "core/result.h"
#include "core/time.h"

namespace kestrune::client {

namespace probe_limits {
using namespace std::chrono_literals;
inline constexpr Duration kAnswerWait = 3s;      // from the send to the deadline of one attempt
inline constexpr Duration kAttemptPause = 20ms;  // after every attempt
inline constexpr std::size_t kReplyBufferBytes = 2048;
inline constexpr std::size_t kQueuedDatagrams = 64;   // read but not yet looked at; drops when full
inline constexpr std::uint8_t kPathID = 1;            // the path byte of every probe hello
inline constexpr std::string_view kDevice = "probe";  // "dev" of every probe hello
inline constexpr std::size_t kLabelNameBytes = 14;    // of the network's name in a result line
inline constexpr int kLabelWidth = 24;                // characters, padded on the right
inline constexpr int kAddressWidth = 15;
}  // namespace probe_limits

// Results and errors exactly as the user sees them.
namespace probe_texts {
inline constexpr std::string_view kNoAnswer =
    "NO ANSWER (UDP blocked, wrong address or server down)";
inline constexpr std::string_view kBadReply = "bad reply: ";
inline constexpr std::string_view kRefused = "refused: ";
inline constexpr std::string_view kNoNetwork = "no network with an internet gateway found";
inline constexpr std::string_view kNoSuccess = "the server did not answer on any network/port";
}  // namespace probe_texts

// The addresses of one name lookup, in the answer's order: an IPv4 address
// (an IPv4-mapped IPv6 one included), or nullopt for an address of another family.
using ProbeLookupFn =
    std::function<Result<std::vector<std::optional<IPv4>>>(const std::string& host)>;

// What the probe takes from its surroundings; every field has the system's default.
struct ProbeOptions {
  Duration answerWait = probe_limits::kAnswerWait;
  Duration attemptPause = probe_limits::kAttemptPause;
  const Clock* clock = nullptr;  // not owned; times the answers; default: the steady clock
  ProbeLookupFn lookup;          // default: the system resolver (os::LookupAll)
};

// Probes every network of sys on every port of the server: endpoint ("host:port"
// or "host") instead of cfg's endpoint when not empty, with cfg's extra ports,
// server key and private key. Writes the "server" line and one line per
// attempt to out. No error when at least one attempt was answered with a welcome.
[[nodiscard]] Result<> probe(Platform& sys, std::string_view endpoint,
                             const core::ClientConfig& cfg, std::FILE* out,
                             const ProbeOptions& opts = {});

// One result line without its newline: "%-24s %-15s -> udp/%d  %s" with the
// label (the name's first 14 bytes, " (", kind, ")"), the network's address,
// the port and the result. Widths count characters, and a name is never cut
// inside a character.
std::string attemptLine(const Network& net, int port, std::string_view result);

// The result of an answered attempt: "OK %4.0f ms  tunnel address %s" with the
// whole microseconds from send to answer shown as milliseconds.
std::string okResult(Duration elapsed, std::string_view tunnelAddress);

}  // namespace kestrune::client
