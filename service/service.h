// service.h: the Windows service "Kestrune": the actions of the `service`
// command (install, uninstall, start, stop, run), the service's main routine
// with its status reports and time limits, and its log file. Portable: it
// works through the control manager's seam (os/windows/service_manager.h),
// so every decision is tested natively.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "client/control_api.h"
#include "client/manager.h"
#include "core/result.h"
#include "core/time.h"
#include "os/platform.h"
#include "os/windows/service_manager.h"

namespace kestrune::service {

using os::windows::ScHandle;
using os::windows::ServiceManager;
using os::windows::ServiceStatus;

namespace service_consts {
inline constexpr std::string_view kName = "Kestrune";
inline constexpr std::string_view kDisplayName = "Kestrune";
inline constexpr std::string_view kDescription =
    "Bonds every internet connection of this PC (Wi-Fi, Ethernet, USB phones) into one through "
    "the Kestrune server.";
inline constexpr std::string_view kLogFile = "kestrune.log";  // beside the device configuration
inline constexpr std::string_view kOldLogSuffix = ".old";     // the one older generation
inline constexpr std::uint32_t kServeEndedExitCode = 1;       // service-specific
}  // namespace service_consts

namespace service_limits {
using namespace std::chrono_literals;
// The log is rotated at start when larger than this (5 MiB, 5,242,880 bytes).
inline constexpr std::uintmax_t kLogRotateBytes = std::uintmax_t{5} << 20;
inline constexpr Duration kStopLimit = 15s;         // for the manager after a stop request
inline constexpr int kStopPolls = 40;               // `service stop` waits this many polls
inline constexpr Duration kStopPollPeriod = 500ms;  // apart: 20 s in all
inline constexpr Duration kStartWaitHint = 10s;     // start pending: opening the log, the manager
// Stop pending: the limit, then a log line and the last report.
inline constexpr Duration kStopWaitHint = kStopLimit + 5s;
// Recovery: restart after these delays (the last for every later failure);
// the count of failures starts again after a day.
inline constexpr std::array<Duration, 3> kRestartDelays = {5s, 10s, 30s};
inline constexpr Duration kFailureResetPeriod = 86400s;
inline constexpr std::size_t kMaxPendingControls = 16;  // more wait in the control manager
}  // namespace service_limits

namespace service_texts {
inline constexpr std::string_view kUsage =
    "usage: kestrune service install|uninstall|start|stop|run|cleanup";
inline constexpr std::string_view kNeedsAdmin = "service manager (run as administrator)";
inline constexpr std::string_view kInstalled = "service installed\n";
inline constexpr std::string_view kStarting = "Kestrune service starting";
inline constexpr std::string_view kStopped = "Kestrune service stopped";
inline constexpr std::string_view kNoServices = "Windows services are not available on this system";
}  // namespace service_texts

// One argument as the standard Windows rules read it back: quoted when it is
// empty or holds a space, a tab or a double quote; inside the quotes a double
// quote is escaped, and so are the backslashes before it or before the end.
std::string QuoteArg(std::string_view arg);
// The command line of a new service: exe service run, each part quoted as it needs.
std::string NewCommandLine(std::string_view exe);
// The command line written over an existing service's: always "\"exe\" service run".
std::string UpdatedCommandLine(std::string_view exe);

// ---- The service's main routine ---------------------------------------------------------

// Control requests from the dispatcher's thread, and the end of Serve from
// its task, for the main routine's loop. Shared with that task, which may
// outlive the routine.
class ServiceEvents {
 public:
  // A request beyond kMaxPendingControls is dropped; the control manager asks again.
  void Control(std::uint32_t control);
  // Once, with Serve's result.
  void Served(Result<> result);

  struct Event {
    std::optional<Result<>> served;  // Serve ended (checked first)
    std::uint32_t control = 0;       // else: this request
  };
  // Blocks until a request or Serve's end.
  Event Next();
  // Serve's result if it comes within limit.
  std::optional<Result<>> WaitServed(Duration limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint32_t> controls_;  // guarded by mu_
  std::optional<Result<>> served_;      // guarded by mu_
};

// What the service runs.
struct ServiceRun {
  std::function<void()> openLog;
  // The manager with its control API until stop; on a task of its own.
  std::function<Result<>(std::stop_token stop)> serve;
  Duration stopLimit = service_limits::kStopLimit;
};

struct ExecuteEnd {
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  // Serve had not ended within the stop limit; its task still runs, so the
  // process must end without waiting for it.
  bool abandoned = false;
};

using Report = std::function<void(const ServiceStatus&)>;

// The main routine: start pending, the log, Serve's task, running; then a stop
// or shutdown request (stop pending, cancel, Serve's end awaited up to the
// stop limit) or Serve's own end (exit code 1). Reports stopped last, then returns.
ExecuteEnd Execute(const ServiceRun& run, const std::shared_ptr<ServiceEvents>& events,
                   const Report& report);

// Hands the process to the dispatcher with Execute as the service's routine.
[[nodiscard]] Result<> runService(ServiceManager& scm, ServiceRun run);

// ---- The manager behind the service ---------------------------------------------------

// What serveManager leaves: Serve's result and, when a client would not stop,
// the manager and platform it still uses, which must then outlive it.
struct ServeEnd {
  Result<> result;
  std::unique_ptr<client::Manager> mgr;
  std::unique_ptr<os::Platform> sys;
};

// The manager on cfgPath and its control API on api until stop; importCheck
// decides who may import a device link over the API.
ServeEnd serveManager(const std::string& cfgPath, const std::string& api, std::stop_token stop,
                      std::unique_ptr<os::Platform> sys, client::ManagerOptions opts = {},
                      client::ImportCheck importCheck = {});

// What `service run` runs: the log beside cfgPath, then serveManager with a
// platform from makePlatform; a manager left behind is never destroyed. The
// service serves every user of the PC, so only an elevated administrator
// (importCheck) may give it a device link over the API.
ServiceRun ManagerService(std::string cfgPath, std::string api,
                          std::function<std::unique_ptr<os::Platform>()> makePlatform,
                          client::ImportCheck importCheck = {});

// Sends the process's log to path, with date and time on every line. Creates
// the folder (private); a file above kLogRotateBytes first becomes path +
// ".old", replacing an older one. A file that cannot be opened leaves the log
// where it was.
void logTo(const std::string& path);

// ---- The command's actions ------------------------------------------------------------

using Print = std::function<void(std::string_view text)>;

// Creates the service, or updates an existing one's command line and start type.
[[nodiscard]] Result<> installService(ServiceManager& scm, const Print& print);
// Connects, opens the service, runs action on it and closes both.
[[nodiscard]] Result<> withService(ServiceManager& scm,
                                   const std::function<Result<>(ScHandle)>& action);
// Stops it and waits up to kStopPolls polls; a service not running is no error.
[[nodiscard]] Result<> stopService(ServiceManager& scm, ScHandle service);
[[nodiscard]] Result<> uninstallService(ServiceManager& scm, ScHandle service);

// The `service` command's action, args[0] (matched exactly). scm is null on a
// system without a Windows service manager; run is what the "run" action runs.
[[nodiscard]] Result<> serviceCmd(std::span<const std::string> args, ServiceManager* scm,
                                  const Print& print, const ServiceRun& run);

}  // namespace kestrune::service
