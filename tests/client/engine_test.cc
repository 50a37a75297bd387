// engine_test.cc: the client engine on the fake platform and the fake
// server: resolving, paths and their numbers, the handshake on every path,
// reconnection, the adapter packet flow, status records and the order of
// shutdown. Everything runs on a virtual clock with the production periods:
// eight seconds of silence, or a link that dies, take milliseconds to test.
#include "client/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/virtual_clock.h"
#include "tests/support/support.h"

namespace kestrune::client {
namespace {

using namespace std::chrono_literals;
using fakes::FakePlatform;
using fakes::FakeServer;
using fakes::VirtualClock;
using namespace engine_limits;

using support::kDevicePrivate;
using support::kServerIP;
using support::kServerPrivate;
using support::LogLines;
using support::makeNet;

const std::string kServerText = "198.51.100.7";

const Network kNetA = makeNet("a", "Wi-Fi", IPv4(192, 168, 1, 10), IPv4(192, 168, 1, 1), "wifi");
const Network kNetB = makeNet("b", "Ethernet", IPv4(10, 0, 0, 5), IPv4(10, 0, 0, 1));
const Network kNetC = makeNet("c", "Phone", IPv4(172, 16, 0, 9), IPv4(172, 16, 0, 1), "usb");

// The client's tasks that always wait on the clock when idle: the run task,
// the network watcher and the timer task (the adapter writer and the refresh
// task do too, once they exist; path and adapter readers block in the fakes).
constexpr int kClockTasks = 3;
// Virtual time a test gives one thing it waits for.
constexpr Duration kEventLimit = 60s;

core::ClientConfig testConfig(std::string endpoint = "198.51.100.7:4433",
                              std::vector<int> ports = {5000}) {
  return support::testConfig({.endpoint = std::move(endpoint), .ports = std::move(ports)});
}

// A client on the fake platform, with its run and timer tasks, on a virtual
// clock that also carries the fake server's links.
struct Rig {
  Rig() {
    clock.SetWorld({kClockTasks, [this] { return platform.Idle(); },
                    [this] { return server.NextArrival(); },
                    [this] {
                      server.Pump();
                      server.Tick();
                    }});
  }
  ~Rig() {
    if (runner.joinable()) Stop();
  }

  ClientOptions Options() {
    ClientOptions o;
    o.clock = &clock;
    o.device = "test-pc";
    o.interfaceAddrs = [] { return std::vector<IPv4>{}; };
    return o;
  }
  void Make(core::ClientConfig cfg = testConfig(), std::optional<ClientOptions> o = std::nullopt,
            core::Mode mode = core::Mode::Auto) {
    client = NewClient(platform, mode, std::move(cfg), o ? std::move(*o) : Options());
  }
  void Start() {
    if (!client) Make();
    runner = std::jthread([this] { result = client->Run(stop.get_token()); });
    timers = std::jthread([this] { client->Timers(stop.get_token()); });
  }
  // Cancels, waits for Run and Timers, and checks that every task ended.
  void Stop() {
    stop.request_stop();
    runner = {};
    timers = {};
    EXPECT_EQ(client->RunningTasks(), 0);
  }
  // Steps virtual time until pred holds; false after limit.
  template <class Pred>
  bool RunUntil(Pred pred, Duration limit = kEventLimit) {
    return clock.RunUntil(pred, clock.Now() + limit);
  }
  bool RunFor(Duration d) { return clock.RunFor(d); }
  bool WaitConnected() {
    return RunUntil([this] { return client->Status().State == client_states::kConnected; });
  }
  bool Connected() { return client->Status().State == client_states::kConnected; }
  std::uint32_t SessionID() {
    const auto st = client->Status();
    return st.Session ? st.Session->Session : 0;
  }
  // The largest MTU any path of the session has confirmed.
  std::size_t LargestPathMtu() {
    std::size_t m = 0;
    const auto st = client->Status();
    if (st.Session) {
      for (const auto& p : st.Session->Paths) m = std::max(m, p.Mtu);
    }
    return m;
  }
  std::vector<std::uint8_t> SessionPaths() {
    std::vector<std::uint8_t> ids;
    const auto st = client->Status();
    if (st.Session) {
      for (const auto& p : st.Session->Paths) ids.push_back(p.ID);
    }
    return ids;
  }
  // The session's paths: number to name.
  std::map<std::uint8_t, std::string> SessionPathNames() {
    std::map<std::uint8_t, std::string> names;
    const auto st = client->Status();
    if (st.Session) {
      for (const auto& p : st.Session->Paths) names[p.ID] = p.Name;
    }
    return names;
  }
  int CallCount(std::string_view prefix) {
    const auto calls = platform.Calls();
    return static_cast<int>(std::count_if(
        calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
  }

  VirtualClock clock;
  FakeServer server{clock, kServerPrivate, core::PublicKey(kDevicePrivate), kServerIP};
  FakePlatform platform{&server};
  std::unique_ptr<Client> client;
  std::stop_source stop;
  Result<> result;
  std::jthread runner;
  std::jthread timers;
};

// An IPv4 packet of n bytes (at least 20) with a recognisable payload.
std::vector<std::uint8_t> ipv4Packet(std::size_t n, std::uint8_t fill) {
  std::vector<std::uint8_t> p(n, fill);
  if (n >= 20) {
    p[0] = 0x45;
    p[1] = 0;
    core::PutU16(p.data() + 2, static_cast<std::uint16_t>(n));
    p[8] = 64;
    p[9] = 17;  // UDP
  } else if (!p.empty()) {
    p[0] = 0x45;
  }
  return p;
}

// An IPv4 packet that carries its number.
std::vector<std::uint8_t> numberedPacket(int n) {
  std::vector<std::uint8_t> p = ipv4Packet(100, 0);
  core::PutU16(p.data() + 20, static_cast<std::uint16_t>(n));
  return p;
}
int numberOf(const std::vector<std::uint8_t>& packet) { return core::GetU16(packet.data() + 20); }

// ---- Pieces without threads -----------------------------------------------------

TEST(SplitEndpoint, HostAndPortsAsResolveReadsThem) {
  struct Case {
    std::string endpoint;
    std::vector<int> extra;
    std::string host;
    std::vector<int> ports;
  };
  const Case cases[] = {
      {"vpn.example.com", {5000}, "vpn.example.com", {4433, 5000}},  // no port: 4433 first
      {"vpn.example.com:5000", {6000, 6000}, "vpn.example.com", {5000, 6000, 6000}},
      {"198.51.100.7:abc", {7000}, "198.51.100.7", {0, 7000}},  // not a number: 0
      {"host:", {}, "host", {0}},
      {"host:+12", {}, "host", {12}},
      {"[::ffff:198.51.100.7]:4500", {}, "::ffff:198.51.100.7", {4500}},
      {"::1", {}, "::1", {4433}},  // cannot be split: all host
      {"[::1]", {}, "[::1]", {4433}},
  };
  for (const Case& c : cases) {
    const ServerPorts got = splitEndpoint(c.endpoint, c.extra);
    EXPECT_EQ(got.host, c.host) << c.endpoint;
    EXPECT_EQ(got.ports, c.ports) << c.endpoint;
  }
}

TEST(CheckWelcome, RejectsWhatNoAdapterShouldGet) {
  struct Case {
    std::string address;
    int mtu;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"10.7.0.2/24", 1400, ""},
      {"10.7.0.2/32", 0, ""},  // MTU below 1: the platform's default
      {"", 0, ""},             // nothing to configure
      {"10.7.0.2", 1400, "cannot parse \"10.7.0.2\" as address/length: no prefix length"},
      {"0.0.0.0/0", 1400, "tunnel address \"0.0.0.0/0\" is not a host address"},
      {"10.7.0.2/0", 1400, "tunnel address \"10.7.0.2/0\" is not a host address"},
      {"127.0.0.1/8", 1400, "tunnel address \"127.0.0.1/8\" is not a host address"},
      {"224.0.0.5/24", 1400, "tunnel address \"224.0.0.5/24\" is not a host address"},
      {"10.7.0.2/24", 67, "MTU 67 is outside 68 to 65535"},
      {"10.7.0.2/24", 65536, "MTU 65536 is outside 68 to 65535"},
  };
  for (const Case& c : cases) {
    core::WelcomePayload w;
    w.Address = c.address;
    w.MTU = c.mtu;
    const auto r = checkWelcome(w);
    EXPECT_EQ(r ? "" : r.error().text, c.error) << c.address << " " << c.mtu;
  }
}

TEST(PacketQueue, DropsWhenFullAndHandsOutBatches) {
  const SteadyClock steady;
  PacketQueue q(engine_limits::kAdapterQueuePackets, steady);
  const std::vector<std::uint8_t> pkt = ipv4Packet(40, 7);
  for (std::size_t i = 0; i < engine_limits::kAdapterQueuePackets; ++i) ASSERT_TRUE(q.Offer(pkt));
  EXPECT_FALSE(q.Offer(pkt));  // the 8193rd
  std::vector<std::vector<std::uint8_t>> batch(engine_limits::kWriteBatchPackets);
  ASSERT_EQ(q.Take(batch), 64u);
  ASSERT_EQ(batch[0].size(), platform_limits::kTunHeadroom + pkt.size());
  EXPECT_TRUE(std::equal(pkt.begin(), pkt.end(), batch[0].begin() + platform_limits::kTunHeadroom));

  PacketQueue burst(engine_limits::kAdapterQueuePackets, steady);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(
        burst.Offer(ipv4Packet(20 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i))));
  }
  ASSERT_EQ(burst.Take(batch), 64u);
  ASSERT_EQ(burst.Take(batch), 36u);
  // Buffers go round: the second batch reused the first batch's and holds packets 64..99 in order.
  for (std::size_t i = 0; i < 36; ++i)
    EXPECT_EQ(batch[i].size(), platform_limits::kTunHeadroom + 20 + 64 + i) << i;

  burst.Offer(pkt);
  burst.Close();
  EXPECT_EQ(burst.Take(batch), 0u);  // what waits at shutdown is discarded
  EXPECT_FALSE(burst.Offer(pkt));
}

// ---- Record, resolve and status ---------------------------------------------------

TEST(Engine, NewClientIsStartingWithNothingSetUp) {
  LogLines log;
  Rig rig;
  rig.Make();
  const Status st = rig.client->Status();
  EXPECT_EQ(json::Dump(ToJson(st)),
            "{\"state\":\"starting\",\"server\":\"198.51.100.7:4433\",\"mode\":\"auto\","
            "\"uptimeSec\":0.0,\"networks\":null}");
  EXPECT_TRUE(rig.platform.Calls().empty());
  EXPECT_EQ(rig.platform.NetworksCalls(), 0);
}

TEST(Engine, ResolveFailsBeforeAnythingAndRunMayBeCalledAgain) {
  LogLines log;
  int lookups = 0;
  Rig rig;
  ClientOptions o = rig.Options();
  o.lookup = [&](const std::string& host, Duration, std::stop_token) -> Result<std::vector<IPv4>> {
    EXPECT_EQ(host, "bond.example.net");
    switch (++lookups) {
      case 1:
        return Fail("server misbehaving");
      case 2:
        return std::vector<IPv4>{};
      default:
        return std::vector<IPv4>{kServerIP, IPv4(203, 0, 113, 1)};
    }
  };
  rig.Make(testConfig("bond.example.net:4500", {5000, 5000}), std::move(o), core::Mode::Bond);
  auto first = rig.client->Run(rig.stop.get_token());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "cannot resolve bond.example.net: server misbehaving");
  auto second = rig.client->Run(rig.stop.get_token());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "cannot resolve bond.example.net: no such host");
  EXPECT_EQ(rig.platform.NetworksCalls(), 0);
  EXPECT_EQ(rig.client->Status().State, client_states::kStarting);

  rig.Start();  // the third lookup answers: the first address is the server
  ASSERT_TRUE(rig.RunUntil([&] { return log.HasPrefix("connect: "); }));
  EXPECT_TRUE(
      log.Has("server bond.example.net:4500 (198.51.100.7), ports [4500 5000 5000], mode bond"));
  rig.Stop();
  EXPECT_TRUE(rig.result);
  auto again = rig.client->Run(rig.stop.get_token());  // finished: not run again
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, engine_errors::kRanBefore);
}

TEST(Engine, MappedAddressLiteralNeedsNoLookup) {
  LogLines log;
  Rig rig;
  ClientOptions o = rig.Options();
  o.lookup = [](const std::string&, Duration, std::stop_token) -> Result<std::vector<IPv4>> {
    ADD_FAILURE() << "looked up a literal";
    return Fail("no");
  };
  rig.Make(testConfig("[::ffff:198.51.100.7]:4433", {}), std::move(o));
  rig.Start();
  ASSERT_TRUE(rig.RunUntil([&] { return log.HasPrefix("connect: "); }));
  EXPECT_TRUE(log.Has("server [::ffff:198.51.100.7]:4433 (198.51.100.7), ports [4433], mode auto"));
}

TEST(Engine, NoUsableNetworkIsRetried) {
  LogLines log;
  Rig rig;
  const TimePoint start = rig.clock.Now();
  rig.Start();
  const std::string line = "connect: " + std::string(engine_errors::kNoNetwork);
  ASSERT_TRUE(rig.RunUntil([&] { return log.Count(line) >= 3; }));
  EXPECT_EQ(rig.clock.Now() - start, 2 * kRetryPause);  // the attempts are a pause apart
  const Status st = rig.client->Status();
  EXPECT_EQ(st.State, client_states::kConnecting);
  EXPECT_EQ(st.Error, engine_errors::kNoNetwork);
  EXPECT_TRUE(st.Networks.empty());
}

// ---- Handshake and connection ----------------------------------------------------

TEST(Engine, HandshakeGoesOutOnEveryPathAndOneAnswerConnectsThemAll) {
  LogLines log;
  Rig rig;
  rig.platform.SetNetworks({kNetA, kNetB, kNetC});
  rig.server.SetDeaf("a", true);
  rig.server.SetDeaf("c", true);
  rig.Start();
  ASSERT_TRUE(rig.WaitConnected());

  // The hello went out on every path; the deaf networks' hellos were never read.
  const auto sent = [&](const char* id) { return rig.platform.Socket(id)->Sent(); };
  EXPECT_GE(sent("a"), 1u);
  EXPECT_GE(sent("c"), 1u);
  const auto hellos = rig.server.Hellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].network, "b");
  EXPECT_EQ(hellos[0].pathByte, 2);
  EXPECT_EQ(hellos[0].port, 5000);  // path 2: the second port
  EXPECT_EQ(hellos[0].payload.Device, "test-pc");
  EXPECT_EQ(hellos[0].payload.Version, "0.1.0");
  EXPECT_EQ(std::to_string(hellos[0].payload.TS).size(), 19u);  // nanoseconds

  EXPECT_EQ(rig.SessionPaths(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(log.Has("connected: session 5e550001, address 10.7.0.2/24, 3 networks"));
  EXPECT_TRUE(
      log.Has("network up: Wi-Fi [wifi] 192.168.1.10 via 192.168.1.1 -> path 1 to "
              "198.51.100.7:4433"));
  EXPECT_TRUE(
      log.Has("network up: Ethernet [ethernet] 10.0.0.5 via 10.0.0.1 -> path 2 to "
              "198.51.100.7:5000"));
  EXPECT_TRUE(
      log.Has("network up: Phone [usb] 172.16.0.9 via 172.16.0.1 -> path 3 to "
              "198.51.100.7:4433"));
  EXPECT_EQ(rig.platform.Socket("a")->ReadBuffer(), platform_limits::kSocketBufferBytes);

  const std::vector<std::string> setUp = {"AddServerRoute a " + kServerText,
                                          "Bind a",
                                          "AddServerRoute b " + kServerText,
                                          "Bind b",
                                          "AddServerRoute c " + kServerText,
                                          "Bind c",
                                          "CreateTUN 1400",
                                          "ConfigureTUN 10.7.0.2/24 1400"};
  EXPECT_EQ(rig.platform.Calls(), setUp);

  const Status st = rig.client->Status();
  EXPECT_EQ(st.Address, "10.7.0.2/24");
  EXPECT_TRUE(st.Error.empty());
  ASSERT_TRUE(st.Session.has_value());
  EXPECT_EQ(st.Session->Session, FakeServer::kFirstSession);
  const json::Ordered j = ToJson(st);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "server", "address", "mode", "uptimeSec",
                                            "networks", "session"}));
  EXPECT_EQ(j["networks"].size(), 3u);
  EXPECT_EQ(j["session"]["paths"].size(), 3u);
}

TEST(Engine, FailedAttemptsShowTheirErrorAndAreRetried) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> script;
    std::string error;  // exact, or the prefix when prefix is set
    bool prefix = false;
    bool adapterMade = false;
  };
  const Case cases[] = {
      {"refused",
       [](Rig& r) {
         core::WelcomePayload w;
         w.Error = "device disabled by the administrator";
         r.server.SetWelcome(w);
       },
       "device disabled by the administrator"},
      {"corrupt answer", [](Rig& r) { r.server.SetCorruptWelcome(true); }, "handshake: ", true},
      {"welcome not JSON", [](Rig& r) { r.server.SetWelcomeText("{\"sid\":"); },
       core::DecodeWelcome("{\"sid\":").error().text},
      {"MTU no adapter takes",
       [](Rig& r) {
         core::WelcomePayload w;
         w.Address = "10.7.0.2/24";
         w.MTU = 20;
         r.server.SetWelcome(w);
       },
       "configuring the Kestrune adapter: MTU 20 is outside 68 to 65535"},
      {"adapter cannot be made", [](Rig& r) { r.platform.FailAlways("CreateTUN", "no driver"); },
       "creating the Kestrune adapter: no driver"},
      {"adapter cannot be configured",
       [](Rig& r) { r.platform.FailAlways("ConfigureTUN", "access denied"); },
       "configuring the Kestrune adapter: access denied", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    Rig rig;
    rig.platform.SetNetworks({kNetA});
    c.script(rig);
    rig.Start();
    ASSERT_TRUE(rig.RunUntil([&] {
      const auto all = log.All();
      return std::count_if(all.begin(), all.end(),
                           [](const std::string& l) { return l.starts_with("connect: "); }) >= 2;
    }));
    const Status st = rig.client->Status();
    EXPECT_EQ(st.State, client_states::kConnecting);
    if (c.prefix)
      EXPECT_TRUE(st.Error.starts_with(c.error)) << st.Error;
    else
      EXPECT_EQ(st.Error, c.error);
    EXPECT_TRUE(log.Has("connect: " + st.Error));
    EXPECT_EQ(rig.CallCount("CreateTUN"), c.adapterMade ? 1 : 0);
    EXPECT_FALSE(st.Session.has_value());
    rig.Stop();
  }
}

TEST(Engine, HandshakeAnswersCountOnlyFromTheServersAddress) {
  struct Case {
    Endpoint from;
    std::string errorPrefix;
  };
  const Case cases[] = {
      {Endpoint{IPv4(203, 0, 113, 9), 4433}, std::string(engine_errors::kNoAnswer)},
      {Endpoint{kServerIP, 9999}, "handshake: "},  // another source port is fine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.String());
    LogLines log;
    Rig rig;
    rig.platform.SetNetworks({kNetA});
    rig.server.SetSilent(true);
    rig.Start();
    ASSERT_TRUE(rig.RunUntil([&] {
      auto* s = rig.platform.Socket("a");
      return s != nullptr && s->Sent() >= 1;
    }));
    rig.platform.Socket("a")->Inject(c.from, {core::TypeWelcome, 0, 1, 2, 3});
    ASSERT_TRUE(rig.RunUntil([&] { return log.HasPrefix("connect: "); }));
    EXPECT_TRUE(log.First("connect: ").starts_with("connect: " + c.errorPrefix))
        << log.First("connect: ");
    rig.Stop();
  }
}

TEST(Engine, AnAnswerThatCompletesNoHandshakeIsSkipped) {
  struct Case {
    const char* name;
    void (FakeServer::*script)(bool);  // every real answer comes second
  };
  const Case cases[] = {
      {"forged bytes first", &FakeServer::SetForgedFirst},
      // Gets further into the handshake before it fails: it must leave the
      // handshake as it was for the real answer.
      {"the real answer with a bit flipped first", &FakeServer::SetCorruptFirst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    Rig rig;
    rig.platform.SetNetworks({kNetA});
    (rig.server.*c.script)(true);
    const TimePoint start = rig.clock.Now();
    rig.Start();
    ASSERT_TRUE(rig.WaitConnected());
    EXPECT_EQ(rig.clock.Now(), start);  // at once, not when the wait ran out
    EXPECT_FALSE(log.HasPrefix("connect: "));
    EXPECT_EQ(rig.server.Hellos().size(), 1u);  // the first attempt connected
    rig.Stop();
  }
}

TEST(Engine, AnAttemptThatGotOnlyABadAnswerFailsAndTheNextOneConnects) {
  LogLines log;
  Rig rig;
  rig.platform.SetNetworks({kNetA});
  rig.server.SetCorruptWelcome(true);
  const TimePoint start = rig.clock.Now();
  rig.Start();
  ASSERT_TRUE(rig.RunUntil([&] { return log.HasPrefix("connect: "); }));
  // The attempt waited its full time for a good answer, then failed with the bad one's error.
  EXPECT_EQ(rig.clock.Now() - start, kHandshakeWait);
  EXPECT_TRUE(log.First("connect: ").starts_with("connect: handshake: ")) << log.First("connect: ");
  Status st = rig.client->Status();
  EXPECT_EQ(st.State, client_states::kConnecting);
  EXPECT_EQ("connect: " + st.Error, log.First("connect: "));

  rig.server.SetCorruptWelcome(false);
  ASSERT_TRUE(rig.WaitConnected());
  EXPECT_EQ(rig.clock.Now() - start, kHandshakeWait + kRetryPause);
  st = rig.client->Status();
  EXPECT_TRUE(st.Error.empty());
  ASSERT_TRUE(st.Session.has_value());
  EXPECT_EQ(st.Session->Session, rig.server.LastSession());
  EXPECT_EQ(rig.server.Hellos().size(), 2u);
}

TEST(Engine, AWelcomeMTUIsClampedToWhatAPathBufferHolds) {
  struct Case {
    int mtu;
    int used;
  };
  const Case cases[] = {
      {1400, 1400},
      {engine_limits::kMaxTunnelMTU, engine_limits::kMaxTunnelMTU},  // 2000
      {engine_limits::kMaxTunnelMTU + 1, engine_limits::kMaxTunnelMTU},
      {9000, engine_limits::kMaxTunnelMTU},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtu);
    LogLines log;
    Rig rig;
    core::WelcomePayload w;
    w.Address = "10.7.0.2/24";
    w.MTU = c.mtu;
    rig.server.SetWelcome(w);
    rig.platform.SetNetworks({kNetA});
    rig.Start();
    ASSERT_TRUE(rig.WaitConnected());
    const std::string used = std::to_string(c.used);
    EXPECT_EQ(rig.CallCount("CreateTUN " + used), 1);
    EXPECT_EQ(rig.CallCount("ConfigureTUN 10.7.0.2/24 " + used), 1);
    EXPECT_EQ(log.Has("welcome MTU " + std::to_string(c.mtu) +
                      " does not fit the 2048-byte path buffers, using 2000"),
              c.mtu != c.used);

    // A packet as large as the MTU in use reaches the adapter whole.
    const std::uint32_t sid = rig.SessionID();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.server.PathsOf(sid) >= 1; }));
    const std::vector<std::uint8_t> big = ipv4Packet(static_cast<std::size_t>(c.used), 7);
    rig.server.SendIP(sid, big);
    std::vector<std::vector<std::uint8_t>> written;
    ASSERT_TRUE(rig.RunUntil([&] {
      for (auto& p : rig.platform.Tun()->TakeWritten()) written.push_back(std::move(p));
      return !written.empty();
    }));
    EXPECT_EQ(written.front(), big);
    rig.Stop();
  }
}

TEST(Engine, AServerCloseReconnectsAtOnceAndRepeatedClosesBackOff) {
  LogLines log;
  Rig rig;
  // Short backoffs: while a closed session is current, the timer task ticks
  // every 5 ms, and each tick is a step of the clock.
  ClientOptions o = rig.Options();
  o.timings.closeBackoff = 4ms;
  o.timings.closeBackoffCap = 16ms;
  o.timings.closeRepeatWindow = 5s;
  rig.platform.SetNetworks({kNetA});
  rig.Make(testConfig(), std::move(o));
  rig.Start();
  ASSERT_TRUE(rig.WaitConnected());
  // Closes the session from the server; how long the client took to be
  // connected again, or -1 ns when it was not.
  const auto closeAndReconnect = [&]() -> Duration {
    const std::uint32_t sid = rig.SessionID();
    if (!rig.RunUntil([&] { return rig.server.PathsOf(sid) >= 1; })) return -1ns;
    rig.server.CloseSession(sid);
    const TimePoint closed = rig.clock.Now();
    if (!rig.RunUntil([&] { return rig.SessionID() != sid && rig.Connected(); })) return -1ns;
    return rig.clock.Now() - closed;
  };
  const auto closeLines = [&] {
    std::vector<std::string> lines;
    for (const std::string& l : log.All()) {
      if (l.starts_with("server closed")) lines.push_back(l);
    }
    return lines;
  };

  // Each close comes at once after the reconnect: the waits double up to the cap.
  const Duration waits[] = {0ms, 4ms, 8ms, 16ms, 16ms};
  for (std::size_t i = 0; i < std::size(waits); ++i)
    ASSERT_EQ(closeAndReconnect(), waits[i]) << "close " << i;
  EXPECT_EQ(closeLines(), (std::vector<std::string>{
                              "server closed the session, reconnecting",
                              "server closed the session again, reconnecting in 4ms",
                              "server closed the session again, reconnecting in 8ms",
                              "server closed the session again, reconnecting in 16ms",
                              "server closed the session again, reconnecting in 16ms",
                          }));

  // A session a moment younger than the window: its close is one more repeat.
  ASSERT_TRUE(rig.RunFor(5s - 1ms));
  ASSERT_EQ(closeAndReconnect(), 16ms);
  // One that lived the whole window: its close counts as a first.
  ASSERT_TRUE(rig.RunFor(5s));
  ASSERT_EQ(closeAndReconnect(), 0s);
  EXPECT_EQ(closeLines().back(), "server closed the session, reconnecting");
  EXPECT_FALSE(log.Has("server silent, reconnecting"));  // the pings kept every session alive

  // The device was removed: the new handshake is refused, and the status says so.
  core::WelcomePayload refused;
  refused.Error = "device removed by the administrator";
  rig.server.SetWelcome(refused);
  const std::uint32_t sid = rig.SessionID();
  ASSERT_TRUE(rig.RunUntil([&] { return rig.server.PathsOf(sid) >= 1; }));
  rig.server.CloseSession(sid);
  ASSERT_TRUE(rig.RunUntil([&] { return rig.client->Status().Error == refused.Error; }));
  EXPECT_EQ(rig.client->Status().State, client_states::kConnecting);
}

TEST(Engine, ReconnectsOnlyAfterMoreThanEightSecondsOfSilence) {
  LogLines log;
  Rig rig;
  rig.platform.SetNetworks({kNetA, kNetB, kNetC});  // three answers: two stay queued
  const TimePoint created = rig.clock.Now();
  rig.Start();
  ASSERT_TRUE(rig.WaitConnected());
  const TimePoint connected = rig.clock.Now();  // liveness checks every period from here
  const std::uint32_t first = rig.SessionID();
  // The server falls silent right after a packet that reaches the client:
  // the silence counts from there. Returns when it began.
  const auto silence = [&] {
    const std::uint32_t sid = rig.SessionID();
    EXPECT_TRUE(rig.RunUntil([&] { return rig.server.PathsOf(sid) >= 1; }));
    rig.server.SendIP(sid, ipv4Packet(40, 1));
    rig.server.SetSilent(true);
    return rig.clock.Now();
  };

  // The silence begins at a liveness check, so one falls at exactly 8 s: not dead yet.
  ASSERT_TRUE(rig.RunUntil([&] { return rig.server.PathsOf(first) >= 1; }));
  ASSERT_TRUE(rig.RunFor(connected + kLivenessPeriod - rig.clock.Now()));
  const TimePoint quiet = silence();
  ASSERT_TRUE(rig.RunFor(kSilenceBeforeReconnect));
  EXPECT_EQ(rig.client->Status().State, client_states::kConnected);
  EXPECT_FALSE(log.Has("server silent, reconnecting"));

  // The next check finds it dead.
  ASSERT_TRUE(rig.RunUntil([&] { return log.Has("server silent, reconnecting"); }));
  EXPECT_GT(rig.clock.Now() - quiet, kSilenceBeforeReconnect);
  EXPECT_LE(rig.clock.Now() - quiet, kSilenceBeforeReconnect + kLivenessPeriod);
  // While the attempt waits for an answer (the server is silent), the status
  // still shows the old session.
  ASSERT_TRUE(
      rig.RunUntil([&] { return rig.client->Status().State == client_states::kReconnecting; }));
  Status st = rig.client->Status();
  EXPECT_EQ(st.Error, engine_errors::kSilent);
  ASSERT_TRUE(st.Session.has_value());
  EXPECT_EQ(st.Session->Session, first);
  // The answers left over from the first handshake were thrown away: the
  // attempt waited for its own.
  ASSERT_TRUE(rig.RunUntil([&] { return log.HasPrefix("connect: "); }));
  EXPECT_EQ(log.First("connect: "), "connect: " + std::string(engine_errors::kNoAnswer));

  rig.server.SetSilent(false);
  ASSERT_TRUE(rig.WaitConnected());
  const std::uint32_t second = rig.SessionID();
  EXPECT_NE(second, first);
  EXPECT_EQ(rig.CallCount("CreateTUN"), 1);
  EXPECT_EQ(rig.CallCount("ConfigureTUN"), 1);  // same address and MTU: left alone
  EXPECT_EQ(rig.SessionPaths(), (std::vector<std::uint8_t>{1, 2, 3}));

  core::WelcomePayload moved;
  moved.Address = "10.7.0.9/24";
  moved.MTU = 1400;
  rig.server.SetWelcome(moved);
  silence();
  ASSERT_TRUE(rig.RunUntil([&] { return log.Count("server silent, reconnecting") == 2; }));
  rig.server.SetSilent(false);
  ASSERT_TRUE(rig.RunUntil([&] { return rig.CallCount("ConfigureTUN 10.7.0.9/24") == 1; }));
  ASSERT_TRUE(rig.WaitConnected());
  EXPECT_EQ(rig.CallCount("CreateTUN"), 1);  // the same adapter, configured again
  st = rig.client->Status();
  EXPECT_EQ(st.Address, "10.7.0.9/24");
  EXPECT_DOUBLE_EQ(st.UptimeSec,
                   Seconds(rig.clock.Now() - created));  // not from the session's start
}

TEST(Engine, AfterAServerRestartANewSessionTakesOverTheSameAdapter) {
  struct Case {
    const char* name;
    bool closes;  // an orderly stop tells the device; a crash does not
  };
  const Case cases[] = {{"orderly restart", true}, {"crash", false}};
  constexpr Duration kDown = 4s;  // back before the client's second attempt
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    Rig rig;
    rig.platform.SetNetworks({kNetA, kNetB});
    rig.server.SetDeaf("b", true);  // one answer: one server session
    rig.Start();
    ASSERT_TRUE(rig.WaitConnected());
    const std::uint32_t old = rig.SessionID();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.server.PathsOf(old) == 2; }));

    // Down; the last the client hears is the goodbye, or a packet just before the crash.
    if (!c.closes) rig.server.SendIP(old, ipv4Packet(40, 1));
    rig.server.GoDown(c.closes);
    const TimePoint down = rig.clock.Now();
    ASSERT_TRUE(rig.RunFor(kDown));
    rig.server.ComeUp();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.SessionID() != old && rig.Connected(); }));
    const Duration took = rig.clock.Now() - down;
    if (c.closes) {
      // At once; that attempt gets no answer, the one after the pause connects.
      EXPECT_EQ(took, kHandshakeWait + kRetryPause);
      EXPECT_EQ(log.Count("server closed the session, reconnecting"), 1);
      EXPECT_EQ(log.Count("connect: " + std::string(engine_errors::kNoAnswer)), 1);
    } else {
      // The old session goes unanswered after the restart too: silence.
      EXPECT_GT(took, kSilenceBeforeReconnect);
      EXPECT_LE(took, kSilenceBeforeReconnect + kLivenessPeriod);
      EXPECT_TRUE(log.Has("server silent, reconnecting"));
      EXPECT_FALSE(log.HasPrefix("connect: "));
    }
    EXPECT_EQ(rig.CallCount("CreateTUN"), 1);
    EXPECT_EQ(rig.CallCount("ConfigureTUN"), 1);
    EXPECT_EQ(rig.SessionPaths(), (std::vector<std::uint8_t>{1, 2}));

    // Both ways through the new session.
    const std::uint32_t sid = rig.SessionID();
    fakes::FakeTun* tun = rig.platform.Tun();
    const std::vector<std::uint8_t> out = ipv4Packet(60, 2);
    const std::vector<std::uint8_t> back = ipv4Packet(70, 3);
    ASSERT_TRUE(tun->Inject(out));
    ASSERT_TRUE(rig.RunUntil([&] {
      const auto got = rig.server.TakeReceived();
      return std::find(got.begin(), got.end(), out) != got.end();
    }));
    ASSERT_TRUE(rig.RunUntil([&] { return rig.server.PathsOf(sid) >= 1; }));
    rig.server.SendIP(sid, back);
    ASSERT_TRUE(rig.RunUntil([&] {
      const auto w = tun->TakeWritten();
      return std::find(w.begin(), w.end(), back) != w.end();
    }));
    rig.Stop();
  }
}

TEST(Engine, PacketsFlowBetweenAdapterAndServer) {
  LogLines log;
  Rig rig;
  rig.platform.SetTunBatch(4);
  rig.platform.SetNetworks({kNetA, kNetB});
  rig.server.SetDeaf("b", true);  // one answer: one server session
  rig.Start();
  ASSERT_TRUE(rig.WaitConnected());
  const std::uint32_t sid = rig.SessionID();
  fakes::FakeTun* tun = rig.platform.Tun();
  ASSERT_NE(tun, nullptr);
  // A path carries packets above the base size once its MTU search has
  // confirmed them (one probe's round trip here): the 1200-byte packet below
  // needs that.
  ASSERT_TRUE(rig.RunUntil([&] { return rig.LargestPathMtu() == 1400 + 76; }));

  struct Case {
    std::vector<std::uint8_t> packet;
    bool sent;
  };
  std::vector<std::uint8_t> v6(60, 0);
  v6[0] = 0x60;
  const Case cases[] = {
      {ipv4Packet(19, 1), false},  // shorter than an IPv4 header
      {ipv4Packet(20, 2), true},
      {v6, false},
      {ipv4Packet(1200, 3), true},
  };
  for (const Case& c : cases) ASSERT_TRUE(tun->Inject(c.packet));
  std::vector<std::vector<std::uint8_t>> want;
  for (const Case& c : cases) {
    if (c.sent) want.push_back(c.packet);
  }
  std::vector<std::vector<std::uint8_t>> got;
  ASSERT_TRUE(rig.RunUntil([&] {
    for (auto& p : rig.server.TakeReceived()) got.push_back(std::move(p));
    return got.size() >= want.size();
  }));
  EXPECT_EQ(got, want);

  // Back: the server learns the device's path from its pings, then sends.
  ASSERT_TRUE(rig.RunUntil([&] { return rig.server.PathsOf(sid) >= 1; }));
  std::vector<std::vector<std::uint8_t>> back;
  for (int i = 0; i < 5; ++i)
    back.push_back(ipv4Packet(100 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)));
  for (const auto& p : back) rig.server.SendIP(sid, p);
  std::vector<std::vector<std::uint8_t>> written;
  ASSERT_TRUE(rig.RunUntil([&] {
    for (auto& p : tun->TakeWritten()) written.push_back(std::move(p));
    return written.size() >= back.size();
  }));
  EXPECT_EQ(written, back);
  const Status st = rig.client->Status();
  ASSERT_TRUE(st.Session.has_value());
  EXPECT_EQ(st.Session->TxBytes, 20u + 1200u);
  EXPECT_GE(st.Session->RxBytes, 100u + 101 + 102 + 103 + 104);  // copies on two paths count twice

  // A write error is logged; the writer carries on.
  tun->FailWrites("no buffer space");
  rig.server.SendIP(sid, ipv4Packet(60, 9));
  ASSERT_TRUE(rig.RunUntil([&] { return log.Has("adapter write: no buffer space"); }));
  tun->FailWrites("");
  rig.server.SendIP(sid, ipv4Packet(61, 9));
  ASSERT_TRUE(rig.RunUntil([&] { return !tun->TakeWritten().empty(); }));
}

TEST(Engine, ALinkThatDiesMidTransferIsLeftAndTheTransferGoesOn) {
  LogLines log;
  Rig rig;
  constexpr Duration kDelayA = 10ms;
  constexpr Duration kPace = 20ms;  // one packet from the adapter every 20 ms, for 3 s
  constexpr int kPackets = 150;
  const TimePoint dies = rig.clock.Now() + 1s;  // while packets flow
  rig.server.SetLink("a", {.delay = kDelayA, .outages = {{dies, TimePoint::max()}}});
  rig.server.SetLink("b", {.delay = 25ms});
  rig.server.SetDeaf("b", true);  // one server session
  rig.platform.SetNetworks({kNetA, kNetB});
  rig.Make(testConfig(), std::nullopt,
           core::Mode::Failover);  // everything on path 1 while it lives
  rig.Start();
  ASSERT_TRUE(rig.WaitConnected());
  const std::uint32_t sid = rig.SessionID();
  const auto alive = [&] {
    std::vector<bool> a;
    const Status st = rig.client->Status();
    for (const core::PathStats& p : st.Session->Paths) a.push_back(p.Alive);
    return a;
  };
  ASSERT_TRUE(rig.RunUntil([&] { return alive() == std::vector<bool>{true, true}; }));
  ASSERT_LT(rig.clock.Now() + 10 * kPace, dies);

  fakes::FakeTun* tun = rig.platform.Tun();
  std::vector<TimePoint> sentAt;
  TimePoint seenDead = kUnsetTime;  // the first packet that went with path 1 known dead
  for (int i = 0; i < kPackets; ++i) {
    if (!IsSet(seenDead) && !alive()[0]) seenDead = rig.clock.Now();
    sentAt.push_back(rig.clock.Now());
    ASSERT_TRUE(tun->Inject(numberedPacket(i)));
    ASSERT_TRUE(rig.RunFor(kPace));
  }
  ASSERT_TRUE(IsSet(seenDead));
  EXPECT_LE(seenDead - dies, core::path_limits::kDeadMax + kPace);

  // What arrived before the link died, and everything sent once it was
  // known dead, reaches the server; only packets in between are lost.
  std::set<int> got;
  const auto arrived = [&](int i) {
    for (const auto& p : rig.server.TakeReceived()) got.insert(numberOf(p));
    return got.contains(i);
  };
  for (int i = 0; i < kPackets; ++i) {
    if (sentAt[i] + kDelayA < dies || sentAt[i] >= seenDead) {
      ASSERT_TRUE(rig.RunUntil([&] { return arrived(i); })) << "packet " << i;
    }
  }
  int lost = 0;
  for (int i = 0; i < kPackets; ++i) {
    if (got.contains(i)) continue;
    ++lost;
    EXPECT_GE(sentAt[i] + kDelayA, dies) << "packet " << i;
    EXPECT_LT(sentAt[i], seenDead) << "packet " << i;
  }
  EXPECT_GT(lost, 0);  // the link did die under the transfer

  // The session lived on over path 2, both ways.
  EXPECT_EQ(rig.SessionID(), sid);
  EXPECT_TRUE(rig.Connected());
  EXPECT_FALSE(log.Has("server silent, reconnecting"));
  EXPECT_EQ(alive(), (std::vector<bool>{false, true}));
  const std::vector<std::uint8_t> back = ipv4Packet(80, 4);
  rig.server.SendIP(sid, back);
  ASSERT_TRUE(rig.RunUntil([&] {
    const auto w = tun->TakeWritten();
    return std::find(w.begin(), w.end(), back) != w.end();
  }));
}

TEST(Engine, AFailedAdapterEndsTheSessionVisiblyAndIsMadeAgain) {
  LogLines log;
  Rig rig;
  rig.platform.SetNetworks({kNetA});
  rig.Start();
  ASSERT_TRUE(rig.WaitConnected());
  const std::uint32_t first = rig.SessionID();
  fakes::FakeTun* tun = rig.platform.Tun();
  const auto sends = [&](fakes::FakeTun* via, std::uint8_t fill) {
    const std::vector<std::uint8_t> pkt = ipv4Packet(40, fill);
    if (!via->Inject(pkt)) return false;
    std::vector<std::vector<std::uint8_t>> got;
    return rig.RunUntil([&] {
      for (auto& p : rig.server.TakeReceived()) got.push_back(std::move(p));
      return std::find(got.begin(), got.end(), pkt) != got.end();
    });
  };

  // The recoverable error: the reader reads again.
  tun->InjectError(RetryError());
  ASSERT_TRUE(sends(tun, 1));
  EXPECT_EQ(rig.client->Status().State, client_states::kConnected);

  // Any other error: nothing would go out any more. The server stays silent
  // for a while, so the status can be seen during the reconnect.
  rig.server.SetSilent(true);
  tun->InjectError("device removed");
  ASSERT_TRUE(rig.RunUntil([&] {
    const Status st = rig.client->Status();
    return st.State == client_states::kReconnecting &&
           st.Error == "reading the Kestrune adapter: device removed";
  }));
  EXPECT_TRUE(log.Has("adapter read: device removed"));
  EXPECT_TRUE(log.Has("adapter failed, reconnecting"));
  EXPECT_EQ(rig.CallCount("CloseTUN"), 0);  // kept until a new session can take over

  rig.server.SetSilent(false);
  ASSERT_TRUE(rig.RunUntil([&] { return rig.CallCount("CreateTUN") == 2; }));
  ASSERT_TRUE(rig.WaitConnected());
  EXPECT_NE(rig.SessionID(), first);
  const auto calls = rig.platform.Calls();
  const std::vector<std::string> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"CloseTUN", "CreateTUN 1400",
                                            "ConfigureTUN 10.7.0.2/24 1400"}));

  // Both directions work through the new adapter.
  fakes::FakeTun* fresh = rig.platform.Tun();
  ASSERT_TRUE(sends(fresh, 2));
  const std::uint32_t sid = rig.SessionID();
  ASSERT_TRUE(rig.RunUntil([&] { return rig.server.PathsOf(sid) >= 1; }));
  const std::vector<std::uint8_t> back = ipv4Packet(60, 3);
  rig.server.SendIP(sid, back);
  ASSERT_TRUE(rig.RunUntil([&] {
    const auto w = fresh->TakeWritten();
    return std::find(w.begin(), w.end(), back) != w.end();
  }));
}

TEST(Engine, ModeGoesToTheSessionAndToLaterOnes) {
  LogLines log;
  Rig rig;
  rig.platform.SetNetworks({kNetA});
  rig.Make(testConfig(), std::nullopt, core::Mode::Bond);
  rig.client->SetMode(core::Mode::Failover);  // before the first session
  rig.Start();
  ASSERT_TRUE(rig.WaitConnected());
  Status st = rig.client->Status();
  EXPECT_EQ(st.Mode, "failover");
  EXPECT_EQ(st.Session->Mode, "failover");
  rig.client->SetMode(core::Mode::Auto);
  st = rig.client->Status();
  EXPECT_EQ(st.Mode, "auto");
  EXPECT_EQ(st.Session->Mode, "auto");
}

// The send options reach the session. Delay evening on links 5 and 25 ms
// away: a bulk flow's segments reach the server in about 5 ms until the flow
// counts as bulk, then in about 25 ms (held 20 ms before the faster path,
// released by the pacer's thread); an echo beside it is not held.
TEST(Engine, SendOptionsHoldABulkFlowToTheSlowerPath) {
  LogLines log;
  Rig rig;
  rig.server.SetLink("a", {.delay = 5ms});
  rig.server.SetLink("b", {.delay = 25ms});
  rig.server.SetDeaf("b", true);  // one server session
  rig.platform.SetNetworks({kNetA, kNetB});
  rig.Make();
  rig.client->SetSendOptions({.queue = true, .evenDelays = true});
  rig.Start();
  ASSERT_TRUE(rig.WaitConnected());
  ASSERT_TRUE(rig.RunUntil([&] {
    const Status st = rig.client->Status();
    return st.Session && st.Session->Paths.size() == 2 && st.Session->Paths[0].MinRTTms > 0 &&
           st.Session->Paths[1].MinRTTms > 0;
  }));
  fakes::FakeTun* tun = rig.platform.Tun();
  std::set<int> got;
  constexpr std::size_t kNumberAt = 40;  // in the payload: one flow, whatever the number
  // How long the packet numbered n took from the adapter to the server.
  const auto deliver = [&](std::vector<std::uint8_t> p, int n) -> Duration {
    core::PutU16(p.data() + kNumberAt, static_cast<std::uint16_t>(n));
    const TimePoint at = rig.clock.Now();
    EXPECT_TRUE(tun->Inject(p));
    const bool arrived = rig.RunUntil([&] {
      for (const auto& q : rig.server.TakeReceived())
        got.insert(core::GetU16(q.data() + kNumberAt));
      return got.contains(n);
    });
    EXPECT_TRUE(arrived) << "packet " << n;
    return rig.clock.Now() - at;
  };
  std::vector<std::uint8_t> segment = ipv4Packet(1400, 0);
  segment[9] = 6;             // TCP
  segment[20 + 12] = 5 << 4;  // then payload: bulk
  constexpr int kSegments = core::flow_limits::kBulkFlowBytes / 1400 + 5;
  // The pacer's thread starts with the first packet held, and the virtual
  // clock counts it only once it has waited: until then the clock may run
  // past its first departure. Another flow, held first, starts it.
  std::vector<std::uint8_t> other = segment;
  other[20] = 0x77;  // another source port
  for (int n = 0; n < kSegments; ++n) {
    deliver(other, 1000 + n);
    ASSERT_TRUE(rig.RunFor(10ms));
  }
  std::vector<Duration> took;
  for (int n = 0; n < kSegments; ++n) {
    took.push_back(deliver(segment, n));
    ASSERT_TRUE(rig.RunFor(10ms));  // the pacing horizon runs out between segments
  }
  EXPECT_LT(took.front(), 10ms);
  EXPECT_GE(took.back(), 25ms);
  EXPECT_LT(took.back(), 30ms);
  std::vector<std::uint8_t> echo = ipv4Packet(84, 0);
  echo[9] = 1;  // ICMP
  EXPECT_LT(deliver(echo, kSegments), 10ms);
  rig.Stop();
}

// ---- Networks and paths -------------------------------------------------------------

TEST(Engine, PathsFollowTheNetworksAndKeepTheirNumbers) {
  LogLines log;
  Rig rig;
  Network withRemote = makeNet("d", "Tether", IPv4(192, 168, 42, 2), IPv4(192, 168, 42, 1), "usb");
  withRemote.Remote = Endpoint{IPv4(198, 51, 100, 8), 7000};
  rig.platform.SetNetworks({kNetA, kNetB, kNetC});
  rig.Start();
  ASSERT_TRUE(rig.WaitConnected());
  const auto waitPaths = [&](std::vector<std::uint8_t> want) {
    return rig.RunUntil([&] { return rig.SessionPaths() == want; });
  };

  // B disappears: its path closes, its route goes, the session drops it.
  rig.platform.SetNetworks({kNetA, kNetC});
  ASSERT_TRUE(rig.RunUntil([&] { return rig.CallCount("RemoveServerRoute b") == 1; }));
  EXPECT_EQ(rig.SessionPaths(), (std::vector<std::uint8_t>{1, 3}));
  EXPECT_TRUE(log.Has("network gone: Ethernet (10.0.0.5)"));
  EXPECT_FALSE(rig.client->PathFor("b").has_value());
  EXPECT_EQ(rig.CallCount("CloseSocket b"), 1);

  // B comes back with its old number; a new network gets the next one, and a
  // network with its own remote is reached exactly there.
  rig.platform.SetNetworks({kNetA, kNetB, kNetC, withRemote});
  ASSERT_TRUE(waitPaths({1, 2, 3, 4}));
  EXPECT_EQ(rig.client->PathFor("b"), std::optional<std::uint8_t>(2));
  EXPECT_TRUE(
      log.Has("network up: Tether [usb] 192.168.42.2 via 192.168.42.1 -> path 4 to "
              "198.51.100.8:7000"));

  // A moves to another address: gone and up in one refresh, same number.
  Network aMoved = kNetA;
  aMoved.IP = IPv4(192, 168, 1, 77);
  rig.platform.SetNetworks({aMoved, kNetB, kNetC, withRemote});
  ASSERT_TRUE(rig.RunUntil([&] {
    return log.Has(
        "network up: Wi-Fi [wifi] 192.168.1.77 via 192.168.1.1 -> path 1 to "
        "198.51.100.7:4433");
  }));
  const auto all = log.All();
  const auto gone = std::find(all.begin(), all.end(), "network gone: Wi-Fi (192.168.1.10)");
  ASSERT_NE(gone, all.end());
  EXPECT_TRUE(std::find(gone, all.end(),
                        "network up: Wi-Fi [wifi] 192.168.1.77 via 192.168.1.1 -> path 1 to "
                        "198.51.100.7:4433") != all.end());
  EXPECT_EQ(rig.CallCount("RemoveServerRoute a"), 1);
  EXPECT_EQ(rig.CallCount("AddServerRoute a"), 2);
  EXPECT_EQ(rig.client->PathFor("a"), std::optional<std::uint8_t>(1));
  ASSERT_TRUE(waitPaths({1, 2, 3, 4}));

  // A listing that fails leaves the paths as they are.
  rig.platform.FailNext("Networks", "netlink busy");
  ASSERT_TRUE(rig.RunUntil([&] { return log.Has("listing networks: netlink busy"); }));
  EXPECT_EQ(rig.SessionPaths(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(Engine, ExcludedNetworksCloseAtOnceAndComeBackWithTheirNumber) {
  LogLines log;
  Rig rig;
  rig.platform.SetNetworks({kNetA, kNetB, kNetC});
  rig.Make();
  rig.client->SetExcluded({{"c", true}, {"a", false}});  // before Run: read by the first refresh
  rig.Start();
  ASSERT_TRUE(rig.WaitConnected());
  EXPECT_EQ(rig.SessionPaths(), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(rig.CallCount("Bind c"), 0);

  rig.client->SetExcluded({{"a", true}});
  ASSERT_TRUE(rig.RunUntil([&] { return rig.CallCount("RemoveServerRoute a") == 1; }));
  EXPECT_FALSE(rig.client->PathFor("a").has_value());
  EXPECT_EQ(rig.CallCount("CloseSocket a"), 1);
  EXPECT_EQ(rig.client->Status().Networks.size(), 3u);  // the listing keeps excluded networks
  ASSERT_TRUE(rig.RunUntil([&] { return rig.SessionPaths() == std::vector<std::uint8_t>{2, 3}; }));

  rig.client->SetExcluded({});
  ASSERT_TRUE(
      rig.RunUntil([&] { return rig.client->PathFor("a") == std::optional<std::uint8_t>(1); }));
  EXPECT_EQ(rig.client->PathFor("c"), std::optional<std::uint8_t>(3));
}

// A network for the path-number tests: distinct ID, name and address per i.
Network numberedNet(const std::string& prefix, int i) {
  char id[16];
  std::snprintf(id, sizeof id, "%s%03d", prefix.c_str(), i);
  return makeNet(
      id, std::string("Net ") + id,
      IPv4(100, 64, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250 + 2)),
      IPv4(100, 64, 255, 1), "usb");
}

TEST(Engine, PathNumbersOfGoneNetworksAreReusedAndNeverShared) {
  LogLines log;
  Rig rig;
  ClientOptions o = rig.Options();
  o.timings.watchPeriod = 1ms;
  rig.platform.SetNetworks({kNetA, kNetB});
  rig.Make(testConfig(), std::move(o));
  rig.Start();
  ASSERT_TRUE(rig.WaitConnected());

  // 300 networks come and go, three at a time, beside A and B, which stay:
  // more networks than there are path numbers.
  constexpr int kNetworks = 300;
  constexpr int kAtOnce = 3;
  for (int step = 0; step < kNetworks + kAtOnce; ++step) {
    std::vector<Network> listed = {kNetA, kNetB};
    for (int i = std::max(0, step - kAtOnce + 1); i <= std::min(step, kNetworks - 1); ++i)
      listed.push_back(numberedNet("t", i));
    rig.platform.SetNetworks(listed);
    // Every listed network has a number of its own, and the session's path
    // of that number carries that network (its name), not another's.
    std::map<std::uint8_t, std::string> want;
    const bool settled = rig.RunUntil([&] {
      want.clear();
      for (const Network& n : listed) {
        const auto id = rig.client->PathFor(n.ID);
        if (!id || *id == 0) return false;
        want[*id] = n.Name;
      }
      return want.size() == listed.size() && rig.SessionPathNames() == want;
    });
    ASSERT_TRUE(settled) << "step " << step;
    ASSERT_EQ(rig.client->PathFor("a"), std::optional<std::uint8_t>(1)) << "step " << step;
    ASSERT_EQ(rig.client->PathFor("b"), std::optional<std::uint8_t>(2)) << "step " << step;
    // Gone paths are freed with their sockets.
    ASSERT_LE(rig.platform.SocketsHeld(), 2 + kAtOnce) << "step " << step;
  }
  EXPECT_EQ(rig.SessionPaths(), (std::vector<std::uint8_t>{1, 2}));
}

TEST(Engine, WhenEveryNumberIsTakenANewNetworkWaitsForTheLeastRecentlyFreed) {
  LogLines log;
  Rig rig;
  rig.server.SetSilent(true);  // only the numbers matter here
  ClientOptions o = rig.Options();
  o.timings.watchPeriod = 1ms;
  rig.Make(testConfig(), std::move(o));
  std::vector<Network> all;
  for (int i = 1; i <= engine_limits::kPathNumbers; ++i) all.push_back(numberedNet("n", i));
  const Network z = numberedNet("z", 1);
  const Network y = numberedNet("y", 1);
  // The listing without the networks numbered in gone, with extra.
  const auto list = [&](std::vector<int> gone, std::vector<Network> extra) {
    std::vector<Network> nets;
    for (int i = 1; i <= engine_limits::kPathNumbers; ++i) {
      if (std::find(gone.begin(), gone.end(), i) == gone.end()) nets.push_back(all[i - 1]);
    }
    nets.insert(nets.end(), extra.begin(), extra.end());
    rig.platform.SetNetworks(nets);
    const int listings = rig.platform.NetworksCalls();
    return rig.RunUntil([&] { return rig.platform.NetworksCalls() > listings + 2; });
  };
  const auto number = [&](const Network& n) { return rig.client->PathFor(n.ID); };
  const auto none = std::optional<std::uint8_t>();
  const auto is = [](int n) { return std::optional<std::uint8_t>(static_cast<std::uint8_t>(n)); };

  std::vector<Network> first = all;
  first.push_back(z);
  rig.platform.SetNetworks(first);
  rig.Start();
  ASSERT_TRUE(rig.RunUntil([&] { return number(all.back()) == is(255); }));
  ASSERT_TRUE(list({}, {z}));
  EXPECT_EQ(number(z), none);
  EXPECT_EQ(log.Count("cannot use Net z001 (100.64.0.3): all 255 path numbers are in use"), 1);
  EXPECT_EQ(rig.CallCount("Bind z001"), 0);

  ASSERT_TRUE(list({10}, {z}));  // a path goes: the waiting network takes its number
  EXPECT_EQ(number(z), is(10));
  ASSERT_TRUE(list({10, 7}, {z}));
  ASSERT_TRUE(list({10, 7, 5}, {z}));
  ASSERT_TRUE(list({10, 7, 5}, {z, y}));  // 7 was freed before 5
  EXPECT_EQ(number(y), is(7));
  ASSERT_TRUE(list({10, 7}, {z, y}));  // 5 returns: its number is still free
  EXPECT_EQ(number(all[4]), is(5));
  ASSERT_TRUE(list({10}, {z, y}));  // 7 returns: its number went to y
  EXPECT_EQ(number(all[6]), none);
  EXPECT_TRUE(log.Has("cannot use Net n007 (100.64.0.9): all 255 path numbers are in use"));
  ASSERT_TRUE(list({10}, {z}));  // y goes
  EXPECT_EQ(number(all[6]), is(7));
}

TEST(Engine, NoServerRoutesWhenTheServerIsThisMachine) {
  struct Case {
    std::string endpoint;
    std::vector<IPv4> own;
    int routes;
  };
  const Case cases[] = {
      {"198.51.100.7:4433", {IPv4(192, 168, 1, 10)}, 1},
      {"198.51.100.7:4433", {IPv4(192, 168, 1, 10), kServerIP}, 0},  // one of our addresses
      {"127.0.0.1:4433", {}, 0},                                     // loopback
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    LogLines log;
    Rig rig;
    rig.platform.SetNetworks({kNetA});
    ClientOptions o = rig.Options();
    o.interfaceAddrs = [own = c.own] { return own; };
    rig.Make(testConfig(c.endpoint, {}), std::move(o));
    rig.Start();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.client->PathFor("a").has_value(); }));
    EXPECT_EQ(rig.CallCount("AddServerRoute"), c.routes);
    rig.Stop();
    EXPECT_EQ(rig.CallCount("RemoveServerRoute"), c.routes);
  }
}

TEST(Engine, RouteAndBindFailures) {
  LogLines log;
  Rig rig;
  rig.platform.SetNetworks({kNetA, kNetB});
  rig.platform.FailNext("AddServerRoute", "route exists elsewhere");
  rig.platform.FailAlways("Bind", "address not available");
  rig.Start();
  ASSERT_TRUE(rig.RunUntil(
      [&] { return log.Count("cannot use Ethernet (10.0.0.5): address not available") >= 2; }));
  EXPECT_TRUE(log.Has("route to server via Wi-Fi: route exists elsewhere"));
  EXPECT_TRUE(log.Has("cannot use Wi-Fi (192.168.1.10): address not available"));

  // Bind works again: both open; A without its route (it failed), B with one.
  rig.platform.ClearFailures();
  ASSERT_TRUE(rig.WaitConnected());
  EXPECT_EQ(rig.SessionPaths(), (std::vector<std::uint8_t>{1, 2}));

  // C never binds and then disappears: its route stays until shutdown.
  rig.platform.FailAlways("Bind", "address not available");
  rig.platform.SetNetworks({kNetA, kNetB, kNetC});
  ASSERT_TRUE(rig.RunUntil([&] { return rig.CallCount("AddServerRoute c") >= 1; }));
  rig.platform.SetNetworks({kNetA, kNetB});
  const int listings = rig.platform.NetworksCalls();
  ASSERT_TRUE(rig.RunUntil([&] { return rig.platform.NetworksCalls() > listings + 1; }));
  EXPECT_EQ(rig.CallCount("RemoveServerRoute c"), 0);
  rig.Stop();
  EXPECT_EQ(rig.CallCount("RemoveServerRoute c"), 1);
}

// ---- Refreshes and shutdown -----------------------------------------------------------

TEST(Engine, RefreshesNeverOverlapAndShutdownWaitsForTheRunningOne) {
  LogLines log;
  Rig rig;
  rig.platform.SetNetworks({kNetA});
  rig.Start();
  ASSERT_TRUE(rig.WaitConnected());
  {
    std::jthread a([&] {
      for (int i = 0; i < 200; ++i) rig.client->SetExcluded({{"x", i % 2 == 0}});
    });
    std::jthread b([&] {
      for (int i = 0; i < 200; ++i) (void)rig.client->Status();
    });
  }
  const int before = rig.platform.NetworksCalls();
  ASSERT_TRUE(rig.RunUntil([&] { return rig.platform.NetworksCalls() > before + 3; }));
  EXPECT_EQ(rig.platform.MaxConcurrentNetworks(), 1);

  // Hold a refresh in its listing, cancel, and let the listing return a new
  // network. The refresh task lists; the watcher waits on the clock, which stands still.
  rig.platform.BlockNetworks(true);
  rig.client->SetExcluded({{"x", false}});
  ASSERT_TRUE(rig.clock.Await([&] { return rig.platform.NetworksBlocked(); }));
  rig.stop.request_stop();
  // The timer task and the watcher end, and the run task leaves its wait (no
  // timed one is left) for the shutdown; the refresh task, the adapter writer
  // and the readers remain.
  ASSERT_TRUE(rig.clock.Await(
      [&] { return !IsSet(rig.clock.NextDeadline()) && rig.client->RunningTasks() == 4; }));
  EXPECT_EQ(rig.CallCount("Cleanup"), 0);  // shutdown waits for the refresh
  rig.platform.SetNetworks({kNetA, kNetB});
  rig.platform.BlockNetworks(false);
  rig.Stop();
  const auto calls = rig.platform.Calls();
  const auto bind = std::find(calls.begin(), calls.end(), "Bind b");
  ASSERT_NE(bind, calls.end());  // the running refresh finished first
  EXPECT_LT(bind - calls.begin(),
            std::find(calls.begin(), calls.end(), "CloseSocket a") - calls.begin());
  EXPECT_EQ(rig.CallCount("CloseSocket b"), 1);

  const int after = rig.platform.NetworksCalls();
  rig.client->SetExcluded({{"a", true}});  // no refresh does anything any more
  rig.client.reset();                      // and a task it had started would be joined here
  EXPECT_EQ(rig.platform.NetworksCalls(), after);
}

TEST(Engine, ShutdownUndoesSetUpInReverseOrder) {
  LogLines log;
  Rig rig;
  rig.platform.SetNetworks({kNetA, kNetB});
  rig.Start();
  ASSERT_TRUE(rig.WaitConnected());
  // The server knows both paths (from the pings) before the close notices come.
  const std::uint32_t sid = rig.SessionID();
  ASSERT_TRUE(rig.RunUntil([&] { return rig.server.PathsOf(sid) == 2; }));
  const std::size_t from = rig.platform.Calls().size();
  rig.Stop();
  EXPECT_TRUE(rig.result);
  const auto calls = rig.platform.Calls();
  const std::vector<std::string> teardown(calls.begin() + static_cast<std::ptrdiff_t>(from),
                                          calls.end());
  EXPECT_EQ(teardown, (std::vector<std::string>{
                          "CloseSocket a", "CloseSocket b", "RemoveServerRoute a " + kServerText,
                          "RemoveServerRoute b " + kServerText, "CloseTUN", "Cleanup"}));
  // The session's close notice went out before the sockets closed.
  EXPECT_EQ(rig.server.Closes(), 2);
  EXPECT_EQ(log.All().back(), "disconnected, network settings restored");
  EXPECT_TRUE(rig.platform.Tun()->Closed());
  const Status st = rig.client->Status();  // still answers after the run
  EXPECT_EQ(st.State, client_states::kConnected);
}

TEST(Engine, CancelDuringTheHandshakeWaitEndsAtOnce) {
  LogLines log;
  Rig rig;
  rig.platform.SetNetworks({kNetA});
  rig.server.SetSilent(true);
  ClientOptions o = rig.Options();
  o.timings.handshakeWait = 60s;
  rig.Make(testConfig(), std::move(o));
  rig.Start();
  ASSERT_TRUE(rig.RunUntil([&] {
    auto* s = rig.platform.Socket("a");
    return s != nullptr && s->Sent() >= 1;
  }));
  rig.Stop();
  const Status st = rig.client->Status();
  EXPECT_EQ(st.State, client_states::kConnecting);
  EXPECT_EQ(st.Error, engine_errors::kCanceled);
  EXPECT_TRUE(log.Has("connect: context canceled"));
  EXPECT_EQ(rig.CallCount("Cleanup"), 1);
}

}  // namespace
}  // namespace kestrune::client
