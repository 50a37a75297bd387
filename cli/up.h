// up.h: the foreground run (`up`): one client until interrupted, with a small
// local status API (the client's status as JSON, a mode switch; loopback
// callers only, as for the control API) and a console line every two seconds
// with each path's throughput and round-trip time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "client/control_api.h"
#include "client/engine.h"
#include "core/result.h"
#include "core/session.h"
#include "core/time.h"

namespace httplib {
class Server;
}

namespace kestrune::cli {

namespace up_limits {
using namespace std::chrono_literals;
inline constexpr Duration kPrintPeriod = 2s;         // console line
inline constexpr Duration kHeaderReadLimit = 5s;     // status API: reading a request's header
inline constexpr std::size_t kPathNameBytes = 14;    // path names in the console line
inline constexpr double kMegabitsPerByte = 8 / 1e6;  // bytes/s x 8 / 1,000,000 = Mb/s
}  // namespace up_limits

// The device switch (client::PacedSending) as a flag of up and serve only,
// registered beside the shared flags.
namespace paced_flag {
inline constexpr std::string_view kName = "paced";
inline constexpr std::string_view kUpHelp =
    "send through a paced queue per path and even out the paths' delays for bulk flows\n"
    "(this run only; off by default)";
inline constexpr std::string_view kServeHelp =
    "send through a paced queue per path and even out the paths' delays for bulk flows;\n"
    "recorded in the settings, so later runs keep it (-paced=false switches it off)";
}  // namespace paced_flag

// The paced switch as args give it (-paced, -paced=true, -paced=false), or
// nothing when they leave it out, which the parsed value alone cannot tell.
// Also nothing when args do not parse.
std::optional<bool> pacedSwitch(std::string_view command, std::span<const std::string> args);

// The `up` command: flags, device configuration, platform, client; then the
// timer task, the console line and (unless the api flag is empty) the status
// API beside Run, which runs on the calling thread. Run's result is returned.
[[nodiscard]] Result<> cmdUp(Invocation& inv, std::span<const std::string> args);

// "%s %s %.1f/%.1f Mb/s %.0fms": the name's first 14 bytes, up or DOWN, receive
// and send rate, smoothed round-trip time.
std::string pathLine(const core::PathStats& p);
// "down %.1f Mb/s  up %.1f Mb/s | " and the paths in ascending ID joined with
// " | "; nothing without session statistics.
std::optional<std::string> consoleLine(const client::Status& st);
// Logs the console line every period until stop; the first line comes one period after the start.
void printLoop(client::Client& client, std::stop_token stop,
               Duration period = up_limits::kPrintPeriod);

// The status API of one client: "/api/status" (any method) and "/api/mode"
// (POST). Every request must pass the control API's Host and Origin checks
// for the bound port, or is refused with 403.
class StatusAPI {
 public:
  explicit StatusAPI(client::Client& client);
  ~StatusAPI();
  StatusAPI(const StatusAPI&) = delete;
  StatusAPI& operator=(const StatusAPI&) = delete;

  // Binds "host:port" (an empty host: every address; port 0: any free port).
  // Requests are accepted for the port actually bound.
  [[nodiscard]] Result<> Bind(std::string_view address);
  int Port() const { return port_; }
  bool Running() const;
  // Serves until Stop.
  [[nodiscard]] Result<> Serve();
  void Stop();

 private:
  client::Client& client_;
  std::unique_ptr<httplib::Server> srv_;
  // Set by Bind, before Serve starts the server's threads; read without a lock.
  std::string address_;
  int port_ = 0;
  client::LoopbackGate gate_;
};

// Serves the status API on address until the process ends; when it cannot
// start or stops with an error, logs "status API: %v" and returns.
void serveAPI(client::Client& client, const std::string& address);

}  // namespace kestrune::cli
