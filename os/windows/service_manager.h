// service_manager.h: the Windows service control manager behind a thin
// seam, in portable records: connecting, creating, configuring, starting,
// stopping and deleting a service, and handing the process to the service
// dispatcher. service/ makes every decision above it; service_manager.cc
// implements it on Windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "os/windows/sys_error.h"

namespace kestrune::os::windows {

// Numbers of the service control manager, as Windows defines them.
namespace scm {
inline constexpr std::uint32_t kOwnProcess = 0x10;  // SERVICE_WIN32_OWN_PROCESS
inline constexpr std::uint32_t kAutoStart = 2;
inline constexpr std::uint32_t kErrorNormal = 1;

inline constexpr std::uint32_t kStopped = 1;
inline constexpr std::uint32_t kStartPending = 2;
inline constexpr std::uint32_t kStopPending = 3;
inline constexpr std::uint32_t kRunning = 4;

inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;

inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorServiceSpecific = 1066;  // see serviceSpecificExitCode
}  // namespace scm

using ScHandle = std::uintptr_t;

// The part of a service's configuration that the program sets.
struct ServiceConfig {
  std::uint32_t serviceType = scm::kOwnProcess;
  std::uint32_t startType = scm::kAutoStart;
  std::uint32_t errorControl = scm::kErrorNormal;
  std::string binaryPath;  // the command line, quoted as it is meant
  std::string displayName;
};

// What the system does when the service fails: restart after each delay in
// turn (the last for every later failure); the count starts again after resetPeriod.
struct FailureActions {
  Duration resetPeriod{};
  std::vector<Duration> restartDelays;
  // Also when the service reports stopped with an exit code other than 0 (the
  // failure actions flag); otherwise only when its process ends without
  // reporting stopped.
  bool onErrorExit = false;
};

struct ServiceStatus {
  std::uint32_t state = scm::kStopped;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  Duration waitHint{};

  bool operator==(const ServiceStatus&) const = default;
};

// What the dispatcher calls.
struct ServiceCallbacks {
  // On the service's own thread: its main routine. report sends a status to
  // the control manager; the routine returns after reporting it stopped.
  std::function<void(const std::function<void(const ServiceStatus&)>& report)> main;
  // On the dispatcher's thread, for each control request; false: not accepted.
  std::function<bool(std::uint32_t control)> control;
};

// The control manager's calls, one method each (Windows' own names are macros).
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  [[nodiscard]] virtual SysResult<ScHandle> Connect() = 0;  // OpenSCManager, full access
  [[nodiscard]] virtual SysResult<ScHandle> Open(ScHandle scm,
                                                 std::string_view name) = 0;  // OpenService
  [[nodiscard]] virtual SysResult<ScHandle> Create(ScHandle scm, std::string_view name,
                                                   const ServiceConfig& config) = 0;
  // ChangeServiceConfig2 with the description, and with the failure actions
  // and their flag.
  [[nodiscard]] virtual SysResult<> SetDescription(ScHandle service, std::string_view text) = 0;
  [[nodiscard]] virtual SysResult<> SetFailureActions(ScHandle service,
                                                      const FailureActions& actions) = 0;
  [[nodiscard]] virtual SysResult<ServiceConfig> QueryConfig(ScHandle service) = 0;
  // ChangeServiceConfig: what config does not carry stays as it is.
  [[nodiscard]] virtual SysResult<> ChangeConfig(ScHandle service, const ServiceConfig& config) = 0;
  [[nodiscard]] virtual SysResult<> Start(ScHandle service) = 0;
  // ControlService: the state the service reported back.
  [[nodiscard]] virtual SysResult<std::uint32_t> Control(ScHandle service,
                                                         std::uint32_t control) = 0;
  [[nodiscard]] virtual SysResult<std::uint32_t> QueryState(ScHandle service) = 0;
  [[nodiscard]] virtual SysResult<> Delete(ScHandle service) = 0;
  virtual void Close(ScHandle h) = 0;  // CloseServiceHandle

  // The running program's full path.
  [[nodiscard]] virtual Result<std::string> ExecutablePath() = 0;
  // Between status polls.
  virtual void Sleep(Duration d) = 0;
  // Hands the process to the service dispatcher under name; returns when the
  // service has stopped, or at once with the dispatcher's error (as when the
  // process was not started by the control manager).
  [[nodiscard]] virtual Result<> RunDispatcher(std::string_view name,
                                               ServiceCallbacks callbacks) = 0;
};

// The control manager of this system; null where there is none (not Windows).
std::unique_ptr<ServiceManager> SystemServiceManager();

}  // namespace kestrune::os::windows
