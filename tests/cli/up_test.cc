// up_test.cc: the foreground run: the console line, the status API over a
// real loopback HTTP server, the console loop on a connected fake client, and
// the `up` command's early exits.
#include "cli/up.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/fake_server.h"
#include "tests/support/support.h"

namespace kestrune::cli {
namespace {

using namespace std::chrono_literals;
using client::Client;
using client::ClientOptions;
using client::NewClient;
using client::Status;
using net::IPv4;
using os::Network;
using support::LogLines;
using support::testConfig;
using support::testKey;
using support::waitFor;

core::PathStats pathStats(std::uint8_t id, std::string name, bool alive, double rx, double tx,
                          double rtt) {
  core::PathStats p;
  p.ID = id;
  p.Name = std::move(name);
  p.Alive = alive;
  p.RxBps = rx;
  p.TxBps = tx;
  p.RTTms = rtt;
  return p;
}

TEST(ConsoleLine, FormatsTheSessionAndItsPathsInOrder) {
  struct Case {
    const char* name;
    std::optional<core::SessionStats> session;
    std::optional<std::string> line;
  };
  core::SessionStats two;
  two.RxBps = 1.55e6;
  two.TxBps = 1.625e5;
  two.Paths = {pathStats(2, "Ethernet 2", false, 0, 0, 41.2),
               pathStats(1, "Wi-Fi", true, 1.0125e6, 1.125e5, 23.4)};
  core::SessionStats longName;
  longName.Paths = {pathStats(1, "Local Area Connection 3", true, 1.25e6, 0, 0.6)};
  core::SessionStats none;
  core::SessionStats mtu = two;  // each path's MTU, once the session searches for it
  mtu.Paths[0].Mtu = 1400;
  mtu.Paths[1].Mtu = 1496;
  const Case cases[] = {
      {"not connected", std::nullopt, std::nullopt},
      {"two paths, sorted by ID", two,
       "down 12.4 Mb/s  up 1.3 Mb/s | Wi-Fi up 8.1/0.9 Mb/s 23ms | Ethernet 2 DOWN 0.0/0.0 Mb/s "
       "41ms"},
      {"long name cut to 14 bytes, 1.25 MB/s is 10 Mb/s", longName,
       "down 0.0 Mb/s  up 0.0 Mb/s | Local Area Con up 10.0/0.0 Mb/s 1ms"},
      {"no paths", none, "down 0.0 Mb/s  up 0.0 Mb/s | "},
      {"with the paths' MTUs", mtu,
       "down 12.4 Mb/s  up 1.3 Mb/s | Wi-Fi up 8.1/0.9 Mb/s 23ms mtu 1496 | Ethernet 2 DOWN "
       "0.0/0.0 Mb/s 41ms mtu 1400"},
  };
  for (const Case& c : cases) {
    Status st;
    st.Session = c.session;
    EXPECT_EQ(consoleLine(st), c.line) << c.name;
  }
}

// A client that is not running, on a fake platform, served by a status API
// on a free loopback port.
struct ApiRig {
  ApiRig() {
    client = NewClient(platform, core::Mode::Auto, testConfig(),
                       ClientOptions{&clock, {}, "test-pc", nullptr, nullptr});
    api = std::make_unique<StatusAPI>(*client);
    EXPECT_TRUE(api->Bind("127.0.0.1:0"));
    server = std::jthread([this] { served = api->Serve(); });
    EXPECT_TRUE(waitFor([this] { return api->Running(); }));
  }
  ~ApiRig() {
    api->Stop();
    server = {};
  }

  fakes::FakeClock clock;
  fakes::FakePlatform platform;
  std::unique_ptr<Client> client;
  std::unique_ptr<StatusAPI> api;
  Result<> served;
  std::jthread server;
};

TEST(StatusAPI, ServesTheStatusAndSwitchesTheMode) {
  ApiRig rig;
  httplib::Client http("127.0.0.1", rig.api->Port());
  http.set_keep_alive(false);

  auto res = http.Get("/api/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body, json::Dump(ToJson(rig.client->Status())) + "\n");
  EXPECT_EQ(res->body.find("\"session\""), std::string::npos);  // no session yet

  struct Case {
    const char* query;
    const char* mode;
  };
  const Case modes[] = {
      {"/api/mode?m=failover", "failover"}, {"/api/mode?m=bond", "bond"},
      {"/api/mode?m=Bond", "auto"},                                 // case-sensitive
      {"/api/mode?m=failover", "failover"}, {"/api/mode", "auto"},  // missing: auto
  };
  const httplib::Headers guard = {{"X-Kestrune", "1"}};
  for (const Case& c : modes) {
    auto r = http.Post(c.query, guard, std::string(), "text/plain");
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, 204) << c.query;
    EXPECT_TRUE(r->body.empty());
    auto st = http.Post("/api/status");  // any method
    ASSERT_TRUE(st);
    EXPECT_NE(st->body.find(std::string("\"mode\":\"") + c.mode + "\""), std::string::npos)
        << c.query << ": " << st->body;
  }

  auto wrong = http.Get("/api/mode?m=bond");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 405);
  EXPECT_EQ(wrong->body, "POST only\n");
  EXPECT_EQ(rig.client->Status().Mode, "auto");  // unchanged

  // As the control API's changes: a page may send a plain POST to any
  // address without asking first, but never one with this header.
  for (const std::string value : {"", "0", "yes"}) {
    httplib::Headers headers;
    if (!value.empty()) headers.emplace("X-Kestrune", value);
    auto unguarded = http.Post("/api/mode?m=bond", headers, std::string(), "text/plain");
    ASSERT_TRUE(unguarded) << value;
    EXPECT_EQ(unguarded->status, 403) << value;
    EXPECT_EQ(unguarded->body, "POST with X-Kestrune: 1\n");
    EXPECT_EQ(rig.client->Status().Mode, "auto") << value;
  }

  auto missing = http.Get("/api/status/");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// As the control API: a page whose name was rebound to 127.0.0.1 sends its
// own name as the Host, and a page elsewhere that POSTs sends its Origin.
TEST(StatusAPI, AnswersOnlyLoopbackHostsAndRefusesOtherPagesChanges) {
  ApiRig rig;
  httplib::Client http("127.0.0.1", rig.api->Port());
  http.set_keep_alive(false);
  const std::string p = std::to_string(rig.api->Port());
  struct Case {
    const char* method;
    const char* target;
    httplib::Headers headers;
    int status;
    std::string body;  // of a refusal
  };
  const char* mode = "/api/mode?m=failover";
  const std::string host = "forbidden host\n", origin = "forbidden origin\n";
  const Case cases[] = {
      {"GET", "/api/status", {{"Host", "localhost:" + p}}, 200, ""},
      {"GET", "/api/status", {{"Host", "rebound.example:" + p}}, 403, host},
      {"GET", "/api/status", {{"Host", "127.0.0.1"}}, 403, host},
      {"GET", "/api/status", {{"Host", "[::1]:" + p}}, 403, host},
      {"GET", "/nope", {{"Host", "rebound.example:" + p}}, 403, host},
      {"POST", mode, {{"Host", "rebound.example:" + p}}, 403, host},
      {"POST", mode, {{"Origin", "http://evil.example"}}, 403, origin},
      {"POST", mode, {{"Origin", "null"}}, 403, origin},
      {"POST", mode, {{"Origin", "http://127.0.0.1:1"}}, 403, origin},
      {"POST", "/api/status", {{"Origin", "http://evil.example"}}, 403, origin},
      {"GET", "/api/status", {{"Origin", "http://evil.example"}}, 200, ""},  // cannot read it
      {"POST", mode, {{"Origin", "http://127.0.0.1:" + p}}, 204, ""},
      {"POST", mode, {{"Origin", "http://localhost:" + p}}, 204, ""},
  };
  const httplib::Headers guard = {{"X-Kestrune", "1"}};
  for (const Case& c : cases) {
    const std::string what = std::string(c.method) + " " + c.target + " " +
                             c.headers.begin()->first + ": " + c.headers.begin()->second;
    rig.client->SetMode(core::Mode::Auto);
    httplib::Headers headers = c.headers;
    headers.insert(guard.begin(), guard.end());
    const auto res = std::string(c.method) == "GET"
                         ? http.Get(c.target, c.headers)
                         : http.Post(c.target, headers, std::string(), "text/plain");
    ASSERT_TRUE(res) << what;
    EXPECT_EQ(res->status, c.status) << what;
    const bool changed = c.status == 204;
    EXPECT_EQ(rig.client->Status().Mode, changed ? "failover" : "auto") << what;
    if (c.status != 403) continue;
    EXPECT_EQ(res->body, c.body) << what;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8") << what;
  }
}

TEST(StatusAPI, AnAddressInUseIsLoggedAndTheRunGoesOn) {
  LogLines log;
  ApiRig first;
  const std::string address = "127.0.0.1:" + std::to_string(first.api->Port());
  serveAPI(*first.client, address);  // returns at once: the address is taken
  const auto lines = log.All();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "status API: listen tcp " + address + ": Address already in use");

  StatusAPI bad(*first.client);
  auto r = bad.Bind("7777");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "listen tcp 7777: missing port in address");
}

TEST(PrintLoop, LogsOnlyWhileThereIsASession) {
  using namespace fakes;
  LogLines log;
  FakeClock clock;
  const core::Key serverKey = testKey(1);
  FakeServer server(clock, serverKey, core::PublicKey(testKey(77)), IPv4(198, 51, 100, 7));
  FakePlatform platform(&server);
  Network wifi;
  wifi.ID = "a";
  wifi.Name = "Wi-Fi";
  wifi.Kind = "wifi";
  wifi.IP = IPv4(192, 168, 1, 10);
  wifi.Gateway = IPv4(192, 168, 1, 1);
  platform.SetNetworks({wifi});
  ClientOptions o{&clock, {}, "test-pc", nullptr, [] { return std::vector<IPv4>{}; }};
  o.timings.tickPeriod = 2ms;
  auto client = NewClient(platform, core::Mode::Auto, testConfig(), o);

  std::stop_source stop;
  std::jthread printer([&] { printLoop(*client, stop.get_token(), 5ms); });
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(log.All().empty());  // not connected: no line

  std::jthread runner([&] { (void)client->Run(stop.get_token()); });
  std::jthread timers([&] { client->Timers(stop.get_token()); });
  ASSERT_TRUE(waitFor([&] {
    for (const auto& l : log.All()) {
      if (l.starts_with("down ")) return true;
    }
    return false;
  }));
  for (const auto& l : log.All()) {
    if (l.starts_with("down ")) {
      EXPECT_TRUE(l.starts_with("down 0.0 Mb/s  up 0.0 Mb/s | Wi-Fi up 0.0/0.0 Mb/s ")) << l;
      // The round trip ends the path, or comes before its MTU.
      EXPECT_TRUE(l.ends_with("ms") || l.find("ms mtu ") != std::string::npos) << l;
    }
  }
  stop.request_stop();
}

class UpCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("kestrune-up-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("ProgramData", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ProgramData");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(UpCommand, WithoutAConfigurationNamesTheDefaultPath) {
  Invocation inv("up");
  const std::vector<std::string> args;
  auto r = cmdUp(inv, args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no device config at " + (dir_ / "Kestrune" / "config.json").string() +
                                ": run `kestrune import <link>` first");
}

TEST_F(UpCommand, ATestRunSaysWhenItStopsAndAnUnresolvableServerEndsIt) {
  LogLines log;
  Invocation inv("up");
  // An IPv6 literal has no IPv4 address: resolve fails at once, before any
  // network is touched.
  const std::vector<std::string> args = {
      "-link", testConfig({.endpoint = "[::1]:4433"}).Link(), "-api", "", "-for", "90s"};
  auto r = cmdUp(inv, args);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("cannot resolve ::1: ")) << r.error().text;
  const auto lines = log.All();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "test run: stops by itself after 1m30s");
  EXPECT_TRUE(inv.Context().Done());
}

}  // namespace
}  // namespace kestrune::cli
