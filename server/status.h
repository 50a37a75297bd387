// status.h: status.json in the state folder, what the running server last
// knew of each device: connected now or not, since when, and the address its
// packets came from last. The run command rewrites it every 2 seconds (and
// once more as it stops); the list command reads it, so it needs no way into
// the running process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "server/server.h"
#include "server/store.h"

namespace kestrune::server {

namespace status_limits {
using namespace std::chrono_literals;
inline constexpr std::string_view kStatusFile = "status.json";
// A status older than this was not written by a running server.
inline constexpr std::chrono::seconds kStaleAfter = 10s;
}  // namespace status_limits

struct DeviceStatus {
  std::string Name;        // "name"
  bool Connected = false;  // "connected"
  // "since": seconds since 1970 (UTC) when it connected, or when it was
  // last seen connected; 0: never seen.
  std::int64_t Since = 0;
  std::string Address;  // "address": IP:port its packets came from last; "" never seen
};

struct ServerStatus {
  std::int64_t Updated = 0;           // "updated": seconds since 1970 (UTC)
  bool Running = false;               // "running": false in the last status of a run
  std::vector<DeviceStatus> Devices;  // "devices", in the order of devices.json
};

json::Ordered ToJson(const ServerStatus& s);
[[nodiscard]] Result<ServerStatus> DecodeStatus(std::string_view text);

// The next status: every registered device, connected ones from live (their
// session's start, converted from the steady clock at steadyNow to wall
// seconds at wallNow), the others with what prev knew of them, since moved to
// wallNow for one that was connected until now.
ServerStatus NextStatus(const ServerStatus& prev, const std::vector<Device>& devices,
                        const std::vector<SessionInfo>& live, TimePoint steadyNow,
                        std::int64_t wallNow);

[[nodiscard]] Result<> SaveStatus(const Store& store, const ServerStatus& s);
// Nothing when the file does not exist.
[[nodiscard]] Result<std::optional<ServerStatus>> LoadStatus(const Store& store);

}  // namespace kestrune::server
