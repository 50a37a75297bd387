// service_test.cc: the Windows service's decisions against a fake control
// manager: quoting, the actions and their texts, the status reports of the
// main routine with its stop limit, and the log file's one rotation at start.
#include "service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "core/config.h"
#include "core/log.h"
#include "os/files.h"
#include "tests/fakes/fake_platform.h"
#include "tests/service/service_fake_scm.h"
#include "tests/support/support.h"

namespace kestrune::service {
namespace {

using namespace std::chrono_literals;
using fakes::FakeServiceManager;
namespace scm = os::windows::scm;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

struct Printed {
  Print print() {
    return [this](std::string_view s) { out += s; };
  }
  std::string out;
};

Result<> command(std::vector<std::string> args, ServiceManager* scm, Printed& p,
                 const ServiceRun& run = {}) {
  return serviceCmd(args, scm, p.print(), run);
}

ServiceStatus status(std::uint32_t state, std::uint32_t accepts, std::uint32_t checkPoint,
                     Duration hint, std::uint32_t exit = 0, std::uint32_t specific = 0) {
  ServiceStatus s;
  s.state = state;
  s.controlsAccepted = accepts;
  s.checkPoint = checkPoint;
  s.waitHint = hint;
  s.win32ExitCode = exit;
  s.serviceSpecificExitCode = specific;
  return s;
}

// ---- Quoting ------------------------------------------------------------------------------

TEST(ServiceQuoting, QuotesOnlyWhatTheWindowsRulesNeed) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  const Case cases[] = {
      {R"(C:\Kestrune\kestrune.exe)", R"(C:\Kestrune\kestrune.exe)"},
      {R"(C:\Program Files\Kestrune\kestrune.exe)", R"("C:\Program Files\Kestrune\kestrune.exe")"},
      {"a\tb", "\"a\tb\""},
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},             // the backslash before a quote doubles
      {R"(C:\my dir\)", R"("C:\my dir\\")"},  // and so does one before the closing quote
      {R"(C:\a\b c)", R"("C:\a\b c")"},       // others stay single
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteArg(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(NewCommandLine(R"(C:\Kestrune\kestrune.exe)"),
            R"(C:\Kestrune\kestrune.exe service run)");
  EXPECT_EQ(NewCommandLine(R"(C:\Program Files\K\kestrune.exe)"),
            R"("C:\Program Files\K\kestrune.exe" service run)");
  EXPECT_EQ(UpdatedCommandLine(R"(C:\Kestrune\kestrune.exe)"),
            R"("C:\Kestrune\kestrune.exe" service run)");
}

// ---- The command ----------------------------------------------------------------------------

TEST(ServiceCommand, TheActionWordIsExactAndRequired) {
  FakeServiceManager fake;
  Printed p;
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  const Case cases[] = {
      {{}, "usage: kestrune service install|uninstall|start|stop|run|cleanup"},
      {{"Install"}, "unknown service command \"Install\""},
      {{"re\"start\n"}, "unknown service command \"re\\\"start\\n\""},
      {{""}, "unknown service command \"\""},
  };
  for (const Case& c : cases) {
    auto r = command(c.args, &fake, p);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.text);
  }
  EXPECT_THAT(fake.calls, IsEmpty());
  auto none = command({"install"}, nullptr, p);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text,
            "service install: Windows services are not available on this system");
}

// The command line's `service`, on this system, which has no Windows service
// manager: the flags after the action are read, and every action says why it
// cannot run.
TEST(ServiceCommand, AnswersClearlyWithoutAWindowsServiceManager) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  const Case cases[] = {
      {{}, "usage: kestrune service install|uninstall|start|stop|run|cleanup"},
      {{"Install"}, "unknown service command \"Install\""},
      {{"install", "-config", "x.json", "-api", "127.0.0.1:1"},
       "service install: Windows services are not available on this system"},
      {{"run"}, "service run: Windows services are not available on this system"},
  };
  for (const Case& c : cases) {
    auto r = cli::runCmd("service", c.args);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(ServiceInstall, CreatesTheServiceWithItsRecoveryActions) {
  FakeServiceManager fake;
  Printed p;
  auto r = command({"install"}, &fake, p);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(p.out, "service installed\n");
  EXPECT_EQ(fake.config.serviceType, scm::kOwnProcess);
  EXPECT_EQ(fake.config.startType, scm::kAutoStart);
  EXPECT_EQ(fake.config.errorControl, scm::kErrorNormal);
  EXPECT_EQ(fake.config.displayName, "Kestrune");
  EXPECT_EQ(fake.config.binaryPath, R"("C:\Program Files\Kestrune\kestrune.exe" service run)");
  EXPECT_EQ(fake.description,
            "Bonds every internet connection of this PC (Wi-Fi, Ethernet, USB phones) into one "
            "through the Kestrune server.");
  ASSERT_TRUE(fake.failureActions);
  EXPECT_EQ(fake.failureActions->resetPeriod, 86400s);
  EXPECT_THAT(fake.failureActions->restartDelays, ElementsAre(5s, 10s, 30s));
  EXPECT_TRUE(fake.failureActions->onErrorExit);  // Serve's own end (code 1) restarts too
  EXPECT_EQ(fake.handlesOpen, 0);
}

TEST(ServiceInstall, ASecondInstallUpdatesCommandLineAndStartTypeOnly) {
  FakeServiceManager fake;
  fake.exePath = R"(C:\Kestrune\kestrune.exe)";
  Printed p;
  ASSERT_TRUE(command({"install"}, &fake, p));
  EXPECT_EQ(fake.config.binaryPath, R"(C:\Kestrune\kestrune.exe service run)");
  fake.config.startType = 3;  // someone set it to manual
  fake.config.displayName = "Renamed";
  fake.failureActions.reset();
  p.out.clear();

  auto r = command({"install"}, &fake, p);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(fake.config.binaryPath, R"("C:\Kestrune\kestrune.exe" service run)");
  EXPECT_EQ(fake.config.startType, scm::kAutoStart);
  EXPECT_EQ(fake.config.displayName, "Renamed");
  EXPECT_FALSE(fake.failureActions);  // not touched
  EXPECT_EQ(fake.handlesOpen, 0);
}

TEST(ServiceInstall, ErrorsSayWhereTheyCameFrom) {
  struct Case {
    const char* failCall;
    const char* text;  // empty: success
  };
  const Case cases[] = {
      {"Connect", "service manager (run as administrator): Access is denied."},
      {"Create", "Create: Access is denied."},
      {"SetDescription", "SetDescription: Access is denied."},
      {"SetFailureActions", ""},  // the service runs without them
      {"ExecutablePath", "Access is denied."},
  };
  for (const Case& c : cases) {
    FakeServiceManager fake;
    fake.FailCall(c.failCall, 5, "Access is denied.");
    Printed p;
    auto r = command({"install"}, &fake, p);
    if (*c.text == '\0') {
      EXPECT_TRUE(r) << c.failCall;
      EXPECT_EQ(p.out, "service installed\n");
    } else {
      ASSERT_FALSE(r) << c.failCall;
      EXPECT_EQ(r.error().text, c.text);
    }
    EXPECT_EQ(fake.handlesOpen, 0) << c.failCall;
  }
}

TEST(ServiceActions, WorkOnTheInstalledServiceOnly) {
  FakeServiceManager fake;
  Printed p;
  for (const char* action : {"start", "stop", "uninstall"}) {
    auto r = command({action}, &fake, p);
    ASSERT_FALSE(r) << action;
    EXPECT_EQ(r.error().text,
              "service Kestrune: The specified service does not exist as an installed service.");
  }
  fake.FailCall("Connect", 5, "Access is denied.");
  auto denied = command({"stop"}, &fake, p);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text, "service manager (run as administrator): Access is denied.");
  EXPECT_EQ(fake.handlesOpen, 0);
}

TEST(ServiceActions, StartingARunningServiceGivesTheSystemsError) {
  FakeServiceManager fake;
  fake.installed = true;
  Printed p;
  ASSERT_TRUE(command({"start"}, &fake, p));
  EXPECT_EQ(fake.state, scm::kRunning);
  auto again = command({"start"}, &fake, p);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "StartService: An instance of the service is already running.");
}

TEST(ServiceStop, PollsTheStateEveryHalfSecondUpToFortyTimes) {
  struct Case {
    std::uint32_t state;
    int queriesUntilStopped;
    std::size_t sleeps;
  };
  const Case cases[] = {
      {scm::kStopped, 0, 0},  // not running: success at once
      {scm::kRunning, 0, 0},  // stopped straight away
      {scm::kRunning, 3, 3},
      {scm::kRunning, -1, 40},  // never stops: still success after the 40th poll
  };
  for (const Case& c : cases) {
    FakeServiceManager fake;
    fake.installed = true;
    fake.state = c.state;
    fake.queriesUntilStopped = c.queriesUntilStopped;
    Printed p;
    auto r = command({"stop"}, &fake, p);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(fake.sleeps.size(), c.sleeps) << c.queriesUntilStopped;
    for (const Duration d : fake.sleeps) EXPECT_EQ(d, 500ms);
  }

  FakeServiceManager fake;
  fake.installed = true;
  fake.state = scm::kRunning;
  fake.queriesUntilStopped = 5;
  fake.FailCall("QueryState", 6, "The handle is invalid.");
  Printed p;
  auto r = command({"stop"}, &fake, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "QueryState: The handle is invalid.");
}

TEST(ServiceUninstall, StopsThenDeletesWhateverTheStopSaid) {
  FakeServiceManager fake;
  fake.installed = true;
  fake.state = scm::kRunning;
  fake.FailCall("Control", 1061, "The service cannot accept control messages at this time.");
  Printed p;
  auto r = command({"uninstall"}, &fake, p);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(fake.installed);
  EXPECT_THAT(fake.calls, ElementsAre("Connect", "Open Kestrune", "Control 1", "Delete"));

  fake.installed = true;
  fake.FailCall("Delete", 1072, "The specified service has been marked for deletion.");
  auto marked = command({"uninstall"}, &fake, p);
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().text, "Delete: The specified service has been marked for deletion.");
}

// ---- The main routine -------------------------------------------------------------------------

// A Serve that runs until stopped (or until released, when it ignores stop).
struct FakeServe {
  ServiceRun run(Duration stopLimit = service_limits::kStopLimit) {
    ServiceRun r;
    r.openLog = [this] { logOpened = true; };
    r.serve = [this](std::stop_token stop) -> Result<> {
      std::unique_lock lock(mu);
      if (ignoreStop)
        cv.wait(lock, [&] { return released; });
      else
        cv.wait(lock, stop, [&] { return released; });
      ended = true;
      cv.notify_all();
      return result;
    };
    r.stopLimit = stopLimit;
    return r;
  }
  void release() {
    std::unique_lock lock(mu);
    released = true;
    cv.notify_all();
    cv.wait(lock, [&] { return ended; });
  }

  std::mutex mu;
  std::condition_variable_any cv;
  bool ignoreStop = false;  // guarded by mu
  bool released = false;    // guarded by mu
  bool ended = false;       // guarded by mu
  Result<> result;          // guarded by mu
  bool logOpened = false;
};

TEST(ServiceRun, ReportsStartRunningStopPendingAndStoppedInOrder) {
  support::LogLines log;
  FakeServiceManager fake;
  FakeServe serve;
  Printed p;
  auto done =
      std::async(std::launch::async, [&] { return command({"run"}, &fake, p, serve.run()); });
  fake.AwaitReports(2);
  EXPECT_TRUE(fake.SendControl(scm::kControlInterrogate));
  fake.AwaitReports(3);
  EXPECT_FALSE(fake.SendControl(6));  // pause: not accepted
  EXPECT_TRUE(fake.SendControl(scm::kControlStop));
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().text;

  const ServiceStatus running = status(scm::kRunning, 5, 0, {});
  EXPECT_THAT(fake.Reports(),
              ElementsAre(status(scm::kStartPending, 0, 1, 10s), running, running,
                          status(scm::kStopPending, 0, 2, 20s), status(scm::kStopped, 0, 0, {})));
  EXPECT_TRUE(serve.logOpened);
  EXPECT_THAT(log.All(), ElementsAre("Kestrune service starting", "Kestrune service stopped"));
}

TEST(ServiceRun, AServeThatEndsByItselfStopsTheServiceWithCodeOne) {
  support::LogLines log;
  FakeServe serve;
  serve.result = Fail("listen tcp 127.0.0.1:7777: address in use");
  serve.released = true;
  auto events = std::make_shared<ServiceEvents>();
  std::vector<ServiceStatus> reports;
  const ExecuteEnd end =
      Execute(serve.run(), events, [&](const ServiceStatus& s) { reports.push_back(s); });
  EXPECT_FALSE(end.abandoned);
  EXPECT_EQ(reports.back(), status(scm::kStopped, 0, 0, {}, 1066, 1));
  EXPECT_THAT(log.All(), ElementsAre("Kestrune service starting",
                                     "service stopped: listen tcp 127.0.0.1:7777: address in use"));
}

TEST(ServiceRun, AManagerThatWillNotStopIsLeftBehindAtTheLimit) {
  support::LogLines log;
  FakeServe serve;
  serve.ignoreStop = true;
  auto events = std::make_shared<ServiceEvents>();
  std::vector<ServiceStatus> reports;
  events->Control(scm::kControlStop);
  auto done = std::async(std::launch::async, [&] {
    return Execute(serve.run(100ms), events, [&](const ServiceStatus& s) { reports.push_back(s); });
  });
  // Lets Serve end before the wait for Execute, should that wait for it.
  const std::shared_ptr<void> release(nullptr, [&](void*) { serve.release(); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);  // not for ever
  const ExecuteEnd end = done.get();
  EXPECT_TRUE(end.abandoned);
  EXPECT_EQ(reports.back(), status(scm::kStopped, 0, 0, {}));
  EXPECT_THAT(log.All(),
              ElementsAre("Kestrune service starting",
                          "the manager did not stop within 100 ms; the service stops without it",
                          "Kestrune service stopped"));
}

TEST(ServiceRun, FromAConsoleTheDispatchersErrorIsReturned) {
  FakeServiceManager fake;
  fake.startedByManager = false;
  Printed p;
  auto r = command({"run"}, &fake, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "StartServiceCtrlDispatcher: The service process could not connect to the service "
            "controller.");
}

// ---- The manager behind the service ---------------------------------------------------------

TEST(ServiceManagerRun, AClientThatWillNotStopDoesNotHoldTheStop) {
  support::TempDir tmp;
  const std::string cfgPath = (tmp.path() / "config.json").string();
  ASSERT_TRUE(os::WritePrivateFile(cfgPath, core::EncodeFile(support::testConfig())));
  auto owned = std::make_unique<fakes::FakePlatform>();
  fakes::FakePlatform& sys = *owned;
  sys.BlockNetworks(true);  // the client's first refresh never returns
  client::ManagerOptions opts;
  opts.stopWait = 50ms;

  std::stop_source stop;
  auto served = std::async(std::launch::async, [&] {
    return serveManager(cfgPath, "127.0.0.1:0", stop.get_token(), std::move(owned), opts);
  });
  // Should the test fail, the client is let go before the wait for Serve's end.
  bool released = false;
  const std::shared_ptr<void> letGo(nullptr, [&](void*) {
    if (!released) sys.BlockNetworks(false);
  });
  ASSERT_TRUE(support::waitFor([&] { return sys.NetworksBlocked(); }));
  stop.request_stop();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);  // not held by the client
  ServeEnd end = served.get();
  EXPECT_TRUE(end.result) << end.result.error().text;
  ASSERT_TRUE(end.mgr);  // still in use: handed back, not destroyed
  ASSERT_TRUE(end.sys);

  sys.BlockNetworks(false);  // now it can end, and both can go
  released = true;
  end.mgr.reset();
  end.sys.reset();
}

// ---- The log file ---------------------------------------------------------------------------

class ServiceLog : public ::testing::Test {
 protected:
  void TearDown() override {
    SetLogStamp(LogStamp::TimeOfDay);
    SetLogFile(stderr);
  }
  static void write(const std::filesystem::path& p, std::size_t bytes, char fill) {
    std::ofstream out(p, std::ios::binary);
    out << std::string(bytes, fill);
  }

  support::TempDir tmp_;
  const std::filesystem::path& dir_ = tmp_.path();
};

TEST_F(ServiceLog, AFileAboveFiveMiBBecomesTheOldOneAtStart) {
  const auto log = dir_ / "kestrune.log";
  write(log, 6'000'000, 'a');
  write(dir_ / "kestrune.log.old", 10, 'z');  // replaced
  logTo(log.string());
  Log("Kestrune service starting");
  EXPECT_EQ(std::filesystem::file_size(dir_ / "kestrune.log.old"), 6'000'000u);
  EXPECT_THAT(support::readAll(log),
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Kestrune service "
                           "starting\n"));
}

TEST_F(ServiceLog, AFileOfFiveMiBOrLessIsAppendedTo) {
  const auto log = dir_ / "sub" / "kestrune.log";  // the folders are made
  logTo(log.string());
  Log("first");
  std::filesystem::resize_file(log, 5 << 20);
  logTo(log.string());
  Log("second");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sub" / "kestrune.log.old"));
  EXPECT_THAT(support::readAll(log), HasSubstr(" second\n"));
  EXPECT_GT(std::filesystem::file_size(log), std::uintmax_t{5 << 20});
}

TEST_F(ServiceLog, AFileThatCannotBeOpenedLeavesTheLogWhereItWas) {
  support::LogLines before;
  std::filesystem::create_directories(dir_ / "kestrune.log");  // a folder in its place
  logTo((dir_ / "kestrune.log").string());
  Log("still here");
  EXPECT_THAT(before.All(), ElementsAre("still here"));
}

TEST_F(ServiceLog, IsKeptBesideTheDeviceConfiguration) {
  const ServiceRun run = ManagerService((dir_ / "config.json").string(), "127.0.0.1:7777",
                                        [] { return std::unique_ptr<os::Platform>(); });
  run.openLog();
  Log("here");
  EXPECT_THAT(support::readAll(dir_ / "kestrune.log"), HasSubstr(" here\n"));
}

}  // namespace
}  // namespace kestrune::service
