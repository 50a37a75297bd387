// manager_test.cc: the manager on the fake platform and the fake server:
// the settings file, importing links, one client at a time with its retries,
// the status record and its network views, and a storm of concurrent calls.
// The engine's waits are shortened; connectedSec and the network cache run
// on a fake clock.
#include "client/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/flow_table.h"
#include "core/log.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/virtual_clock.h"
#include "tests/support/support.h"

namespace kestrune::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeClock;
using fakes::FakePlatform;
using fakes::FakeServer;
using fakes::VirtualClock;

using support::kDevicePrivate;
using support::kServerIP;
using support::kServerPrivate;
using support::LogLines;
using support::makeNet;
using support::modeOf;
using support::readAll;
using support::TestDevice;
using support::waitFor;

// Listed in this order; sorted by name they are b, c, a.
const Network kNetA = makeNet("a", "Wi-Fi", IPv4(192, 168, 1, 10), IPv4(192, 168, 1, 1), "wifi");
const Network kNetB = makeNet("b", "Ethernet", IPv4(10, 0, 0, 5), IPv4(10, 0, 0, 1), "ethernet");
const Network kNetC = makeNet("c", "Phone", IPv4(172, 16, 0, 9), IPv4(172, 16, 0, 1), "usb");

// The device of these tests: the fake server's, with one extra port.
core::ClientConfig testConfig(TestDevice d = {}) {
  d.ports = {5000};
  return support::testConfig(std::move(d));
}

void writeAll(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// A manager on the fake platform; its folder "Kestrune" under a fresh
// temporary folder does not exist until something is written.
struct Rig {
  Rig() {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-mgr-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    folder = root / "Kestrune";
    cfgPath = folder / "config.json";
    platform.SetNetworks({kNetA, kNetB, kNetC});
  }
  ~Rig() {
    mgr.reset();  // before the platform and the server it uses
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void WriteConfig(const core::ClientConfig& c = testConfig()) {
    fs::create_directories(folder);
    writeAll(cfgPath, core::EncodeFile(c));
  }
  void WriteSettings(std::string_view text) {
    fs::create_directories(folder);
    writeAll(folder / "settings.json", text);
  }
  ManagerOptions Options() {
    ManagerOptions o;
    o.clock = &clock;
    o.retryPause = 20ms;
    o.stopWait = 5s;
    o.client.clock = &clock;
    o.client.timings.resolveLimit = 2s;
    o.client.timings.handshakeWait = 1s;
    o.client.timings.retryPause = 20ms;
    o.client.timings.livenessPeriod = 2ms;
    o.client.timings.watchPeriod = 10ms;
    o.client.timings.tickPeriod = 2ms;
    o.client.device = "test-pc";
    o.client.interfaceAddrs = [] { return std::vector<IPv4>{}; };
    o.client.lookup = lookup;
    return o;
  }
  Manager& Make() {
    mgr = NewManager(cfgPath.string(), platform, Options());
    return *mgr;
  }
  bool WaitState(std::string_view state) {
    return waitFor([&] { return mgr->Status().State == state; });
  }
  const NetView* View(const ManagerStatus& st, std::string_view id) {
    for (const NetView& v : st.Networks) {
      if (v.ID == id) return &v;
    }
    return nullptr;
  }
  int CallCount(std::string_view prefix) {
    const auto calls = platform.Calls();
    return static_cast<int>(std::count_if(
        calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
  }

  FakeClock clock;
  FakeServer server{clock, kServerPrivate, core::PublicKey(kDevicePrivate), kServerIP};
  FakePlatform platform{&server};
  fs::path root, folder, cfgPath;
  LookupFn lookup;
  std::unique_ptr<Manager> mgr;
};

// ---- Settings -----------------------------------------------------------------------

TEST(Settings, FileTextHasTheRecordsOrderAndSortedKeys) {
  EXPECT_EQ(EncodeSettings(Settings{}), "{\n  \"mode\": \"auto\",\n  \"autoConnect\": true\n}");
  Settings s;
  s.Mode = "bond";
  s.AutoConnect = false;
  s.Disabled = {{"{z}", true}, {"a<b>", true}};
  s.Lang = "en";
  EXPECT_EQ(EncodeSettings(s),
            "{\n  \"mode\": \"bond\",\n  \"autoConnect\": false,\n  \"disabled\": {\n    "
            "\"a\\u003cb\\u003e\": true,\n    \"{z}\": true\n  },\n  \"lang\": \"en\"\n}");
  const Settings back = DecodeSettings(EncodeSettings(s));
  EXPECT_EQ(back.Mode, s.Mode);
  EXPECT_EQ(back.AutoConnect, s.AutoConnect);
  EXPECT_EQ(back.Disabled, s.Disabled);
  EXPECT_EQ(back.Lang, s.Lang);
}

TEST(Settings, ReadOverTheDefaults) {
  struct Case {
    std::string text;
    std::string mode;
    bool autoConnect;
    std::string lang;
    std::map<std::string, bool> disabled;
  };
  const Case cases[] = {
      {"", "auto", true, "", {}},
      {"garbage {", "auto", true, "", {}},
      {"\x01\xff\xfe binary", "auto", true, "", {}},
      {"[1,2]", "auto", true, "", {}},
      {"null", "auto", true, "", {}},
      {R"({"mode":""})", "auto", true, "", {}},
      {R"({"mode":"turbo","lang":"fr"})", "turbo", true, "fr", {}},  // kept as they are
      {R"({"MODE":"bond","AutoConnect":false,"Lang":"ar","extra":1})", "bond", false, "ar", {}},
      {R"({"mode":5,"autoConnect":"no","lang":"en"})", "auto", true, "en", {}},  // per field
      {R"({"disabled":{"x":true,"y":false,"z":"yes"}})",
       "auto",
       true,
       "",
       {{"x", true}, {"y", false}}},
      {R"({"disabled":[1],"autoConnect":false})", "auto", false, "", {}},
  };
  for (const Case& c : cases) {
    const Settings s = DecodeSettings(c.text);
    EXPECT_EQ(s.Mode, c.mode) << c.text;
    EXPECT_EQ(s.AutoConnect, c.autoConnect) << c.text;
    EXPECT_EQ(s.Lang, c.lang) << c.text;
    EXPECT_EQ(s.Disabled, c.disabled) << c.text;
  }
}

// The device switch: left out of the file while off, so files from before it
// read and write back the same; read like the other fields.
TEST(Settings, PacedIsWrittenOnlyWhenOnAndReadOverTheDefault) {
  Settings s;
  s.Paced = true;
  EXPECT_EQ(EncodeSettings(s),
            "{\n  \"mode\": \"auto\",\n  \"autoConnect\": true,\n  \"paced\": true\n}");
  const std::pair<std::string, bool> cases[] = {
      {R"({"mode":"bond","autoConnect":false,"lang":"ar"})", false},  // written before the switch
      {R"({"paced":true})", true},
      {R"({"Paced":true,"later":{"x":[1]}})", true},  // unknown keys stay ignored
      {R"({"paced":false})", false},
      {R"({"paced":"yes","mode":"bond"})", false},  // wrong type: the default, the rest read
      {R"({"paced":1})", false},
  };
  for (const auto& [text, paced] : cases) {
    const Settings read = DecodeSettings(text);
    EXPECT_EQ(read.Paced, paced) << text;
    EXPECT_EQ(DecodeSettings(EncodeSettings(read)).Paced, paced) << text;
  }
  EXPECT_EQ(DecodeSettings(R"({"paced":"yes","mode":"bond"})").Mode, "bond");
}

TEST(Manager, ThePacedSwitchIsSavedAndReadBack) {
  Rig rig;
  rig.WriteSettings(R"({"mode":"bond","lang":"en"})");
  const fs::path file = rig.folder / "settings.json";
  EXPECT_TRUE(rig.Make().SetPaced(true));
  EXPECT_EQ(readAll(file),
            "{\n  \"mode\": \"bond\",\n  \"autoConnect\": true,\n  \"lang\": \"en\",\n  "
            "\"paced\": true\n}");
  rig.mgr.reset();
  Manager& m = rig.Make();
  EXPECT_TRUE(DecodeSettings(readAll(file)).Paced);
  EXPECT_TRUE(m.SetMode(core::Mode::Failover));  // another change keeps it
  EXPECT_TRUE(DecodeSettings(readAll(file)).Paced);
  EXPECT_TRUE(m.SetPaced(false));
  EXPECT_EQ(readAll(file),
            "{\n  \"mode\": \"failover\",\n  \"autoConnect\": true,\n  \"lang\": \"en\"\n}");
}

TEST(Manager, DefaultsUntilTheFirstChangeWritesAPrivateFile) {
  Rig rig;
  Manager& m = rig.Make();
  EXPECT_EQ(m.SettingsPath(), (rig.folder / "settings.json").string());
  ManagerStatus st = m.Status();
  EXPECT_EQ(st.Version, "0.1.0");
  EXPECT_FALSE(st.Configured);
  EXPECT_EQ(st.State, "disconnected");
  EXPECT_EQ(st.Mode, "auto");
  EXPECT_TRUE(st.AutoConnect);
  EXPECT_EQ(st.Lang, "");

  EXPECT_TRUE(m.SetLang("fr"));  // ignored, without an error and without a file
  EXPECT_TRUE(m.SetLang("EN"));
  EXPECT_EQ(m.Status().Lang, "");
  EXPECT_FALSE(fs::exists(rig.folder));

  EXPECT_TRUE(m.SetLang("en"));
  EXPECT_EQ(m.Status().Lang, "en");
  const fs::path file = rig.folder / "settings.json";
  EXPECT_EQ(readAll(file),
            "{\n  \"mode\": \"auto\",\n  \"autoConnect\": true,\n  \"lang\": \"en\"\n}");
  EXPECT_EQ(modeOf(rig.folder), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);

  EXPECT_TRUE(m.SetMode(core::Mode::Failover));
  EXPECT_TRUE(m.SetAutoConnect(false));
  EXPECT_TRUE(m.SetNetwork("ghost", false));  // not a known network: stored anyway
  EXPECT_EQ(DecodeSettings(readAll(file)).Disabled, (std::map<std::string, bool>{{"ghost", true}}));
  st = m.Status();
  EXPECT_EQ(st.Mode, "failover");
  EXPECT_FALSE(st.AutoConnect);

  // A new manager reads what the first one saved.
  rig.mgr.reset();
  st = rig.Make().Status();
  EXPECT_EQ(st.Mode, "failover");
  EXPECT_FALSE(st.AutoConnect);
  EXPECT_EQ(st.Lang, "en");
}

TEST(Manager, UnwritableSettingsStillApplyAndLeaveNothingHalfWritten) {
  LogLines log;
  {
    // The folder cannot be made: a file stands where it should be.
    Rig rig;
    writeAll(rig.folder, "not a folder");
    Manager& m = rig.Make();
    for (const Result<>& r : {m.SetAutoConnect(false), m.SetLang("ar")}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::NotSaved);
      EXPECT_TRUE(r.error().text.starts_with("saving settings: ")) << r.error().text;
    }
    const ManagerStatus st = m.Status();
    EXPECT_FALSE(st.AutoConnect);
    EXPECT_EQ(st.Lang, "ar");
    EXPECT_TRUE(log.HasPrefix("saving settings: "));
  }
  {
    // The file cannot be replaced: a folder stands where it should be.
    Rig rig;
    fs::create_directories(rig.folder / "settings.json");
    Manager& m = rig.Make();
    const Result<> r = m.SetMode(core::Mode::Bond);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NotSaved);
    EXPECT_EQ(m.Status().Mode, "bond");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(rig.folder)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"});  // no temporary file left
  }
}

// A file that cannot be read is moved aside to the next free name, the
// defaults are used and the status says so until the first save; earlier kept
// copies stay as they are. A readable file is used as before, even with a
// field of the wrong type.
TEST(Manager, AnUnreadableSettingsFileIsKeptAsideAndReported) {
  using namespace manager_limits;
  LogLines log;
  Rig rig;
  const fs::path file = rig.folder / "settings.json";
  const std::string prefix = "settings file " + file.string() + " could not be read (";
  struct Case {
    const char* name;
    std::string text;
    std::string why;  // how the reason begins
  };
  const Case cases[] = {
      {"too large", R"({"mode":"bond","pad":")" + std::string(kMaxFileBytes, ' ') + "\"}",
       "larger than 1048576 bytes)"},
      {"not JSON", R"({"mode":"bond",)", "not JSON: "},
      {"not an object", R"(["bond"])", "not a JSON object)"},
      {"empty", "", "not JSON: "},
  };
  std::vector<std::pair<fs::path, std::string>> kept;
  for (const Case& c : cases) {
    rig.WriteSettings(c.text);
    Manager& m = rig.Make();
    const fs::path to =
        rig.folder /
        ("settings.json.bad" + (kept.empty() ? std::string() : "." + std::to_string(kept.size())));
    kept.emplace_back(to, c.text);
    ManagerStatus st = m.Status();
    EXPECT_EQ(st.Mode, "auto") << c.name;
    EXPECT_TRUE(st.Error.starts_with(prefix + c.why)) << c.name << ": " << st.Error;
    EXPECT_TRUE(
        st.Error.ends_with("; it was moved to " + to.string() + " and the defaults are in use"))
        << st.Error;
    EXPECT_TRUE(log.HasPrefix(prefix + c.why)) << c.name;
    EXPECT_FALSE(fs::exists(file)) << c.name;
    for (const auto& [path, text] : kept) EXPECT_EQ(readAll(path), text) << c.name << " " << path;

    EXPECT_TRUE(m.SetMode(core::Mode::Failover));  // the first save ends the report
    st = m.Status();
    EXPECT_EQ(st.Error, "") << c.name;
    EXPECT_EQ(DecodeSettings(readAll(file)).Mode, "failover") << c.name;
    rig.mgr.reset();
  }

  rig.WriteSettings(R"({"mode":5,"lang":"en"})");
  const ManagerStatus st = rig.Make().Status();
  EXPECT_EQ(st.Lang, "en");
  EXPECT_EQ(st.Error, "");
  EXPECT_FALSE(fs::exists(rig.folder / ("settings.json.bad." + std::to_string(kept.size()))));
}

// With every name for a kept copy taken, the unreadable file stays where it
// is and no change is ever written over it.
// A file that could not be read says nothing of its content: it stays where
// it is, is never written over, and a change holds only in memory.
TEST(Manager, ASettingsFileThatCannotBeReadIsLeftAlone) {
  LogLines log;
  Rig rig;
  fs::create_directories(rig.folder);
  const fs::path file = rig.folder / "settings.json";
  fs::create_symlink("settings.json", file);  // every open fails: too many links
  Manager& m = rig.Make();
  EXPECT_TRUE(m.Status().Error.ends_with(
      "; it is left as it is, the defaults are in use and changes are not saved: make it "
      "readable, then restart"))
      << m.Status().Error;
  const Result<> r = m.SetNetwork("a", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotSaved);
  EXPECT_TRUE(log.HasPrefix("saving settings: "));
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_FALSE(fs::exists(fs::symlink_status(rig.folder / "settings.json.bad")));
}

TEST(Manager, AnUnreadableSettingsFileThatCannotMoveIsNeverWrittenOver) {
  using namespace manager_limits;
  LogLines log;
  Rig rig;
  fs::create_directories(rig.folder);
  for (int i = 0; i < kKeptSettingsNames; ++i) {
    const std::string suffix = i == 0 ? "" : "." + std::to_string(i);
    writeAll(rig.folder / ("settings.json.bad" + suffix), "kept " + std::to_string(i));
  }
  const std::string text = R"({"mode":"bond","disabled":{"a":true},)";
  rig.WriteSettings(text);
  Manager& m = rig.Make();
  ManagerStatus st = m.Status();
  EXPECT_TRUE(st.Error.ends_with("); the defaults are in use and changes are not saved"))
      << st.Error;
  EXPECT_FALSE(m.SetMode(core::Mode::Failover));
  EXPECT_FALSE(m.SetNetwork("b", false));
  st = m.Status();
  EXPECT_EQ(st.Mode, "failover");  // in memory only
  EXPECT_NE(st.Error, "");
  EXPECT_EQ(readAll(rig.folder / "settings.json"), text);
  EXPECT_EQ(readAll(rig.folder / "settings.json.bad"), "kept 0");
  EXPECT_TRUE(log.HasPrefix("saving settings: "));
}

// Long IDs and a long list are refused when a network is switched off, so
// that even a full list of the worst IDs is read back at the next start.
TEST(Manager, SwitchedOffNetworksAreBoundedSoTheFileIsAlwaysRead) {
  using namespace manager_limits;
  Rig rig;
  // Each '<' is written as the six bytes \u003c: the longest file per ID.
  const auto worstID = [](std::size_t i) {
    std::string id(kMaxNetworkIDBytes, '<');
    const std::string n = std::to_string(i);
    id.replace(0, n.size(), n);
    return id;
  };
  // Written before the bounds: a full list, one of its IDs too long today.
  Settings earlier;
  for (std::size_t i = 0; i + 1 < kMaxDisabledNetworks; ++i) earlier.Disabled[worstID(i)] = true;
  earlier.Disabled["older " + std::string(kMaxNetworkIDBytes, 'x')] = true;
  rig.WriteSettings(EncodeSettings(earlier));
  Manager& m = rig.Make();
  EXPECT_EQ(m.Status().Error, "");

  const std::string tooLong = worstID(kMaxDisabledNetworks) + "<";
  const std::string full = "no more than 256 networks can be switched off";
  struct Case {
    std::string id;
    bool enabled;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {tooLong, false, "network id longer than 256 bytes"},
      {tooLong, true, ""},  // switching on is never refused
      {"older " + std::string(kMaxNetworkIDBytes, 'x'), true, ""},
      {worstID(kMaxDisabledNetworks), false, ""},  // full again
      {worstID(kMaxDisabledNetworks + 1), false, full},
      {worstID(0), false, ""},  // off already: nothing grows
      {worstID(0), true, ""},
      {worstID(kMaxDisabledNetworks + 1), false, ""},  // room again
      {worstID(kMaxDisabledNetworks + 2), false, full},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Result<> r = m.SetNetwork(cases[i].id, cases[i].enabled);
    EXPECT_EQ(r ? "" : r.error().text, cases[i].error) << "case " << i;
  }

  const fs::path file = rig.folder / "settings.json";
  EXPECT_LT(fs::file_size(file), kMaxFileBytes / 2);
  rig.mgr.reset();
  EXPECT_EQ(rig.Make().Status().Error, "");
  const Settings back = DecodeSettings(readAll(file));
  EXPECT_EQ(back.Disabled.size(), kMaxDisabledNetworks);
  EXPECT_TRUE(back.Disabled.contains(worstID(kMaxDisabledNetworks + 1)));
  EXPECT_FALSE(back.Disabled.contains(worstID(0)));
}

// A manager whose clients run on a virtual clock that also carries the fake
// server's links, so that a packet's way through the tunnel can be timed.
struct VirtualRig {
  // The client's tasks that wait on the clock when idle: run, network watcher, timers.
  static constexpr int kClockTasks = 3;
  static constexpr Duration kEventLimit = 60s;

  VirtualRig() {
    clock.SetWorld({kClockTasks, [this] { return platform.Idle(); },
                    [this] { return server.NextArrival(); },
                    [this] {
                      server.Pump();
                      server.Tick();
                    }});
    std::string tmpl = (fs::temp_directory_path() / "kestrune-mgr-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    folder = root / "Kestrune";
    fs::create_directories(folder);
    writeAll(folder / "config.json", core::EncodeFile(testConfig()));
  }
  ~VirtualRig() {
    mgr.reset();  // before the platform and the server it uses
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  Manager& Make(std::string_view settings) {
    writeAll(folder / "settings.json", settings);
    ManagerOptions o;
    o.clock = &clock;
    o.client.clock = &clock;
    o.client.device = "test-pc";
    o.client.interfaceAddrs = [] { return std::vector<IPv4>{}; };
    mgr = NewManager((folder / "config.json").string(), platform, o);
    return *mgr;
  }
  template <class Pred>
  bool RunUntil(Pred pred) {
    return clock.RunUntil(pred, clock.Now() + kEventLimit);
  }

  VirtualClock clock;
  FakeServer server{clock, kServerPrivate, core::PublicKey(kDevicePrivate), kServerIP};
  FakePlatform platform{&server};
  fs::path root, folder;
  std::unique_ptr<Manager> mgr;
};

// The switch reaches the client: the saved one when the manager starts it,
// a changed one at once. With it, delay evening holds a bulk flow on links 5
// and 25 ms away: its last segments reach the server in about 25 ms, not 5;
// without it (a file from before the switch) nothing is held.
TEST(Manager, ThePacedSwitchReachesTheClient) {
  struct Case {
    std::string settings;
    std::optional<bool> setWhileConnected;
    bool held;
  };
  const Case cases[] = {
      {R"({"mode":"auto","paced":true})", std::nullopt, true},
      {R"({"mode":"auto"})", std::nullopt, false},
      {R"({"mode":"auto"})", true, true},
      {R"({"paced":true})", false, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [settings, setWhileConnected, held] = cases[i];
    LogLines log;
    VirtualRig rig;
    rig.server.SetLink("a", {.delay = 5ms});
    rig.server.SetLink("b", {.delay = 25ms});
    rig.server.SetDeaf("b", true);  // one server session
    rig.platform.SetNetworks({kNetA, kNetB});
    Manager& m = rig.Make(settings);
    ASSERT_TRUE(m.Connect());
    const auto measured = [&] {  // both paths have round trips: the hold can be worked out
      const ManagerStatus st = m.Status();
      return st.State == "connected" && std::all_of(st.Networks.begin(), st.Networks.end(),
                                                    [](const NetView& v) { return v.RTTms > 0; });
    };
    ASSERT_TRUE(rig.RunUntil(measured)) << "case " << i;
    if (setWhileConnected) {
      EXPECT_TRUE(m.SetPaced(*setWhileConnected));
    }

    fakes::FakeTun* tun = rig.platform.Tun();
    ASSERT_NE(tun, nullptr);
    std::set<int> got;
    constexpr std::size_t kNumberAt = 40;  // in the payload: one flow, whatever the number
    std::vector<std::uint8_t> segment(1400, 0);
    segment[0] = 0x45;
    core::PutU16(segment.data() + 2, static_cast<std::uint16_t>(segment.size()));
    segment[8] = 64;
    segment[9] = 6;             // TCP
    segment[20 + 12] = 5 << 4;  // then payload: bulk
    constexpr int kSegments = core::flow_limits::kBulkFlowBytes / 1400 + 5;
    Duration last{};
    for (int n = 0; n < kSegments; ++n) {
      core::PutU16(segment.data() + kNumberAt, static_cast<std::uint16_t>(n));
      const TimePoint at = rig.clock.Now();
      ASSERT_TRUE(tun->Inject(segment));
      const auto arrived = [&] {
        for (const auto& q : rig.server.TakeReceived())
          got.insert(core::GetU16(q.data() + kNumberAt));
        return got.contains(n);
      };
      ASSERT_TRUE(rig.RunUntil(arrived)) << "case " << i << ", segment " << n;
      last = rig.clock.Now() - at;
      ASSERT_TRUE(rig.clock.RunFor(10ms));  // the pacing horizon runs out between segments
    }
    if (held) {
      EXPECT_GE(last, 25ms) << "case " << i;
    } else {
      EXPECT_LT(last, 10ms) << "case " << i;
    }
    m.Disconnect();
  }
}

// ---- Import ---------------------------------------------------------------------------

TEST(Manager, ImportRejectsWhatIsNoLinkAndChangesNothing) {
  const std::string link = testConfig().Link();
  const std::string cases[] = {
      "",
      "hello",
      "kestrune://!!!",
      link.substr(0, link.size() / 2),
      std::string("\x00\x01\xff\xfe kestrune://", 16),
  };
  Rig rig;
  Manager& m = rig.Make();
  for (const std::string& text : cases) {
    const auto want = core::ParseLink(text);
    ASSERT_FALSE(want) << text;
    const auto r = m.Import(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text, want.error().text);
  }
  EXPECT_FALSE(m.Status().Configured);
  EXPECT_FALSE(fs::exists(rig.folder));

  // A configuration that cannot be written: the error comes back, the old device stays.
  writeAll(rig.folder, "not a folder");
  const auto r = m.Import(link);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find(rig.folder.string()), std::string::npos) << r.error().text;
  EXPECT_FALSE(m.Status().Configured);
}

TEST(Manager, ImportWhileIdleSavesWithoutConnecting) {
  Rig rig;
  Manager& m = rig.Make();  // auto-connect is on
  const core::ClientConfig cfg = testConfig({.name = "laptop <1>"});
  ASSERT_TRUE(m.Import("  \n" + cfg.Link() + "\t\r\n"));
  EXPECT_EQ(readAll(rig.cfgPath), core::EncodeFile(cfg));
  EXPECT_EQ(modeOf(rig.folder), 0700u);
  EXPECT_EQ(modeOf(rig.cfgPath), 0600u);
  const ManagerStatus st = m.Status();
  EXPECT_TRUE(st.Configured);
  EXPECT_EQ(st.Device, "laptop <1>");
  EXPECT_EQ(st.Server, "198.51.100.7:4433");
  EXPECT_EQ(st.State, "disconnected");
  EXPECT_EQ(rig.CallCount("Bind"), 0);
}

TEST(Manager, ImportWhileConnectedSwitchesToTheNewDevice) {
  LogLines log;
  Rig rig;
  rig.WriteConfig();
  Manager& m = rig.Make();
  ASSERT_TRUE(m.Connect());
  ASSERT_TRUE(rig.WaitState("connected"));
  const std::uint32_t first = rig.server.LastSession();

  ASSERT_TRUE(m.Import(testConfig({.name = "second device"}).Link()));
  EXPECT_EQ(m.Status().Device, "second device");
  ASSERT_TRUE(rig.WaitState("connected"));
  EXPECT_NE(rig.server.LastSession(), first);
  EXPECT_EQ(rig.CallCount("CreateTUN"), 2);  // a new client made its own adapter
  EXPECT_EQ(rig.CallCount("Cleanup"), 1);    // after the old one was taken down
}

// ---- Connect, Disconnect and Run ----------------------------------------------------------

TEST(Manager, ConnectNeedsADeviceAndRunsOneClientAtATime) {
  LogLines log;
  Rig rig;
  Manager& m = rig.Make();
  const auto none = m.Connect();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "no device link imported yet");
  m.Disconnect();  // nothing runs: returns at once

  rig.WriteConfig();
  rig.mgr.reset();
  Manager& m2 = rig.Make();
  ASSERT_TRUE(m2.Connect());
  EXPECT_EQ(m2.Status().State, "connecting");  // "starting" as the status shows it
  ASSERT_TRUE(m2.Connect());                   // already running: nothing to do
  ASSERT_TRUE(rig.WaitState("connected"));
  EXPECT_EQ(rig.CallCount("Bind a"), 1);
  EXPECT_EQ(m2.Status().Address, "10.7.0.2/24");

  m2.Disconnect();
  const ManagerStatus st = m2.Status();
  EXPECT_EQ(st.State, "disconnected");
  EXPECT_EQ(st.Address, "");
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(rig.platform.Calls().back(), "Cleanup");
  EXPECT_FALSE(m2.LeftBehind());
}

TEST(Manager, ConnectedSecondsCountFromTheConnectCall) {
  LogLines log;
  Rig rig;
  rig.WriteConfig();
  Manager& m = rig.Make();
  rig.server.SetSilent(true);
  ASSERT_TRUE(m.Connect());
  ASSERT_TRUE(waitFor([&] { return !m.Status().Error.empty(); }));
  ManagerStatus st = m.Status();
  EXPECT_EQ(st.State, "connecting");
  EXPECT_EQ(st.Error, engine_errors::kNoAnswer);
  EXPECT_EQ(st.ConnectedS, 0);
  rig.clock.Advance(3s);  // the tunnel comes up three seconds after Connect
  rig.server.SetSilent(false);
  ASSERT_TRUE(rig.WaitState("connected"));
  st = m.Status();
  EXPECT_EQ(st.ConnectedS, 3.0);
  EXPECT_EQ(st.Error, "");
}

TEST(Manager, RunLoopRetriesAFailedRunAndKeepsItsError) {
  LogLines log;
  Rig rig;
  std::atomic<int> lookups{0};
  std::atomic<bool> answer{false};
  rig.lookup = [&](const std::string& host, Duration,
                   std::stop_token) -> Result<std::vector<IPv4>> {
    ++lookups;
    if (!answer) return Fail("lookup " + host + ": no such host");
    return std::vector<IPv4>{kServerIP};
  };
  rig.WriteConfig(testConfig({.endpoint = "bond.example.net:4433"}));
  Manager& m = rig.Make();
  ASSERT_TRUE(m.Connect());
  ASSERT_TRUE(waitFor([&] { return lookups >= 3; }));  // the same client, run again
  ManagerStatus st = m.Status();
  EXPECT_EQ(st.State, "connecting");
  EXPECT_EQ(st.Error, "cannot resolve bond.example.net: lookup bond.example.net: no such host");
  EXPECT_TRUE(log.HasPrefix("connect: cannot resolve bond.example.net: "));
  EXPECT_EQ(rig.CallCount("Bind"), 0);

  answer = true;  // the stale run error is not shown once connected
  ASSERT_TRUE(rig.WaitState("connected"));
  EXPECT_EQ(m.Status().Error, "");
}

TEST(Manager, AClientsOwnErrorWinsOverTheRunError) {
  LogLines log;
  Rig rig;
  rig.WriteConfig();
  core::WelcomePayload refusal;
  refusal.Error = "device revoked";
  rig.server.SetWelcome(refusal);
  Manager& m = rig.Make();
  ASSERT_TRUE(m.Connect());
  ASSERT_TRUE(waitFor([&] { return m.Status().Error == "device revoked"; }));
  EXPECT_EQ(m.Status().State, "connecting");
}

TEST(Manager, RunConnectsOnlyWithAutoConnectAndADevice) {
  struct Case {
    bool autoConnect;
    bool configured;
    bool connects;
  };
  const Case cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
  for (const Case& c : cases) {
    LogLines log;
    Rig rig;
    if (c.configured) rig.WriteConfig();
    rig.WriteSettings(c.autoConnect ? R"({"autoConnect":true})" : R"({"autoConnect":false})");
    Manager& m = rig.Make();
    std::stop_source stop;
    std::jthread run([&] { m.Run(stop.get_token()); });
    if (c.connects) {
      EXPECT_TRUE(rig.WaitState("connected"));
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(m.Status().State, "disconnected");
    }
    stop.request_stop();
    run.join();
    EXPECT_EQ(m.Status().State, "disconnected") << c.autoConnect << c.configured;
    EXPECT_EQ(rig.CallCount("Cleanup"), c.connects ? 1 : 0);
  }
}

TEST(Manager, DisconnectGivesUpOnAClientThatDoesNotStop) {
  LogLines log;
  Rig rig;
  rig.WriteConfig();
  ManagerOptions o = rig.Options();
  o.stopWait = 100ms;
  rig.mgr = NewManager(rig.cfgPath.string(), rig.platform, o);
  Manager& m = *rig.mgr;
  rig.platform.BlockNetworks(true);  // the client's first refresh hangs in the platform
  ASSERT_TRUE(m.Connect());
  ASSERT_TRUE(waitFor([&] { return rig.platform.NetworksBlocked(); }));

  const auto start = std::chrono::steady_clock::now();
  m.Disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(log.HasPrefix("disconnect: client did not stop within 10 s"));
  EXPECT_TRUE(m.LeftBehind());
  rig.platform.BlockNetworks(false);  // (Status would ask the blocked platform too)
  EXPECT_EQ(m.Status().State, "disconnected");
  rig.mgr.reset();  // waits for the left-behind client
  EXPECT_EQ(rig.CallCount("Cleanup"), 1);
}

// ---- Status and networks -------------------------------------------------------------------

TEST(Manager, WithoutAClientNetworksComeFromThePlatformEveryTwoSeconds) {
  Rig rig;
  rig.WriteSettings(R"({"disabled":{"c":true}})");
  Manager& m = rig.Make();
  ManagerStatus st = m.Status();
  ASSERT_EQ(st.Networks.size(), 3u);
  EXPECT_EQ(st.Networks[0].Name, "Ethernet");
  EXPECT_EQ(st.Networks[1].Name, "Phone");
  EXPECT_EQ(st.Networks[2].Name, "Wi-Fi");
  const NetView& phone = st.Networks[1];
  EXPECT_EQ(phone.ID, "c");
  EXPECT_EQ(phone.Desc, "fake adapter");
  EXPECT_EQ(phone.Kind, "usb");
  EXPECT_EQ(phone.IP, "172.16.0.9");
  EXPECT_FALSE(phone.Enabled);
  for (const NetView& v : st.Networks) {
    EXPECT_FALSE(v.Active);
    EXPECT_FALSE(v.Alive);
    EXPECT_EQ(v.RxBps + v.TxBps + v.RTTms + v.Loss + v.CapBps, 0);
    EXPECT_EQ(v.RxBytes + v.TxBytes, 0u);
  }
  EXPECT_EQ(rig.platform.NetworksCalls(), 1);

  rig.platform.SetNetworks({kNetA});
  rig.clock.Advance(2s);  // exactly 2 s: still fresh
  EXPECT_EQ(m.Status().Networks.size(), 3u);
  EXPECT_EQ(rig.platform.NetworksCalls(), 1);
  rig.clock.Advance(1ns);
  EXPECT_EQ(m.Status().Networks.size(), 1u);
  EXPECT_EQ(rig.platform.NetworksCalls(), 2);

  rig.platform.FailNext("Networks", "access denied");  // the old list stays
  rig.clock.Advance(3s);
  EXPECT_EQ(m.Status().Networks.size(), 1u);
  rig.platform.SetNetworks({});
  rig.clock.Advance(3s);
  EXPECT_TRUE(m.Status().Networks.empty());
  EXPECT_EQ(json::Dump(ToJson(m.Status())),
            R"({"version":"0.1.0","configured":false,"state":"disconnected","mode":"auto",)"
            R"("autoConnect":true,"connectedSec":0.0,"rxBps":0.0,"txBps":0.0,"rxBytes":0,)"
            R"("txBytes":0,"networks":null})");
}

TEST(Manager, ConnectedStatusShowsEachNetworksPath) {
  LogLines log;
  Rig rig;
  rig.WriteConfig(testConfig({.name = "dev <&>"}));
  rig.WriteSettings(R"({"mode":"turbo","lang":"ar"})");
  Manager& m = rig.Make();
  ASSERT_TRUE(m.SetNetwork("c", false));
  rig.server.SetDeaf("a", true);  // one answer, so one server session
  ASSERT_TRUE(m.Connect());
  EXPECT_TRUE(waitFor([&] {
    return log.HasPrefix("server 198.51.100.7:4433 (198.51.100.7), ports [4433 5000], mode auto");
  }));
  const auto aliveCount = [&](const ManagerStatus& st) {
    return std::count_if(st.Networks.begin(), st.Networks.end(),
                         [](const NetView& v) { return v.Active && v.Alive; });
  };
  const auto connectedOn = [&](long paths) {
    const ManagerStatus now = m.Status();
    return now.State == "connected" && aliveCount(now) == paths;
  };
  ASSERT_TRUE(waitFor([&] { return connectedOn(2); }));
  ManagerStatus st = m.Status();
  EXPECT_EQ(st.State, "connected");
  EXPECT_EQ(st.Mode, "turbo");        // reported as it is, run as auto
  ASSERT_EQ(st.Networks.size(), 3u);  // the client's listing, the switched-off network included
  const NetView* phone = rig.View(st, "c");
  ASSERT_NE(phone, nullptr);
  EXPECT_FALSE(phone->Enabled);
  EXPECT_FALSE(phone->Active);
  EXPECT_EQ(rig.CallCount("Bind c"), 0);
  EXPECT_EQ(json::Dump(ToJson(st)).find("dev <&>"), std::string::npos);
  EXPECT_NE(json::Dump(ToJson(st)).find(R"("device":"dev \u003c\u0026\u003e")"), std::string::npos);

  ASSERT_TRUE(m.SetNetwork("c", true));  // reaches the running client
  ASSERT_TRUE(waitFor([&] { return connectedOn(3); }));

  // Traffic from the server shows in the session's and the paths' figures.
  std::vector<std::uint8_t> packet(100, 0);
  packet[0] = 0x45;
  packet[3] = 100;  // total length
  const std::uint32_t sid = rig.server.LastSession();
  ASSERT_NE(rig.platform.Tun(), nullptr);
  ASSERT_TRUE(rig.platform.Tun()->Inject(packet));  // the server learns the paths from it
  ASSERT_TRUE(waitFor([&] { return rig.server.PathsOf(sid) >= 1; }));
  for (int i = 0; i < 10; ++i) rig.server.SendIP(sid, packet);
  ASSERT_TRUE(waitFor([&] { return m.Status().RxBytes >= 10 * packet.size(); }));
  st = m.Status();
  std::uint64_t pathBytes = 0;
  for (const NetView& v : st.Networks) pathBytes += v.RxBytes;
  EXPECT_GT(pathBytes, 0u);

  ASSERT_TRUE(m.SetNetwork("a", false));
  ASSERT_TRUE(waitFor([&] {
    const ManagerStatus now = m.Status();
    const NetView* wifi = rig.View(now, "a");
    return wifi != nullptr && !wifi->Active && !wifi->Enabled;
  }));
}

// ---- Concurrency -------------------------------------------------------------------------------

// Polls and actions from many threads while clients come and go; run under
// ThreadSanitizer this finds unguarded fields and lock-order faults.
TEST(Manager, ConcurrentCallsWhileClientsComeAndGo) {
  LogLines log;
  Rig rig;
  rig.WriteConfig();
  Manager& m = rig.Make();
  const std::string link = testConfig({.name = "other"}).Link();
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        const ManagerStatus st = m.Status();
        EXPECT_EQ(st.Version, "0.1.0");
        ++polls;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      if (i % 2 == 0) {
        (void)m.Connect();
      } else {
        m.Disconnect();
      }
      std::this_thread::sleep_for(3ms);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      (void)m.SetMode(i % 2 == 0 ? core::Mode::Bond : core::Mode::Auto);
      EXPECT_TRUE(m.SetNetwork(i % 3 == 0 ? "a" : "b", i % 2 == 0));
      (void)m.SetLang(i % 2 == 0 ? "en" : "ar");
      (void)m.SetAutoConnect(i % 2 == 0);
      (void)m.SetPaced(i % 3 == 0);
      if (i % 50 == 0) (void)m.Import(link);
    }
  });
  std::this_thread::sleep_for(1500ms);
  stop = true;
  threads.clear();
  m.Disconnect();
  EXPECT_GT(polls.load(), 10);
  EXPECT_EQ(m.Status().State, "disconnected");
  EXPECT_FALSE(m.LeftBehind());
  EXPECT_EQ(rig.CallCount("CreateTUN"), rig.CallCount("CloseTUN"));
}

}  // namespace
}  // namespace kestrune::client
