// control_api_test.cc: the control API served on loopback by Serve, spoken to
// over raw sockets so that every header (or its absence) is the test's own:
// the Host check, the POST guard, the security headers, every route, the
// import body limit, the dashboard files, one request per connection, the
// listener's address, the serve command, and polls and actions from many
// clients at once.
#include "client/control_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/ui_assets.h"
#include "core/log.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/fake_server.h"
#include "tests/support/support.h"

extern char** environ;

namespace kestrune::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeClock;
using fakes::FakePlatform;
using fakes::FakeServer;

using support::kDevicePrivate;
using support::kServerIP;
using support::kServerPrivate;
using support::makeNet;
using support::readAll;
using support::testConfig;
using support::waitFor;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A port on 127.0.0.1 that was free a moment ago.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Connects to addr:port; -1 when refused.
int dial(in_addr_t addr, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One exchange as the server wrote it.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;  // everything the server sent before it closed

  std::string Header(const std::string& name) const {
    const auto it = headers.find(lower(name));
    return it == headers.end() ? "" : it->second;
  }
  bool Has(const std::string& name) const { return headers.count(lower(name)) > 0; }
};

// Sends request as it stands and reads until the server closes.
Reply roundTrip(int port, const std::string& request) {
  Reply r;
  const int fd = dial(htonl(INADDR_LOOPBACK), port);
  if (fd < 0) return r;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    r.raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t headEnd = r.raw.find("\r\n\r\n");
  if (!r.raw.starts_with("HTTP/1.1 ") || headEnd == std::string::npos) return r;
  r.status = std::stoi(r.raw.substr(9, 3));
  std::istringstream head(r.raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace(lower(line.substr(0, colon)), value);
  }
  r.body = r.raw.substr(headEnd + 4);
  return r;
}

struct Request {
  std::string method = "GET";
  std::string target = "/api/status";
  std::vector<std::string> headers;  // whole lines; Host is not added for you
  std::string body;
  bool length = true;  // send Content-Length when there is a body

  std::string Text() const {
    std::string t = method + " " + target + " HTTP/1.1\r\n";
    for (const std::string& h : headers) t += h + "\r\n";
    if (!body.empty() && length) t += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return t + "\r\n" + body;
  }
};

const char* const kSecurity[][2] = {
    {"Cache-Control", "no-store"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy",
     "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src "
     "'self'"},
};

// How many header lines of that name the raw answer carries.
int headerLines(const Reply& r, const std::string& name) {
  const std::string raw = lower(r.raw.substr(0, r.raw.find("\r\n\r\n")));
  const std::string needle = "\r\n" + lower(name) + ":";
  int n = 0;
  for (std::size_t at = raw.find(needle); at != std::string::npos; at = raw.find(needle, at + 1))
    ++n;
  return n;
}

void expectSecurityHeaders(const Reply& r, const std::string& what) {
  for (const auto& h : kSecurity) {
    EXPECT_EQ(r.Header(h[0]), h[1]) << what;
    EXPECT_EQ(headerLines(r, h[0]), 1) << what << " " << h[0];
  }
}

json::Value parseBody(const Reply& r) {
  auto v = json::Parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json::Value();
}

// The manager on the fake platform, served by Serve on a free loopback port.
struct ApiRig {
  ApiRig() {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-api-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    cfgPath = root / "Kestrune" / "config.json";
    platform.SetNetworks({makeNet("a", "Wi-Fi", IPv4(192, 168, 1, 10), IPv4(192, 168, 1, 1)),
                          makeNet("b", "Ethernet", IPv4(10, 0, 0, 5), IPv4(10, 0, 0, 1))});
    port = freePort();
    addr = "127.0.0.1:" + std::to_string(port);
    host = "Host: " + addr;
    SetLogSink([](std::string_view) {});  // the engine's lines would only be noise here
  }
  ~ApiRig() {
    if (serving.joinable()) Stop();
    mgr.reset();
    SetLogSink(nullptr);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void WriteConfig() {
    fs::create_directories(cfgPath.parent_path());
    std::ofstream(cfgPath, std::ios::binary) << core::EncodeFile(testConfig());
  }
  void WriteSettings(std::string_view text) {
    fs::create_directories(cfgPath.parent_path());
    std::ofstream(cfgPath.parent_path() / "settings.json", std::ios::binary) << text;
  }
  void Start() {
    ManagerOptions o;
    o.clock = &clock;
    o.retryPause = 20ms;
    o.client.clock = &clock;
    o.client.timings.handshakeWait = 1s;
    o.client.timings.retryPause = 20ms;
    o.client.timings.livenessPeriod = 2ms;
    o.client.timings.watchPeriod = 10ms;
    o.client.timings.tickPeriod = 2ms;
    o.client.device = "test-pc";
    o.client.interfaceAddrs = [] { return std::vector<IPv4>{}; };
    mgr = NewManager(cfgPath.string(), platform, o);
    serving = std::jthread([this] { result = Serve(*mgr, stop.get_token(), addr, importCheck); });
    ASSERT_TRUE(waitFor([&] {
      const int fd = dial(htonl(INADDR_LOOPBACK), port);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }));
  }
  void Stop() {
    stop.request_stop();
    serving.join();
  }

  Reply Do(Request r) { return roundTrip(port, r.Text()); }
  Reply Get(const std::string& target) { return Do({"GET", target, {host}}); }
  Reply Post(const std::string& target, std::string body = "") {
    return Do({"POST", target, {host, "X-Kestrune: 1"}, std::move(body)});
  }
  json::Value Status() { return parseBody(Get("/api/status")); }
  int CallCount(std::string_view prefix) {
    const auto calls = platform.Calls();
    return static_cast<int>(std::count_if(
        calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
  }

  FakeClock clock;
  FakeServer server{clock, kServerPrivate, core::PublicKey(kDevicePrivate), kServerIP};
  FakePlatform platform{&server};
  fs::path root, cfgPath;
  int port = 0;
  std::string addr, host;
  std::unique_ptr<Manager> mgr;
  std::stop_source stop;
  Result<> result;
  ImportCheck importCheck;  // set before Start
  std::jthread serving;
};

// ---- Host check and guard ---------------------------------------------------------------

TEST(ControlAPI, AcceptsOnlyTheLoopbackHostWithItsPort) {
  ApiRig rig;
  rig.Start();
  const std::string p = std::to_string(rig.port);
  struct Case {
    std::vector<std::string> hostLines;
    bool accepted;
  };
  const Case cases[] = {
      {{"Host: 127.0.0.1:" + p}, true},
      {{"Host: localhost:" + p}, true},
      {{"host: localhost:" + p}, true},  // the header's name has no case
      {{"Host: 127.0.0.1"}, false},      // no port
      {{"Host: localhost"}, false},
      {{"Host: [::1]:" + p}, false},  // the IPv6 loopback literal
      {{"Host: LOCALHOST:" + p}, false},
      {{"Host: Localhost:" + p}, false},
      {{"Host: evil.example:" + p}, false},
      {{"Host: 127.0.0.1:" + std::to_string(rig.port + 1)}, false},
      {{"Host: 127.0.0.1:" + p + " "}, true},  // surrounding blanks are not part of the value
      {{"Host: 127.0.0.1:" + p + ".evil"}, false},
      {{}, false},                                                   // missing
      {{"Host: 127.0.0.1:" + p, "Host: evil.example:" + p}, false},  // two of them
  };
  for (const Case& c : cases) {
    for (const char* target : {"/api/status", "/", "/nope"}) {
      const Reply r = rig.Do({"GET", target, c.hostLines});
      const std::string what = (c.hostLines.empty() ? "(none)" : c.hostLines[0]) + " " + target;
      if (c.accepted) {
        EXPECT_NE(r.status, 403) << what;
        expectSecurityHeaders(r, what);
        continue;
      }
      EXPECT_EQ(r.status, 403) << what;
      EXPECT_EQ(r.body, "forbidden host\n") << what;
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << what;
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << what;
      EXPECT_FALSE(r.Has("Content-Security-Policy")) << what;
      EXPECT_FALSE(r.Has("X-Frame-Options")) << what;
      EXPECT_FALSE(r.Has("Cache-Control")) << what;
    }
  }
  // An HTTP/1.0 request carries no Host at all.
  const Reply old = roundTrip(rig.port, "GET /api/status HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.status, 403);
  EXPECT_EQ(old.body, "forbidden host\n");
}

TEST(ControlAPI, StateChangesNeedAPostWithTheGuardHeader) {
  ApiRig rig;
  rig.WriteConfig();  // a connect that got through would start a client
  rig.WriteSettings(R"({"autoConnect":false})");
  rig.Start();
  struct Case {
    std::string method;
    std::vector<std::string> extra;
  };
  const Case refused[] = {
      {"GET", {"X-Kestrune: 1"}},     {"POST", {}},
      {"POST", {"X-Kestrune: true"}}, {"POST", {"X-Kestrune: 0"}},
      {"POST", {"X-Kestrune: 11"}},   {"POST", {"X-Kestrunex: 1"}},
      {"PUT", {"X-Kestrune: 1"}},     {"DELETE", {"X-Kestrune: 1"}},
      {"OPTIONS", {"X-Kestrune: 1"}}, {"HEAD", {"X-Kestrune: 1"}},
      {"PATCH", {"X-Kestrune: 1"}},
  };
  for (const char* route :
       {"/api/connect", "/api/mode?m=bond", "/api/autoconnect?on=0", "/api/import",
        "/api/lang?l=en", "/api/network?id=a", "/api/disconnect"}) {
    for (const Case& c : refused) {
      Request req{c.method, route, {rig.host}};
      req.headers.insert(req.headers.end(), c.extra.begin(), c.extra.end());
      const Reply r = rig.Do(req);
      const std::string what = c.method + " " + route + (c.extra.empty() ? "" : " " + c.extra[0]);
      EXPECT_EQ(r.status, 403) << what;
      if (c.method != "HEAD") {
        EXPECT_EQ(r.body, "POST with X-Kestrune: 1\n") << what;
      }
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << what;
      expectSecurityHeaders(r, what);
    }
  }
  const json::Value st = rig.Status();
  EXPECT_EQ(st["state"], "disconnected");
  EXPECT_EQ(st["mode"], "auto");
  EXPECT_EQ(st["autoConnect"], false);
  EXPECT_FALSE(st.contains("lang"));
  EXPECT_EQ(rig.CallCount("Bind"), 0);

  // The header's name has no case; its value must be exactly "1".
  const Reply r = rig.Do({"POST", "/api/connect", {rig.host, "x-kestrune: 1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parseBody(r)["state"], "connecting");
}

// A page elsewhere may send a POST without asking first; the browser names
// that page in the Origin header. Only the dashboard's own origin, or no
// Origin at all (curl, scripts, the tray), may change anything.
TEST(ControlAPI, ChangesFromOtherPagesAreRefused) {
  ApiRig rig;
  rig.Start();
  const std::string p = std::to_string(rig.port);
  struct Case {
    std::vector<std::string> originLines;
    bool accepted;
  };
  const Case cases[] = {
      {{}, true},
      {{"Origin: http://127.0.0.1:" + p}, true},  // the dashboard
      {{"Origin: http://localhost:" + p}, true},
      {{"origin: http://localhost:" + p}, true},
      {{"Origin: http://evil.example"}, false},
      {{"Origin: http://evil.example:" + p}, false},
      {{"Origin: null"}, false},  // sandboxed frames, local files
      {{"Origin: http://127.0.0.1:" + std::to_string(rig.port + 1)}, false},  // another server
      {{"Origin: http://localhost"}, false},
      {{"Origin: https://127.0.0.1:" + p}, false},
      {{"Origin: http://[::1]:" + p}, false},  // a name the Host check refuses
      {{"Origin: http://LOCALHOST:" + p}, false},
      {{"Origin: http://127.0.0.1:" + p + ".evil.example"}, false},
      {{"Origin: http://127.0.0.1:" + p, "Origin: http://evil.example"}, false},
  };
  for (const Case& c : cases) {
    const std::string what = c.originLines.empty() ? "(none)" : c.originLines.back();
    Request req{"POST", "/api/mode?m=bond", {rig.host, "X-Kestrune: 1"}};
    req.headers.insert(req.headers.end(), c.originLines.begin(), c.originLines.end());
    const Reply r = rig.Do(req);
    if (c.accepted) {
      EXPECT_EQ(r.status, 200) << what;
      EXPECT_EQ(parseBody(r)["mode"], "bond") << what;
      ASSERT_EQ(rig.Post("/api/mode?m=auto").status, 200);
      continue;
    }
    EXPECT_EQ(r.status, 403) << what;
    EXPECT_EQ(r.body, "forbidden origin\n") << what;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << what;
    expectSecurityHeaders(r, what);
    EXPECT_EQ(rig.Status()["mode"], "auto") << what;

    // Reading stays open: another page cannot see the answer anyway.
    req.method = "GET";
    req.target = "/api/status";
    EXPECT_EQ(rig.Do(req).status, 200) << what;
  }
}

// An ID longer than 256 bytes, or one more switched-off network when 256
// are off, is refused with the API's error answer.
TEST(ControlAPI, NetworkIDsAndTheSwitchedOffListAreBounded) {
  ApiRig rig;
  Settings full;  // as a file written before the bounds may hold it
  for (int i = 0; i < 256; ++i) full.Disabled["net" + std::to_string(i)] = true;
  rig.WriteSettings(EncodeSettings(full));
  rig.Start();
  const std::string tooLong(257, 'x');
  struct Case {
    std::string query;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"id=" + tooLong, "network id longer than 256 bytes"},
      {"id=another", "no more than 256 networks can be switched off"},
      {"id=net0", ""},  // off already
      {"id=" + tooLong + "&enabled=1", ""},
      {"id=net0&enabled=1", ""},
      {"id=another", ""},
  };
  for (const Case& c : cases) {
    const std::string target = "/api/network?" + c.query;
    const std::string what = target.substr(0, 40);
    const Reply r = rig.Post(target);
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << what;
    expectSecurityHeaders(r, what);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << what;
      continue;
    }
    EXPECT_EQ(r.status, 400) << what;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << what;
  }
  const Settings saved = DecodeSettings(readAll(rig.cfgPath.parent_path() / "settings.json"));
  EXPECT_EQ(saved.Disabled.size(), 256u);
  EXPECT_TRUE(saved.Disabled.contains("another"));
  EXPECT_FALSE(saved.Disabled.contains("net0"));
  EXPECT_FALSE(saved.Disabled.contains(tooLong));
}

// ---- Routes -------------------------------------------------------------------------------

TEST(ControlAPI, EveryRouteAnswersWithTheStatusAfterItsOperation) {
  ApiRig rig;
  rig.Start();
  struct Case {
    std::string method;
    std::string target;
    std::string key;   // the status field the route changes
    json::Value want;  // its value afterwards; null: left out
  };
  const Case cases[] = {
      {"POST", "/api/mode?m=bond", "mode", "bond"},
      {"POST", "/api/mode?m=AUTO", "mode", "auto"},
      {"POST", "/api/mode?m=failover", "mode", "failover"},
      {"POST", "/api/mode", "mode", "auto"},
      {"POST", "/api/mode?m=bond&m=failover", "mode", "bond"},  // the first value counts
      {"POST", "/api/mode?m=auto", "mode", "auto"},
      {"POST", "/api/lang?l=fr", "lang", nullptr},  // ignored, still 200
      {"POST", "/api/lang?l=en", "lang", "en"},
      {"POST", "/api/lang?l=ar", "lang", "ar"},
      {"POST", "/api/lang?l=fr", "lang", "ar"},
      {"POST", "/api/autoconnect?on=0", "autoConnect", false},
      {"POST", "/api/autoconnect?on=1", "autoConnect", true},
      {"POST", "/api/autoconnect?on=true", "autoConnect", false},  // only "1" is on
      {"POST", "/api/autoconnect?on=1", "autoConnect", true},
      {"POST", "/api/disconnect", "state", "disconnected"},
      {"POST", "/api/status", "state", "disconnected"},  // no guard on the status
      {"PUT", "/api/status", "state", "disconnected"},
  };
  for (const Case& c : cases) {
    const Reply r = rig.Do({c.method, c.target, {rig.host, "X-Kestrune: 1"}});
    ASSERT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.target;
    expectSecurityHeaders(r, c.target);
    ASSERT_TRUE(r.body.ends_with("}\n")) << r.body;
    const json::Value st = parseBody(r);
    if (c.want.is_null()) {
      EXPECT_FALSE(st.contains(c.key)) << c.target;
    } else {
      EXPECT_EQ(st[c.key], c.want) << c.target;
    }
    EXPECT_EQ(r.body, rig.Get("/api/status").body) << c.target;  // the complete status
  }

  // Networks: "1" enables, anything else (or nothing) disables; unknown IDs are kept.
  const auto enabledOf = [](const json::Value& st, const std::string& id) {
    for (const auto& n : st["networks"]) {
      if (n["id"] == id) return n["enabled"].get<bool>();
    }
    return true;
  };
  EXPECT_FALSE(enabledOf(parseBody(rig.Post("/api/network?id=a&enabled=0")), "a"));
  EXPECT_TRUE(enabledOf(parseBody(rig.Post("/api/network?id=a&enabled=1")), "a"));
  EXPECT_FALSE(enabledOf(parseBody(rig.Post("/api/network?id=b")), "b"));
  EXPECT_EQ(rig.Post("/api/network?id=ghost&enabled=no").status, 200);
  const auto saved = DecodeSettings(readAll(rig.cfgPath.parent_path() / "settings.json"));
  EXPECT_EQ(saved.Disabled, (std::map<std::string, bool>{{"b", true}, {"ghost", true}}));

  // Parameters come from the query only, never from a form body.
  const Reply form =
      rig.Do({"POST",
              "/api/mode",
              {rig.host, "X-Kestrune: 1", "Content-Type: application/x-www-form-urlencoded"},
              "m=bond"});
  EXPECT_EQ(parseBody(form)["mode"], "auto");

  // A route is its exact path: with a trailing slash it is a file nobody has.
  EXPECT_EQ(rig.Get("/api/status/").status, 404);
  EXPECT_EQ(rig.Post("/api/connect/").status, 404);
}

// A change that took effect but could not be saved is the machine's fault,
// not the request's: 500 with the error, for every setting.
TEST(ControlAPI, ASettingThatCannotBeSavedIsAServerError) {
  ApiRig rig;
  fs::create_directories(rig.cfgPath.parent_path() / "settings.json");  // cannot be replaced
  rig.Start();
  for (const char* target :
       {"/api/mode?m=bond", "/api/network?id=a", "/api/autoconnect?on=0", "/api/lang?l=en"}) {
    const Reply r = rig.Post(target);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << target;
    EXPECT_TRUE(r.body.starts_with("{\"error\":\"saving settings: ")) << r.body;
    EXPECT_TRUE(r.body.ends_with("; the change holds only until the program stops\"}\n")) << r.body;
  }
}

TEST(ControlAPI, ConnectWithoutADeviceIsAJsonError) {
  ApiRig rig;
  rig.Start();
  const Reply r = rig.Post("/api/connect");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"no device link imported yet\"}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  expectSecurityHeaders(r, "connect");
}

TEST(ControlAPI, ImportReadsAtMostTheFirst8192Bytes) {
  ApiRig rig;
  rig.Start();
  const std::string link = testConfig({.name = "laptop"}).Link();
  ASSERT_LT(link.size(), 8000u);

  struct Case {
    std::string name;
    std::string body;
    bool chunked;
    int status;
  };
  std::string padded = link + std::string(api_limits::kImportBodyBytes - link.size(), ' ');
  std::string crossing = std::string(api_limits::kImportBodyBytes - link.size() / 2, ' ') + link;
  std::string binary(3000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i)
    binary[i] = static_cast<char>((i * 37 + 11) % 256);
  const Case cases[] = {
      {"binary", binary, false, 400},
      {"not a link", "https://example.com/", false, 400},
      {"empty", "", false, 400},
      {"cut by the limit", crossing + std::string(2000, ' '), false, 400},
      {"link, then junk past 8192 bytes", padded + std::string(10000 - padded.size(), '!'), false,
       200},
      {"chunked", "\n" + link + "\n", true, 200},
  };
  for (const Case& c : cases) {
    Request req{"POST", "/api/import", {rig.host, "X-Kestrune: 1"}, c.body};
    if (c.chunked) {
      std::ostringstream chunks;
      for (std::size_t at = 0; at < c.body.size(); at += 100) {
        const std::string part = c.body.substr(at, 100);
        chunks << std::hex << part.size() << "\r\n" << part << "\r\n";
      }
      chunks << "0\r\n\r\n";
      req.body = chunks.str();
      req.length = false;
      req.headers.push_back("Transfer-Encoding: chunked");
    }
    const Reply r = rig.Do(req);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.name;
    const json::Value v = parseBody(r);  // valid JSON even for binary input
    if (c.status == 400) {
      ASSERT_TRUE(v.contains("error")) << c.name;
      EXPECT_FALSE(v["error"].get<std::string>().empty()) << c.name;
      EXPECT_FALSE(fs::exists(rig.cfgPath)) << c.name;
    } else {
      EXPECT_EQ(v["configured"], true) << c.name;
      EXPECT_EQ(v["device"], "laptop") << c.name;
      EXPECT_EQ(readAll(rig.cfgPath), core::EncodeFile(testConfig({.name = "laptop"}))) << c.name;
      fs::remove(rig.cfgPath);
    }
  }
  EXPECT_EQ(parseBody(rig.Post("/api/import", "kestrune://"))["error"],
            core::ParseLink("kestrune://").error().text);

  // A multipart form: refused without the guard; with it, the parts' contents are the body.
  const std::string form =
      "--XyZ\r\nContent-Disposition: form-data; name=\"link\"\r\n\r\n" + link + "\r\n--XyZ--\r\n";
  const std::string multipart = "Content-Type: multipart/form-data; boundary=XyZ";
  EXPECT_EQ(rig.Do({"POST", "/api/import", {rig.host, multipart}, form}).status, 403);
  const Reply parts = rig.Do({"POST", "/api/import", {rig.host, "X-Kestrune: 1", multipart}, form});
  EXPECT_EQ(parts.status, 200) << parts.body;
  EXPECT_EQ(parseBody(parts)["device"], "laptop");
  const Reply broken =
      rig.Do({"POST", "/api/import", {rig.host, "X-Kestrune: 1", multipart}, "no parts here"});
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(parseBody(broken)["error"], "reading the request body failed");
}

// As the service: only a caller that the check finds to be an elevated
// administrator may import; everyone else is told how, and nothing is saved.
TEST(ControlAPI, TheServiceTakesADeviceLinkOnlyFromAnAdministrator) {
  struct Case {
    const char* name;
    Result<bool> verdict;
    int status;
  };
  const Case cases[] = {
      {"administrator", true, 200},
      {"standard user", false, 403},
      {"caller unknown", Fail("no process owns the connection"), 403},
  };
  const std::string link = testConfig({.name = "laptop"}).Link();
  for (const Case& c : cases) {
    ApiRig rig;
    std::vector<std::string> asked;
    rig.importCheck = [&](const net::Endpoint& peer, const net::Endpoint& local) {
      asked.push_back(peer.addr.String() + " -> " + local.String());
      return c.verdict;
    };
    rig.Start();
    const Reply r = rig.Post("/api/import", link);
    EXPECT_EQ(r.status, c.status) << c.name;
    ASSERT_EQ(asked.size(), 1u) << c.name;
    EXPECT_EQ(asked[0], "127.0.0.1 -> " + rig.addr) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.name;
      EXPECT_EQ(parseBody(r)["error"], std::string(api_texts::kImportNeedsAdmin)) << c.name;
      EXPECT_FALSE(fs::exists(rig.cfgPath)) << c.name;
    } else {
      EXPECT_EQ(parseBody(r)["device"], "laptop") << c.name;
    }
    // The other changes stay open to every local user.
    EXPECT_EQ(rig.Post("/api/mode?m=bond").status, 200) << c.name;
    EXPECT_EQ(rig.Post("/api/lang?l=en").status, 200) << c.name;
    EXPECT_EQ(asked.size(), 1u) << c.name;
  }
}

// What an elevated `kestrune import` writes beside the running service is
// taken up without a restart; a damaged file leaves the device as it was.
TEST(ControlAPI, ALinkImportedBesideTheServiceIsTakenUpWithoutARestart) {
  ApiRig rig;
  rig.Start();
  EXPECT_EQ(rig.Status()["configured"], false);
  rig.WriteConfig();
  const json::Value st = rig.Status();
  EXPECT_EQ(st["configured"], true);
  EXPECT_EQ(st["device"], testConfig().Name);
  std::ofstream(rig.cfgPath, std::ios::binary) << "{ not json";
  EXPECT_EQ(rig.Status()["device"], testConfig().Name);
}

TEST(ControlAPI, ServesTheEmbeddedDashboardFiles) {
  ApiRig rig;
  rig.Start();
  struct Case {
    std::string target;
    std::string file;
    std::string type;
  };
  const Case cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/index.html", "index.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/boot.js", "boot.js", "text/javascript; charset=utf-8"},
      {"/app.css", "app.css", "text/css; charset=utf-8"},
      {"/theme.css", "theme.css", "text/css; charset=utf-8"},
      {"/icon.svg", "icon.svg", "image/svg+xml"},
      {"/app.js?v=2", "app.js", "text/javascript; charset=utf-8"},
  };
  ASSERT_EQ(UiAssets().size(), 6u);
  for (const Case& c : cases) {
    for (const char* method : {"GET", "POST"}) {
      const Reply r =
          rig.Do({method, c.target, {rig.host, "Accept-Encoding: gzip, br", "Range: bytes=0-9"}});
      EXPECT_EQ(r.status, 200) << c.target;
      EXPECT_EQ(r.Header("Content-Type"), c.type) << c.target;
      expectSecurityHeaders(r, c.target);
      EXPECT_FALSE(r.Has("Content-Encoding")) << c.target;  // served whole, as they are
      EXPECT_EQ(r.body, readAll(fs::path(KESTRUNE_SOURCE_DIR) / "client" / "ui" / c.file))
          << c.target;
    }
  }
  for (const char* target : {"/nope.js", "/api/unknown", "/ui/app.js", "/../client/ui/app.js",
                             "/tokens/base.json", "/app.js/", "/%2e%2e/etc/passwd"}) {
    const Reply r = rig.Get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << target;
    expectSecurityHeaders(r, target);
  }
  const Reply head = rig.Do({"HEAD", "/app.css", {rig.host}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// Every connection carries one request: bytes a request leaves unread are
// never taken for a request of their own, whatever Host or guard they carry.
TEST(ControlAPI, NothingAfterARequestIsReadAsAnotherRequest) {
  ApiRig rig;
  rig.Start();
  const std::string smuggled =
      "POST /api/autoconnect?on=0 HTTP/1.1\r\n" + rig.host + "\r\nX-Kestrune: 1\r\n\r\n";
  const std::string cases[] = {
      // A request line httplib refuses, then a valid one.
      "FOO / HTTP/1.1\r\n" + rig.host + "\r\n\r\n" + smuggled,
      // A GET whose body httplib never reads.
      "GET /api/status HTTP/1.1\r\n" + rig.host +
          "\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
      // A refused Host, with the request in its body.
      "POST /api/status HTTP/1.1\r\nHost: evil.example:" + std::to_string(rig.port) +
          "\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
      // Two requests back to back.
      "GET /api/status HTTP/1.1\r\n" + rig.host + "\r\n\r\n" + smuggled,
  };
  for (const std::string& text : cases) {
    const Reply r = roundTrip(rig.port, text);
    EXPECT_NE(r.status, 0) << text;
    std::size_t answers = 0;
    for (std::size_t at = 0; (at = r.raw.find("HTTP/1.1 ", at)) != std::string::npos; ++at)
      ++answers;
    EXPECT_EQ(answers, 1u) << r.raw;
    EXPECT_EQ(r.Header("Connection"), "close") << text;
  }
  EXPECT_EQ(rig.Status()["autoConnect"], true);
}

// Connections that never send a request neither hold up the ones that do
// nor stay open past the idle limit.
TEST(ControlAPI, SilentConnectionsNeitherBlockNorLinger) {
  ApiRig rig;
  rig.Start();
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) silent.push_back(dial(htonl(INADDR_LOOPBACK), rig.port));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.Get("/api/status").status, 200);
  // Served one after another, the silent connections would hold every worker for the
  // idle limit in turn (tens of seconds); a loaded machine may still add a little.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5 * api_limits::kIdleConnectionLimit);
  for (int fd : silent) {
    ASSERT_GE(fd, 0);
    char b = 0;
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0);  // closed by the server, well within the 10 s receive limit
    ::close(fd);
  }
}

// ---- Serve ------------------------------------------------------------------------------------

TEST(ControlAPI, ListensOnLoopbackOnlyByDefault) {
  ApiRig rig;
  rig.Start();
  std::optional<in_addr_t> other;
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if ((ntohl(a) >> 24) != 127) other = a;
  }
  ::freeifaddrs(list);
  if (!other) GTEST_SKIP() << "no address outside loopback on this machine";
  const int fd = dial(*other, rig.port);
  if (fd >= 0) ::close(fd);
  EXPECT_LT(fd, 0) << "the API answers outside loopback";
  EXPECT_EQ(rig.Get("/api/status").status, 200);
}

TEST(ControlAPI, ServeConnectsAtStartAndDisconnectsAtStop) {
  ApiRig rig;
  rig.WriteConfig();
  rig.Start();  // auto-connect is on by default
  ASSERT_TRUE(waitFor([&] { return rig.Status()["state"] == "connected"; }));
  const auto start = std::chrono::steady_clock::now();
  rig.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(rig.result);
  EXPECT_EQ(rig.platform.Calls().back(), "Cleanup");
  EXPECT_LT(dial(htonl(INADDR_LOOPBACK), rig.port), 0);  // nothing listens any more

  // A stop that comes before the listener has begun still ends Serve.
  std::stop_source early;
  early.request_stop();
  const auto again = std::chrono::steady_clock::now();
  EXPECT_TRUE(Serve(*rig.mgr, early.get_token(), "127.0.0.1:" + std::to_string(freePort())));
  EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);
}

TEST(ControlAPI, AnAddressInUseFailsBeforeAnythingConnects) {
  ApiRig first;
  first.Start();

  ApiRig second;
  second.WriteConfig();  // would auto-connect if it got that far
  second.addr = first.addr;
  second.port = first.port;
  ManagerOptions o;
  second.mgr = NewManager(second.cfgPath.string(), second.platform, o);
  const auto r = Serve(*second.mgr, second.stop.get_token(), second.addr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "listen tcp " + first.addr + ": bind: Address already in use");
  EXPECT_TRUE(second.platform.Calls().empty());
  EXPECT_EQ(first.Get("/api/status").status, 200);  // the first one keeps its port

  const auto bad = Serve(*second.mgr, second.stop.get_token(), "127.0.0.1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "listen tcp 127.0.0.1: missing port in address");
}

TEST(ControlAPI, PortOfTakesTheTextAfterTheHostsColon) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:7777", "7777"},
      {"localhost:80", "80"},
      {":7777", "7777"},
      {"[::1]:7777", "7777"},
      {"127.0.0.1", ""},
      {"::1", ""},
      {"[::1]", ""},
      {"a:b:c", ""},
      {"host:", ""},
  };
  for (const auto& [addr, port] : cases) EXPECT_EQ(PortOf(addr), port) << addr;
}

// The serve command of the built program: registered, on its flags, and
// ending on a termination request with status 0.
TEST(ControlAPI, ServeCommandRunsUntilTerminated) {
  ApiRig rig;  // only for its folder and port
  const std::string program = std::string(KESTRUNE_BIN_DIR) + "/cli/kestrune";
  const std::string errPath = (rig.root / "stderr.txt").string();
  std::vector<std::string> args = {program, "serve", "-config", rig.cfgPath.string(),
                                   "-api",  rig.addr};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  const bool up = waitFor([&] { return rig.Get("/api/status").status == 200; });
  const json::Value st = up ? rig.Status() : json::Value();
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(up) << readAll(errPath);
  EXPECT_EQ(st["configured"], false);
  EXPECT_EQ(st["state"], "disconnected");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readAll(errPath);
  EXPECT_NE(readAll(errPath).find("dashboard and control API on http://" + rig.addr + "/"),
            std::string::npos);
}

// ---- Many clients at once -----------------------------------------------------------------------

// Polls and actions from many connections while the manager connects and
// disconnects; under ThreadSanitizer this covers the handler and the manager.
TEST(ControlAPI, ManyPollsAndActionsAtOnce) {
  ApiRig rig;
  rig.WriteConfig();
  rig.Start();
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        const Reply r = rig.Get("/api/status");
        if (r.status != 200 || !json::Parse(r.body)) ++failures;
        ++polls;
      }
    });
  }
  const char* actions[] = {"/api/connect",
                           "/api/disconnect",
                           "/api/mode?m=bond",
                           "/api/network?id=a&enabled=0",
                           "/api/network?id=a&enabled=1",
                           "/api/lang?l=en",
                           "/api/autoconnect?on=1",
                           "/api/mode?m=auto"};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; !stop; ++i) {
        const Reply r = rig.Post(actions[i % std::size(actions)]);
        if (r.status != 200) ++failures;
      }
    });
  }
  std::this_thread::sleep_for(2s);
  stop = true;
  threads.clear();
  rig.Stop();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(polls.load(), 50);
  EXPECT_TRUE(rig.result);
  EXPECT_FALSE(rig.mgr->LeftBehind());
  EXPECT_EQ(rig.CallCount("CreateTUN"), rig.CallCount("CloseTUN"));
}

}  // namespace
}  // namespace kestrune::client
