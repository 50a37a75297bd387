// service_manager.cc: the service control manager's seam on Windows, and the
// dispatcher that runs the service's routine on its own thread while the
// control requests arrive on the dispatcher's.
#include "os/windows/service_manager.h"

// clang-format off
#include <windows.h>
// clang-format on

#include <thread>
#include <vector>

#include "core/log.h"
#include "os/windows/text.h"

namespace kestrune::os::windows {

namespace {

using windows_text::narrow;
using windows_text::systemError;
using windows_text::widen;

std::unexpected<SysError> failed(const char* call) {
  const DWORD code = GetLastError();
  return SysFail(call, code, systemError(code));
}

SC_HANDLE sc(ScHandle h) { return reinterpret_cast<SC_HANDLE>(h); }
ScHandle handle(SC_HANDLE h) { return reinterpret_cast<ScHandle>(h); }

DWORD millis(Duration d) {
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The one service this process runs, for the dispatcher's callbacks.
struct Dispatch {
  std::wstring name;
  ServiceCallbacks callbacks;
  SERVICE_STATUS_HANDLE status = nullptr;  // set on the service's thread before its routine runs
};

Dispatch& dispatch() {
  static Dispatch d;
  return d;
}

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* d = static_cast<Dispatch*>(context);
  return d->callbacks.control(control) ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  Dispatch& d = dispatch();
  d.status = RegisterServiceCtrlHandlerExW(d.name.c_str(), controlHandler, &d);
  if (d.status == nullptr) {
    Log("RegisterServiceCtrlHandlerEx: " + systemError(GetLastError()));
    return;
  }
  d.callbacks.main([&d](const ServiceStatus& s) {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = s.state;
    st.dwControlsAccepted = s.controlsAccepted;
    st.dwWin32ExitCode = s.win32ExitCode;
    st.dwServiceSpecificExitCode = s.serviceSpecificExitCode;
    st.dwCheckPoint = s.checkPoint;
    st.dwWaitHint = millis(s.waitHint);
    if (SetServiceStatus(d.status, &st) == 0)
      Log("SetServiceStatus: " + systemError(GetLastError()));
  });
}

class RealServiceManager final : public ServiceManager {
 public:
  SysResult<ScHandle> Connect() override {
    const SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (h == nullptr) return failed("OpenSCManager");
    return handle(h);
  }

  SysResult<ScHandle> Open(ScHandle scm, std::string_view name) override {
    const SC_HANDLE h = OpenServiceW(sc(scm), widen(name).c_str(), SERVICE_ALL_ACCESS);
    if (h == nullptr) return failed("OpenService");
    return handle(h);
  }

  SysResult<ScHandle> Create(ScHandle scm, std::string_view name, const ServiceConfig& c) override {
    // No group, no dependencies; the account is LocalSystem.
    const SC_HANDLE h =
        CreateServiceW(sc(scm), widen(name).c_str(), widen(c.displayName).c_str(),
                       SERVICE_ALL_ACCESS, c.serviceType, c.startType, c.errorControl,
                       widen(c.binaryPath).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (h == nullptr) return failed("CreateService");
    return handle(h);
  }

  SysResult<> SetDescription(ScHandle service, std::string_view text) override {
    std::wstring w = widen(text);
    SERVICE_DESCRIPTIONW d{w.data()};
    if (ChangeServiceConfig2W(sc(service), SERVICE_CONFIG_DESCRIPTION, &d) == 0)
      return failed("ChangeServiceConfig2");
    return {};
  }

  SysResult<> SetFailureActions(ScHandle service, const FailureActions& a) override {
    std::vector<SC_ACTION> actions;
    for (const Duration d : a.restartDelays) actions.push_back({SC_ACTION_RESTART, millis(d)});
    SERVICE_FAILURE_ACTIONSW f{};
    f.dwResetPeriod = millis(a.resetPeriod) / 1000;  // in seconds
    f.cActions = static_cast<DWORD>(actions.size());
    f.lpsaActions = actions.data();
    if (ChangeServiceConfig2W(sc(service), SERVICE_CONFIG_FAILURE_ACTIONS, &f) == 0)
      return failed("ChangeServiceConfig2");
    SERVICE_FAILURE_ACTIONS_FLAG flag{a.onErrorExit ? TRUE : FALSE};
    if (ChangeServiceConfig2W(sc(service), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) == 0)
      return failed("ChangeServiceConfig2");
    return {};
  }

  SysResult<ServiceConfig> QueryConfig(ScHandle service) override {
    DWORD need = 0;
    QueryServiceConfigW(sc(service), nullptr, 0, &need);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return failed("QueryServiceConfig");
    // QUERY_SERVICE_CONFIGW holds pointers: room aligned for them.
    std::vector<std::uint64_t> buf((need + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (QueryServiceConfigW(sc(service), q, need, &need) == 0) return failed("QueryServiceConfig");
    ServiceConfig c;
    c.serviceType = q->dwServiceType;
    c.startType = q->dwStartType;
    c.errorControl = q->dwErrorControl;
    c.binaryPath = q->lpBinaryPathName != nullptr ? narrow(q->lpBinaryPathName) : "";
    c.displayName = q->lpDisplayName != nullptr ? narrow(q->lpDisplayName) : "";
    return c;
  }

  SysResult<> ChangeConfig(ScHandle service, const ServiceConfig& c) override {
    // Group, dependencies, account and password: no change.
    if (ChangeServiceConfigW(sc(service), c.serviceType, c.startType, c.errorControl,
                             widen(c.binaryPath).c_str(), nullptr, nullptr, nullptr, nullptr,
                             nullptr, widen(c.displayName).c_str()) == 0)
      return failed("ChangeServiceConfig");
    return {};
  }

  SysResult<> Start(ScHandle service) override {
    if (StartServiceW(sc(service), 0, nullptr) == 0) return failed("StartService");
    return {};
  }

  SysResult<std::uint32_t> Control(ScHandle service, std::uint32_t control) override {
    SERVICE_STATUS st{};
    if (::ControlService(sc(service), control, &st) == 0) return failed("ControlService");
    return st.dwCurrentState;
  }

  SysResult<std::uint32_t> QueryState(ScHandle service) override {
    SERVICE_STATUS_PROCESS st{};
    DWORD need = 0;
    if (QueryServiceStatusEx(sc(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st),
                             sizeof st, &need) == 0)
      return failed("QueryServiceStatusEx");
    return st.dwCurrentState;
  }

  SysResult<> Delete(ScHandle service) override {
    if (::DeleteService(sc(service)) == 0) return failed("DeleteService");
    return {};
  }

  void Close(ScHandle h) override { ::CloseServiceHandle(sc(h)); }

  Result<std::string> ExecutablePath() override {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (n == 0) return Fail("GetModuleFileName: " + systemError(GetLastError()));
      if (n < path.size()) {
        path.resize(n);
        return narrow(path);
      }
      path.resize(path.size() * 2);  // cut short: try with more room
    }
  }

  void Sleep(Duration d) override { std::this_thread::sleep_for(d); }

  Result<> RunDispatcher(std::string_view name, ServiceCallbacks callbacks) override {
    Dispatch& d = dispatch();
    d.name = widen(name);
    d.callbacks = std::move(callbacks);
    SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), serviceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table) == 0)
      return Fail("StartServiceCtrlDispatcher: " + systemError(GetLastError()));
    return {};
  }
};

}  // namespace

std::unique_ptr<ServiceManager> SystemServiceManager() {
  return std::make_unique<RealServiceManager>();
}

}  // namespace kestrune::os::windows
