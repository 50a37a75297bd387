// run.h: the run command: reads the state folder, sets up the host (sockets,
// TUN, forwarding, masquerade), runs the Server until it is stopped, follows
// changes of the device list, and undoes the set-up in reverse order.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "core/result.h"
#include "core/session.h"
#include "core/time.h"
#include "server/host.h"
#include "server/store.h"

namespace kestrune::server {

namespace run_limits {
using namespace std::chrono_literals;
// How often devices.json is looked at (add and remove take effect within
// this), status.json is written and the service manager's watchdog is fed.
inline constexpr Duration kReloadPeriod = 2s;
// The watchdog is fed only while the server's timer loop went round this recently.
inline constexpr Duration kTimerStale = 5s;
}  // namespace run_limits

struct RunOptions {
  std::string stateDir{store_defaults::kStateDir};
  std::string listen = "0.0.0.0";  // local IPv4 address of the sockets
  std::string tun{host::kDefaultTunName};
  std::string masquerade;  // the outside interface; empty: no masquerade
  // How the sessions send: the paced queue and delay evening, both on unless
  // turned off for comparison.
  core::SendOptions send{.queue = true, .evenDelays = true};
  std::string metrics;         // IPv4:port of the Prometheus endpoint; empty: none
  bool metricsPublic = false;  // allows a metrics address that is not a loopback one
};

// Runs until stop is requested; errors only from the set-up.
[[nodiscard]] Result<> RunServer(const RunOptions& options, std::stop_token stop);

}  // namespace kestrune::server
