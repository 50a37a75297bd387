// service_fake_scm.h: a service control manager for the service's tests. It
// keeps one service (installed or not, its configuration and state), records
// every call, fails calls on demand, sleeps in virtual time, and runs a
// dispatched service's routine on a thread of its own while the test sends
// control requests.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/windows/service_manager.h"

namespace kestrune::fakes {

using namespace os::windows;

class FakeServiceManager final : public ServiceManager {
 public:
  // The system's state.
  bool installed = false;
  ServiceConfig config;
  std::string description;
  std::optional<FailureActions> failureActions;
  std::uint32_t state = scm::kStopped;
  // After a stop request the service reports stop pending for this many
  // queries, then stopped; below 0: it never stops.
  int queriesUntilStopped = 0;
  std::string exePath = "C:\\Program Files\\Kestrune\\kestrune.exe";
  bool startedByManager = true;  // false: the dispatcher refuses, as from a console

  // Observations.
  std::vector<std::string> calls;
  std::vector<Duration> sleeps;
  int handlesOpen = 0;

  // Every later call named call fails with code and message.
  void FailCall(const std::string& call, std::uint32_t code, std::string message) {
    failures_[call] = {code, std::move(message)};
  }

  SysResult<ScHandle> Connect() override {
    if (auto e = call("Connect")) return std::unexpected(*e);
    return open();
  }
  SysResult<ScHandle> Open(ScHandle, std::string_view name) override {
    if (auto e = call("Open " + std::string(name))) return std::unexpected(*e);
    if (!installed)
      return SysFail("OpenService", 1060,
                     "The specified service does not exist as an installed service.");
    return open();
  }
  SysResult<ScHandle> Create(ScHandle, std::string_view name, const ServiceConfig& c) override {
    if (auto e = call("Create " + std::string(name))) return std::unexpected(*e);
    installed = true;
    config = c;
    return open();
  }
  SysResult<> SetDescription(ScHandle, std::string_view text) override {
    if (auto e = call("SetDescription")) return std::unexpected(*e);
    description = text;
    return {};
  }
  SysResult<> SetFailureActions(ScHandle, const FailureActions& a) override {
    if (auto e = call("SetFailureActions")) return std::unexpected(*e);
    failureActions = a;
    return {};
  }
  SysResult<ServiceConfig> QueryConfig(ScHandle) override {
    if (auto e = call("QueryConfig")) return std::unexpected(*e);
    return config;
  }
  SysResult<> ChangeConfig(ScHandle, const ServiceConfig& c) override {
    if (auto e = call("ChangeConfig")) return std::unexpected(*e);
    config = c;
    return {};
  }
  SysResult<> Start(ScHandle) override {
    if (auto e = call("Start")) return std::unexpected(*e);
    if (state != scm::kStopped)
      return SysFail("StartService", 1056, "An instance of the service is already running.");
    state = scm::kRunning;
    return {};
  }
  SysResult<std::uint32_t> Control(ScHandle, std::uint32_t control) override {
    if (auto e = call("Control " + std::to_string(control))) return std::unexpected(*e);
    if (state == scm::kStopped)
      return SysFail("ControlService", scm::kErrorServiceNotActive,
                     "The service has not been started.");
    state = queriesUntilStopped == 0 ? scm::kStopped : scm::kStopPending;
    return state;
  }
  SysResult<std::uint32_t> QueryState(ScHandle) override {
    if (auto e = call("QueryState")) return std::unexpected(*e);
    if (state == scm::kStopPending && queriesUntilStopped > 0 && --queriesUntilStopped == 0)
      state = scm::kStopped;
    return state;
  }
  SysResult<> Delete(ScHandle) override {
    if (auto e = call("Delete")) return std::unexpected(*e);
    installed = false;
    return {};
  }
  void Close(ScHandle) override { --handlesOpen; }

  Result<std::string> ExecutablePath() override {
    if (auto e = call("ExecutablePath")) return Fail(e->message);
    return exePath;
  }
  void Sleep(Duration d) override { sleeps.push_back(d); }

  // Runs the routine on its own thread, as the dispatcher does, and returns
  // when it has returned.
  Result<> RunDispatcher(std::string_view name, ServiceCallbacks cb) override {
    (void)call("RunDispatcher " + std::string(name));
    if (!startedByManager)
      return Fail(
          "StartServiceCtrlDispatcher: The service process could not connect to the service "
          "controller.");
    {
      std::lock_guard lock(mu_);
      callbacks_ = cb;
    }
    std::thread service([&] {
      cb.main([this](const ServiceStatus& s) {
        {
          std::lock_guard lock(mu_);
          reports_.push_back(s);
        }
        cv_.notify_all();
      });
    });
    service.join();
    return {};
  }

  // A control request from the dispatcher's thread; false: not accepted.
  bool SendControl(std::uint32_t control) {
    std::function<bool(std::uint32_t)> handler;
    {
      std::lock_guard lock(mu_);
      handler = callbacks_.control;
    }
    return handler(control);
  }
  std::vector<ServiceStatus> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // Waits until n statuses were reported.
  void AwaitReports(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reports_.size() >= n; });
  }

 private:
  std::optional<SysError> call(const std::string& line) {
    calls.push_back(line);
    const std::string name = line.substr(0, line.find(' '));
    auto it = failures_.find(name);
    if (it == failures_.end()) return std::nullopt;
    return SysError{name, it->second.first, it->second.second};
  }
  ScHandle open() { return static_cast<ScHandle>(++handlesOpen); }

  std::map<std::string, std::pair<std::uint32_t, std::string>> failures_;
  std::mutex mu_;
  std::condition_variable cv_;
  ServiceCallbacks callbacks_;          // guarded by mu_
  std::vector<ServiceStatus> reports_;  // guarded by mu_
};

}  // namespace kestrune::fakes
