// service.cc: the service's decisions over the control manager's seam. The
// main routine never waits for Serve longer than the stop limit: a manager
// whose client will not stop is left running and the process ends without
// it, so the stopped state it reports is true.
#include "service/service.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "client/control_api.h"
#include "core/log.h"
#include "os/files.h"

namespace kestrune::service {

namespace fs = std::filesystem;
namespace scm = os::windows::scm;

namespace {

// Runs the client manager as a Windows service, and installs, starts, stops and removes that
// service. serviceCmd chooses the action; run hands the dispatcher two callbacks, and the others
// work on handles that close themselves. While the service runs, one ServiceEvents joins three
// parties: the control callback queues requests, the serve thread leaves its result, and Execute's
// loop takes both and answers with status reports. ManagerService's openLog has to run before its
// serve, because serve reads the refusal that openLog may have stored.
fs::path fromUtf8(std::string_view s) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string toUtf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// "15 s", or "250 ms" for a limit of less than whole seconds.
std::string durationText(Duration d) {
  using namespace std::chrono;
  if (d % seconds(1) == Duration::zero())
    return std::to_string(duration_cast<seconds>(d).count()) + " s";
  return std::to_string(duration_cast<milliseconds>(d).count()) + " ms";
}

std::unexpected<Error> sysFail(const os::windows::SysError& e) {
  return std::unexpected(os::windows::ToError(e));
}

// A handle of the control manager, closed with this object.
class Handle {
 public:
  Handle(ServiceManager& scm, ScHandle h) : scm_(scm), h_(h) {}
  ~Handle() { scm_.Close(h_); }
  // A copy would close the same handle twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ScHandle get() const { return h_; }

 private:
  ServiceManager& scm_;
  const ScHandle h_;
};

Result<ScHandle> connect(ServiceManager& scm) {
  auto m = scm.Connect();
  if (!m) return Fail(std::string(service_texts::kNeedsAdmin) + ": " + m.error().message);
  return *m;
}

os::windows::FailureActions recoveryActions() {
  os::windows::FailureActions a;
  a.resetPeriod = service_limits::kFailureResetPeriod;
  a.restartDelays.assign(service_limits::kRestartDelays.begin(),
                         service_limits::kRestartDelays.end());
  // Serve ending by itself reports stopped with exit code 1: without the flag
  // Windows restarts only a service whose process died without a report.
  a.onErrorExit = true;
  return a;
}

// Keeps the state last reported, for interrogation, and counts the check
// points of a pending state.
class StatusReporter {
 public:
  explicit StatusReporter(const Report& report) : report_(report) {}

  void Pending(std::uint32_t state, Duration waitHint) {
    current_ = {};
    current_.state = state;
    // Not reset by Running, so in Execute start pending carries check point 1 and stop pending 2.
    current_.checkPoint = ++checkPoint_;
    current_.waitHint = waitHint;
    report_(current_);
  }
  void Running() {
    current_ = {};
    current_.state = scm::kRunning;
    current_.controlsAccepted = scm::kAcceptStop | scm::kAcceptShutdown;
    report_(current_);
  }
  void Stopped(const ExecuteEnd& end) {
    current_ = {};
    current_.win32ExitCode = end.win32ExitCode;
    current_.serviceSpecificExitCode = end.serviceSpecificExitCode;
    report_(current_);
  }
  void Again() { report_(current_); }

 private:
  const Report& report_;
  ServiceStatus current_;
  std::uint32_t checkPoint_ = 0;
};

}  // namespace

// ---- Quoting ------------------------------------------------------------------------------

std::string QuoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t slashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      // Counted and not yet written, as the number needed depends on what follows: in a\"b the one
      // backslash becomes 2 * 1 + 1 = 3 and then comes the quote, while in a\b it stays one.
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped; others stay as they are.
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, '\\');  // they come before the closing quote
  out += '"';
  return out;
}

std::string NewCommandLine(std::string_view exe) {
  return QuoteArg(exe) + " " + QuoteArg("service") + " " + QuoteArg("run");
}

std::string UpdatedCommandLine(std::string_view exe) {
  // exe goes in without escaping, which does for a Windows path because names there cannot hold a
  // double quote.
  return "\"" + std::string(exe) + "\" service run";
}

// ---- Events -------------------------------------------------------------------------------

void ServiceEvents::Control(std::uint32_t control) {
  {
    std::lock_guard lock(mu_);
    if (controls_.size() >= service_limits::kMaxPendingControls) return;
    controls_.push_back(control);
  }
  cv_.notify_all();
}

void ServiceEvents::Served(Result<> result) {
  {
    std::lock_guard lock(mu_);
    served_ = std::move(result);
  }
  cv_.notify_all();
}

ServiceEvents::Event ServiceEvents::Next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return served_.has_value() || !controls_.empty(); });
  Event e;
  // A stop request still queued when Serve ends is left there, so Execute then reports the failure
  // exit code and not an ordinary stop.
  if (served_) {
    e.served = served_;
    return e;
  }
  e.control = controls_.front();
  controls_.pop_front();
  return e;
}

std::optional<Result<>> ServiceEvents::WaitServed(Duration limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [this] { return served_.has_value(); })) return std::nullopt;
  return served_;
}

// ---- The main routine ---------------------------------------------------------------------

ExecuteEnd Execute(const ServiceRun& run, const std::shared_ptr<ServiceEvents>& events,
                   const Report& report) {
  StatusReporter status(report);
  status.Pending(scm::kStartPending, service_limits::kStartWaitHint);
  // Has to finish before the task starts: ManagerService's openLog may store the refusal that
  // serve then reads on the other thread, and no lock guards it.
  run.openLog();
  Log(std::string(service_texts::kStarting));

  std::stop_source cancel;
  // Captures copies alone, nothing by reference, because after a detach the task goes on when
  // Execute's locals are gone.
  std::thread task(
      [events, serve = run.serve, stop = cancel.get_token()] { events->Served(serve(stop)); });
  // Does not wait for serve to succeed: one that fails at once shows as running, then as stopped
  // with an exit code.
  status.Running();

  ExecuteEnd end;
  for (;;) {
    const ServiceEvents::Event e = events->Next();
    if (e.served) {
      Log("service stopped: " +
          (*e.served ? std::string("the control API ended") : e.served->error().text));
      cancel.request_stop();
      task.join();
      // This value tells Windows to read the service-specific code, so the two are set together,
      // also when Serve ended without an error: nobody had asked it to.
      end.win32ExitCode = scm::kErrorServiceSpecific;
      end.serviceSpecificExitCode = service_consts::kServeEndedExitCode;
      break;
    }
    if (e.control == scm::kControlInterrogate) {
      status.Again();
      continue;
    }
    if (e.control != scm::kControlStop && e.control != scm::kControlShutdown) continue;
    // Sent before the wait so that the hint covers it. The hint is fixed at 15 s + 5 s = 20 s, so
    // run.stopLimit has to stay below that.
    status.Pending(scm::kStopPending, service_limits::kStopWaitHint);
    cancel.request_stop();
    // Whether Serve's result is an error is not asked here: an end that was requested leaves both
    // exit codes at 0.
    if (events->WaitServed(run.stopLimit)) {
      task.join();
    } else {
      task.detach();  // it owns what it uses; the process ends without it
      end.abandoned = true;
      Log("the manager did not stop within " + durationText(run.stopLimit) +
          "; the service stops without it");
    }
    Log(std::string(service_texts::kStopped));
    break;
  }
  // Comes after the last log line, because Windows may end the process as soon as stopped is
  // reported.
  status.Stopped(end);
  return end;
}

Result<> runService(ServiceManager& scm, ServiceRun run) {
  auto events = std::make_shared<ServiceEvents>();
  os::windows::ServiceCallbacks callbacks;
  callbacks.main = [events, run = std::move(run)](const Report& report) {
    (void)Execute(run, events, report);
  };
  callbacks.control = [events](std::uint32_t control) {
    if (control != scm::kControlStop && control != scm::kControlShutdown &&
        control != scm::kControlInterrogate)
      return false;
    events->Control(control);
    return true;
  };
  return scm.RunDispatcher(service_consts::kName, std::move(callbacks));
}

// ---- The manager behind the service --------------------------------------------------------

ServeEnd serveManager(const std::string& cfgPath, const std::string& api, std::stop_token stop,
                      std::unique_ptr<os::Platform> sys, client::ManagerOptions opts,
                      client::ImportCheck importCheck) {
  ServeEnd end;
  // mgr is given *sys and may use it until destroyed; as a local it goes before the parameter sys
  // does.
  auto mgr = client::NewManager(cfgPath, *sys, std::move(opts));
  end.result = client::Serve(*mgr, stop, api, std::move(importCheck));
  // Destroying a manager waits for its clients; one that would not stop
  // would hold the stop for ever.
  if (mgr->LeftBehind()) {
    end.mgr = std::move(mgr);
    end.sys = std::move(sys);
  }
  return end;
}

ServiceRun ManagerService(std::string cfgPath, std::string api,
                          std::function<std::unique_ptr<os::Platform>()> makePlatform,
                          client::ImportCheck importCheck) {
  ServiceRun run;
  const fs::path folder = fromUtf8(cfgPath).parent_path();
  const std::string logPath = toUtf8(folder / service_consts::kLogFile);
  // The service runs as SYSTEM and loads what the folder holds: before it
  // writes a line there, the folder must be one no other user can change.
  auto refusal = std::make_shared<std::optional<Error>>();
  // Returns nothing, so a refusal travels through the shared slot to serve, which ends with it
  // before making a platform or a manager; logTo is skipped too, and the reason goes to the log
  // sink already in place.
  run.openLog = [logPath, folder = toUtf8(folder), refusal] {
    if (auto r = os::SecurePrivateFolder(folder); !r) {
      *refusal = r.error();
      return;
    }
    logTo(logPath);
  };
  run.serve = [cfgPath = std::move(cfgPath), api = std::move(api),
               makePlatform = std::move(makePlatform), importCheck = std::move(importCheck),
               refusal](std::stop_token stop) -> Result<> {
    if (*refusal) return std::unexpected(**refusal);
    ServeEnd end = serveManager(cfgPath, api, stop, makePlatform(), {}, importCheck);
    (void)end.mgr.release();  // left behind: still in use until the process ends
    (void)end.sys.release();
    return end.result;
  };
  return run;
}

void logTo(const std::string& path) {
  const fs::path file = fromUtf8(path);
  (void)os::MakePrivateDirs(toUtf8(file.parent_path()));
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  // A missing file sets ec and skips this. Exactly 5,242,880 bytes is not yet too large. The
  // errors below are not read, so if the rename fails the old file is appended to.
  if (!ec && size > service_limits::kLogRotateBytes) {
    fs::path old = file;
    old += service_consts::kOldLogSuffix;
    fs::remove(old, ec);
    fs::rename(file, old, ec);
  }
  // The sink outlives this call, so it shares ownership of the stream. Binary mode keeps each line
  // end as it was written.
  auto out = std::make_shared<std::ofstream>(file, std::ios::app | std::ios::binary);
  if (!*out) return;
  SetLogSink([out](std::string_view line) {
    out->write(line.data(), static_cast<std::streamsize>(line.size()));
    // Flushed on each line, so nothing is left in the buffer if the process ends without closing
    // the stream, as it may after an abandoned stop.
    out->flush();
  });
  SetLogStamp(LogStamp::DateTime);
}

// ---- The command's actions ------------------------------------------------------------------

Result<> installService(ServiceManager& scm, const Print& print) {
  auto exe = scm.ExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  auto m = connect(scm);
  if (!m) return std::unexpected(m.error());
  // Declared before the service's Handle, so it closes after it: destructors run in reverse order.
  const Handle manager(scm, *m);
  auto existing = scm.Open(manager.get(), service_consts::kName);
  if (!existing) {
    os::windows::ServiceConfig config;
    config.binaryPath = NewCommandLine(*exe);
    config.displayName = service_consts::kDisplayName;
    auto made = scm.Create(manager.get(), service_consts::kName, config);
    if (!made) return sysFail(made.error());
    const Handle service(scm, *made);
    // The service exists from here on: an error now leaves it installed, and the next install
    // takes the update path below.
    if (auto r = scm.SetDescription(service.get(), service_consts::kDescription); !r)
      return sysFail(r.error());
    (void)scm.SetFailureActions(service.get(), recoveryActions());  // the service runs without
    print(service_texts::kInstalled);
    return {};
  }
  const Handle service(scm, *existing);
  auto config = scm.QueryConfig(service.get());
  if (!config) return sysFail(config.error());
  // Changing a queried configuration keeps the rest of it, such as a display name altered by hand.
  // Description and recovery actions are not touched, and nothing is printed.
  config->binaryPath = UpdatedCommandLine(*exe);
  config->startType = scm::kAutoStart;
  if (auto r = scm.ChangeConfig(service.get(), *config); !r) return sysFail(r.error());
  return {};
}

Result<> withService(ServiceManager& scm, const std::function<Result<>(ScHandle)>& action) {
  auto m = connect(scm);
  if (!m) return std::unexpected(m.error());
  const Handle manager(scm, *m);
  auto s = scm.Open(manager.get(), service_consts::kName);
  if (!s) return Fail("service " + std::string(service_consts::kName) + ": " + s.error().message);
  const Handle service(scm, *s);
  // The handle is only lent: it closes on return, so action must not keep it.
  return action(service.get());
}

Result<> stopService(ServiceManager& scm, ScHandle service) {
  auto state = scm.Control(service, scm::kControlStop);
  if (!state) {
    if (state.error().code == scm::kErrorServiceNotActive) return {};
    return sysFail(state.error());
  }
  std::uint32_t last = *state;
  // A service already stopped costs no sleep; otherwise 40 polls of 500 ms give 20 s, more than
  // the 15 s that Execute gives the manager by default.
  for (int polls = 0; last != scm::kStopped && polls < service_limits::kStopPolls; ++polls) {
    scm.Sleep(service_limits::kStopPollPeriod);
    auto now = scm.QueryState(service);
    if (!now) return sysFail(now.error());
    last = *now;
  }
  return {};  // also when it has not stopped yet: it was asked to
}

Result<> uninstallService(ServiceManager& scm, ScHandle service) {
  (void)stopService(scm, service);
  // Tried even when the stop failed or ran out of time. Windows just marks a service that is still
  // running and removes it once it has stopped and its last handle is closed.
  if (auto r = scm.Delete(service); !r) return sysFail(r.error());
  return {};
}

Result<> serviceCmd(std::span<const std::string> args, ServiceManager* scm, const Print& print,
                    const ServiceRun& run) {
  if (args.empty()) return Fail(std::string(service_texts::kUsage));
  const std::string& action = args[0];
  const std::array<std::string_view, 5> actions = {"install", "uninstall", "start", "stop", "run"};
  if (std::find(actions.begin(), actions.end(), action) == actions.end())
    return Fail("unknown service command " + Quote(action));
  if (scm == nullptr)
    return Fail("service " + action + ": " + std::string(service_texts::kNoServices));
  if (action == "install") return installService(*scm, print);
  if (action == "uninstall")
    return withService(*scm, [scm](ScHandle s) { return uninstallService(*scm, s); });
  if (action == "start")
    return withService(*scm, [scm](ScHandle s) -> Result<> {
      if (auto r = scm->Start(s); !r) return sysFail(r.error());
      return {};
    });
  if (action == "stop")
    return withService(*scm, [scm](ScHandle s) { return stopService(*scm, s); });
  return runService(*scm, run);
}

}  // namespace kestrune::service
