// api.h: the tray's two requests to the control API on the loopback address:
// reading the status, and a guarded POST for a menu command.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tray/model.h"

namespace kestrune::tray {

namespace api_limits {
using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kRequestLimit = 3s;
inline constexpr std::chrono::milliseconds kPollPeriod =
    2s;  // between the end of a fetch and the next
}  // namespace api_limits

// Where the control API listens and how long one request may take.
struct ApiEndpoint {
  std::string host = "127.0.0.1";
  int port = 7777;
  std::chrono::milliseconds limit = api_limits::kRequestLimit;
};

// GET "/api/status": the status from an answer with code 200 whose body
// reads as a status; nothing on any failure, time-out or other code.
std::optional<Status> FetchStatus(const ApiEndpoint& api);

// POST of path with "X-Kestrune: 1" and no body. The answer is not read and
// failures are ignored: the fetch that follows shows the real state.
void PostCommand(const ApiEndpoint& api, std::string_view path);

}  // namespace kestrune::tray
