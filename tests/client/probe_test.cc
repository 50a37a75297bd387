// probe_test.cc: the probe against small UDP responders on 127.0.0.1 that
// answer with the core's server handshake, refuse, send garbage or stay
// silent, through a platform whose networks bind real loopback sockets; and
// the result line formats.
#include "client/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "client/engine.h"
#include "core/crypto.h"
#include "core/noise.h"
#include "os/host.h"
#include "os/linux/io.h"
#include "tests/fakes/fake_clock.h"
#include "tests/support/support.h"

namespace kestrune::client {
namespace {

using namespace std::chrono_literals;

// Long enough for a loopback answer on a loaded machine; each silent port costs it once.
constexpr Duration kTestWait = 500ms;
constexpr Duration kTestPause = 1ms;
// What a welcome responder lets pass on the fake clock before it answers: "OK   12 ms".
constexpr Duration kAnswerDelay = 12345us;
constexpr IPv4 kLoopback(127, 0, 0, 1);
constexpr IPv4 kStrangerAddr(127, 0, 0, 2);

const core::Key kServerPrivate = support::testKey(1);
const core::Key kDevicePrivate = support::testKey(101);

core::ClientConfig configFor(std::string endpoint, std::vector<int> ports) {
  core::ClientConfig c;
  c.Name = "laptop";
  c.Endpoint = std::move(endpoint);
  c.Ports = std::move(ports);
  c.ServerKey = core::PublicKey(kServerPrivate);
  c.PrivateKey = kDevicePrivate;
  return c;
}

// A UDP socket on addr with a port of the system's choice; closed by the owner.
int udpSocket(IPv4 addr, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(addr.Uint());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

void sendFrom(int fd, const sockaddr_in& to, const std::vector<std::uint8_t>& bytes) {
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// How a responder treats every hello.
enum class Reply {
  Welcome,              // junk the probe must skip, then a welcome
  Refuse,               // a welcome whose "err" says why (its other fields do not decode)
  Garbage,              // a type-2 datagram that is no handshake message
  Silent,               // only the junk
  StrangerThenWelcome,  // a type-2 datagram from another address, then a welcome
  WelcomeTwice,         // the same welcome twice: the second must not reach the next port
};

const std::vector<std::vector<std::uint8_t>> kJunk = {
    {core::TypeWelcome},                // one byte
    {core::TypeWelcome, 0},             // two bytes: no message at all
    {core::TypeSealed, 0, 1, 2, 3, 4},  // another datagram type
    {core::TypeHello, 1, 2, 3},
};

// One server port on 127.0.0.1, answering as told until destroyed.
class Responder {
 public:
  Responder(Reply how, fakes::FakeClock& clock) : how_(how), clock_(clock) {
    fd_ = udpSocket(kLoopback, port_);
    stranger_ = udpSocket(kStrangerAddr, strangerPort_);
    thread_ = std::thread([this] { loop(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(stranger_);
  }

  int Port() const { return port_; }
  // Every datagram received, in order.
  std::vector<std::vector<std::uint8_t>> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void loop() {
    std::vector<std::uint8_t> buf(4096);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::vector<std::uint8_t> hello(buf.begin(), buf.begin() + n);
      {
        std::lock_guard lock(mu_);
        received_.push_back(hello);
      }
      answer(hello, from);
    }
  }

  void answer(const std::vector<std::uint8_t>& hello, const sockaddr_in& to) {
    if (how_ == Reply::Garbage) return sendFrom(fd_, to, {core::TypeWelcome, 0, 'x', 'y', 'z'});
    if (how_ == Reply::Welcome || how_ == Reply::Silent) {
      for (const auto& j : kJunk) sendFrom(fd_, to, j);
    }
    if (how_ == Reply::Silent) return;
    if (how_ == Reply::StrangerThenWelcome) {
      std::vector<std::uint8_t> forged{core::TypeWelcome, 0};
      forged.resize(2 + core::noise::kMessage2Overhead + 20, 0x5a);
      sendFrom(stranger_, to, forged);
    }
    const std::string payload = how_ == Reply::Refuse
                                    ? R"({"sid":"none","err":"device revoked"})"
                                    : core::Encode(core::WelcomePayload{
                                          7, "10.7.0.2/24", "10.7.0.1", {"10.7.0.1"}, 1380, ""});
    auto got = core::ReadHello(core::ByteView(hello).subspan(core::wire::kHandshakeFrameBytes),
                               kServerPrivate);
    ASSERT_TRUE(got) << got.error().text;
    auto done = got->handshake.WriteWelcome(
        core::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    ASSERT_TRUE(done) << done.error().text;
    // On the server's side the result carries message 2.
    std::vector<std::uint8_t> frame{core::TypeWelcome, 0};
    frame.insert(frame.end(), done->payload.begin(), done->payload.end());
    clock_.Advance(kAnswerDelay);
    sendFrom(fd_, to, frame);
    if (how_ == Reply::WelcomeTwice) sendFrom(fd_, to, frame);
  }

  const Reply how_;
  fakes::FakeClock& clock_;
  int fd_ = -1;
  int stranger_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t strangerPort_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> received_;  // guarded by mu_
  std::thread thread_;
};

// Networks that bind real sockets on 127.0.0.1 (whatever their own address
// says), fail to bind on request, and record binds and closes.
class LoopbackPlatform final : public Platform {
 public:
  Result<std::vector<Network>> listing = std::vector<Network>{};
  std::set<std::string> failBind;  // network IDs

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int NetworksCalls() {
    std::lock_guard lock(mu_);
    return networksCalls_;
  }

  Result<std::vector<Network>> Networks() override {
    std::lock_guard lock(mu_);
    ++networksCalls_;
    return listing;
  }
  Result<std::unique_ptr<UdpSocket>> Bind(const Network& net) override {
    if (failBind.contains(net.ID))
      return Fail("bind " + net.IP.String() + ": address not available");
    record("Bind " + net.ID);
    std::uint16_t port = 0;
    const int fd = udpSocket(kLoopback, port);
    return std::unique_ptr<UdpSocket>(std::make_unique<recordingSocket>(
        os::linux_io::NewUdpSocket(fd, Endpoint{kLoopback, port}), *this, net.ID));
  }
  Result<std::unique_ptr<TunDevice>> CreateTUN(int) override { return Fail("unused"); }
  Result<> ConfigureTUN(TunDevice&, const core::WelcomePayload&) override { return Fail("unused"); }
  Result<> AddServerRoute(const Network&, IPv4) override { return Fail("unused"); }
  void RemoveServerRoute(const Network&, IPv4) override {}
  void Cleanup() override {}

 private:
  class recordingSocket final : public UdpSocket {
   public:
    recordingSocket(std::unique_ptr<UdpSocket> s, LoopbackPlatform& p, std::string id)
        : s_(std::move(s)), p_(p), id_(std::move(id)) {}
    Result<> SendTo(std::span<const std::uint8_t> d, const Endpoint& to) override {
      return s_->SendTo(d, to);
    }
    Result<std::size_t> RecvFrom(std::span<std::uint8_t> buf, Endpoint& from) override {
      return s_->RecvFrom(buf, from);
    }
    Result<> SetReadBuffer(int bytes) override { return s_->SetReadBuffer(bytes); }
    Result<> SetWriteBuffer(int bytes) override { return s_->SetWriteBuffer(bytes); }
    Endpoint LocalAddr() const override { return s_->LocalAddr(); }
    void Close() override {
      if (!closed_.exchange(true)) p_.record("Close " + id_);
      s_->Close();
    }

   private:
    std::unique_ptr<UdpSocket> s_;
    LoopbackPlatform& p_;
    const std::string id_;
    std::atomic<bool> closed_{false};
  };

  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
  int networksCalls_ = 0;           // guarded by mu_
};

Network net(std::string id, std::string name, std::string kind, IPv4 ip) {
  Network n;
  n.ID = std::move(id);
  n.Name = std::move(name);
  n.Kind = std::move(kind);
  n.IP = ip;
  return n;
}

const Network kWifi = net("wifi-1", "Wi-Fi", "wifi", IPv4(192, 168, 1, 23));
const Network kPhone = net("usb-7", "Ethernet adapter 2 (phone)", "usb", IPv4(192, 168, 42, 129));
const Network kBroken =
    net("eth-3", "A very long adapter name indeed", "ethernet", IPv4(10, 0, 0, 5));

struct ProbeRun {
  Result<> result;
  std::string out;
};

// Probes into a memory stream with short waits, resolving every host to
// 127.0.0.1 unless lookup says otherwise.
ProbeRun runProbe(LoopbackPlatform& sys, std::string_view endpoint, const core::ClientConfig& cfg,
                  const fakes::FakeClock& clock, ProbeLookupFn lookup = {}) {
  ProbeOptions opts;
  opts.answerWait = kTestWait;
  opts.attemptPause = kTestPause;
  opts.clock = &clock;
  opts.lookup = lookup ? lookup : [](const std::string&) {
    return Result<std::vector<std::optional<IPv4>>>(std::vector<std::optional<IPv4>>{kLoopback});
  };
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  ProbeRun run{probe(sys, endpoint, cfg, out, opts), ""};
  std::fclose(out);
  run.out.assign(data, size);
  std::free(data);
  return run;
}

std::string line(const Network& n, int port, std::string_view result) {
  return attemptLine(n, port, result) + "\n";
}

std::string serverLine(const std::vector<int>& ports) {
  std::string s = "server 127.0.0.1 (127.0.0.1), ports [";
  for (std::size_t i = 0; i < ports.size(); ++i) s += (i ? " " : "") + std::to_string(ports[i]);
  return s + "]\n";
}

// The hello JSON in a datagram that a responder received, as the device wrote it.
std::string helloJson(const std::vector<std::uint8_t>& datagram) {
  if (datagram.size() < core::wire::kHandshakeFrameBytes) return "";
  auto read = core::ReadHello(core::ByteView(datagram).subspan(core::wire::kHandshakeFrameBytes),
                              kServerPrivate);
  EXPECT_TRUE(read) << read.error().text;
  return read ? std::string(read->payload.begin(), read->payload.end()) : "";
}

const std::string kOK = "OK   12 ms  tunnel address 10.7.0.2/24";
const std::string kNoAnswer(probe_texts::kNoAnswer);

TEST(ProbeLines, LabelAddressAndResultFormats) {
  struct Case {
    Network n;
    int port;
    std::string want;
  };
  const Case cases[] = {
      {kWifi, 4433, "Wi-Fi (wifi)             192.168.1.23    -> udp/4433  R"},
      // The name's first 14 bytes; the bind-failure line shows it whole.
      {kPhone, 5000, "Ethernet adapt (usb)     192.168.42.129  -> udp/5000  R"},
      // Longer values are not cut further.
      {net("x", "Mobile network", "cellular", IPv4(100, 100, 100, 100)), 0,
       "Mobile network (cellular) 100.100.100.100 -> udp/0  R"},
      // Widths count characters, and no character is cut in two: "ك" takes bytes 13 and 14.
      {net("x", "Ethernet شبكة", "ethernet", IPv4(10, 1, 2, 3)), 4433,
       "Ethernet شب (ethernet)   10.1.2.3        -> udp/4433  R"},
  };
  for (const auto& c : cases) EXPECT_EQ(attemptLine(c.n, c.port, "R"), c.want);

  const std::pair<Duration, std::string> times[] = {
      {0us, "OK    0 ms  tunnel address 10.7.0.2/24"},
      {1499us, "OK    1 ms  tunnel address 10.7.0.2/24"},
      {12345999ns, "OK   12 ms  tunnel address 10.7.0.2/24"},  // whole microseconds
      {12345678us, "OK 12346 ms  tunnel address 10.7.0.2/24"},
  };
  for (const auto& [d, want] : times) EXPECT_EQ(okResult(d, "10.7.0.2/24"), want);
}

TEST(Probe, ReportsEachKindOfAnswerAndSendsAProbeHello) {
  fakes::FakeClock clock;
  Responder ok(Reply::Welcome, clock), refuse(Reply::Refuse, clock), garbage(Reply::Garbage, clock),
      silent(Reply::Silent, clock);
  LoopbackPlatform sys;
  sys.listing = std::vector<Network>{kWifi};
  const auto cfg = configFor("127.0.0.1:" + std::to_string(ok.Port()),
                             {refuse.Port(), garbage.Port(), silent.Port()});

  const ProbeRun run = runProbe(sys, "", cfg, clock);
  EXPECT_TRUE(run.result) << run.result.error().text;
  EXPECT_EQ(run.out,
            serverLine({ok.Port(), refuse.Port(), garbage.Port(), silent.Port()}) +
                line(kWifi, ok.Port(), kOK) +
                line(kWifi, refuse.Port(), "refused: device revoked") +
                line(kWifi, garbage.Port(), "bad reply: " + std::string(core::noise::kErrShort)) +
                line(kWifi, silent.Port(), kNoAnswer));
  EXPECT_EQ(sys.Calls(), (std::vector<std::string>{"Bind wifi-1", "Close wifi-1"}));

  // One hello per attempt: type 1, path 1, and a message 96 bytes longer than its JSON.
  const auto hellos = ok.Received();
  ASSERT_EQ(hellos.size(), 1u);
  const auto& h = hellos[0];
  ASSERT_GE(h.size(), 2u);
  EXPECT_EQ(h[0], core::TypeHello);
  EXPECT_EQ(h[1], probe_limits::kPathID);
  auto read = core::ReadHello(core::ByteView(h).subspan(2), kServerPrivate);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->peer, core::PublicKey(kDevicePrivate));
  EXPECT_EQ(h.size(), 2 + read->payload.size() + 96);
  auto hello = core::DecodeHello(
      std::string_view(reinterpret_cast<const char*>(read->payload.data()), read->payload.size()));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->Device, "probe");
  EXPECT_EQ(hello->Version, "0.1.0");
  EXPECT_EQ(std::to_string(hello->TS).size(), 19u);  // nanoseconds since 1970
  // Marked as a probe, behind the fields every server reads.
  EXPECT_EQ(helloJson(h), R"({"ts":)" + std::to_string(hello->TS) +
                              R"(,"dev":"probe","ver":"0.1.0","probe":true})");
  // Fresh keys every attempt: each port got its own hello.
  EXPECT_EQ(refuse.Received().size(), 1u);
  EXPECT_NE(refuse.Received()[0], h);
}

// The engine's hello carries no "probe" key, also on a computer called
// "probe": the server tells a probe by that key alone.
TEST(Probe, TheEnginesHelloIsNotMarked) {
  fakes::FakeClock clock;
  Responder server(Reply::Silent, clock);
  LoopbackPlatform sys;
  sys.listing = std::vector<Network>{kWifi};
  ClientOptions o;
  o.clock = &clock;
  o.device = "probe";
  o.interfaceAddrs = [] { return std::vector<IPv4>{}; };
  o.timings.handshakeWait = kTestWait;
  o.timings.retryPause = kTestPause;
  const auto client = NewClient(sys, core::Mode::Auto,
                                configFor("127.0.0.1:" + std::to_string(server.Port()), {}), o);
  {
    std::stop_source stop;
    std::jthread runner([&] { (void)client->Run(stop.get_token()); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server.Received().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    stop.request_stop();
  }
  const auto received = server.Received();
  ASSERT_FALSE(received.empty()) << "the engine sent no hello";
  const std::string json = helloJson(received[0]);
  auto hello = core::DecodeHello(json);
  ASSERT_TRUE(hello) << json;
  EXPECT_EQ(json, R"({"ts":)" + std::to_string(hello->TS) + R"(,"dev":"probe","ver":"0.1.0"})");
}

TEST(Probe, EveryNetworkOnEveryPortInOrder) {
  fakes::FakeClock clock;
  Responder ok(Reply::Welcome, clock), refuse(Reply::Refuse, clock), garbage(Reply::Garbage, clock);
  const std::vector<int> ports = {refuse.Port(), ok.Port(), garbage.Port()};
  const auto cfg = configFor("127.0.0.1:" + std::to_string(ports[0]), {ports[1], ports[2]});
  const std::string badReply = "bad reply: " + std::string(core::noise::kErrShort);

  // A network that cannot be bound is reported by its full name and skipped.
  LoopbackPlatform sys;
  sys.listing = std::vector<Network>{kWifi, kBroken, kPhone};
  sys.failBind = {kBroken.ID};
  ProbeRun run = runProbe(sys, "", cfg, clock);
  EXPECT_TRUE(run.result) << run.result.error().text;
  EXPECT_EQ(run.out, serverLine(ports) + line(kWifi, ports[0], "refused: device revoked") +
                         line(kWifi, ports[1], kOK) + line(kWifi, ports[2], badReply) +
                         "A very long adapter name indeed cannot bind: bind 10.0.0.5: address "
                         "not available\n" +
                         line(kPhone, ports[0], "refused: device revoked") +
                         line(kPhone, ports[1], kOK) + line(kPhone, ports[2], badReply));
  EXPECT_EQ(sys.Calls(),
            (std::vector<std::string>{"Bind wifi-1", "Close wifi-1", "Bind usb-7", "Close usb-7"}));
  EXPECT_EQ(ok.Received().size(), 2u);

  // Without a welcome anywhere the probe fails after printing every line.
  LoopbackPlatform noWelcome;
  noWelcome.listing = std::vector<Network>{kBroken, kWifi};
  noWelcome.failBind = {kBroken.ID};
  run = runProbe(noWelcome, "127.0.0.1:" + std::to_string(ports[0]),
                 configFor("ignored:1", {ports[2]}), clock);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().text, probe_texts::kNoSuccess);
  EXPECT_EQ(run.out, serverLine({ports[0], ports[2]}) +
                         "A very long adapter name indeed cannot bind: bind 10.0.0.5: address "
                         "not available\n" +
                         line(kWifi, ports[0], "refused: device revoked") +
                         line(kWifi, ports[2], badReply));
}

TEST(Probe, SkipsStrangersAndAnswersToEarlierAttempts) {
  fakes::FakeClock clock;
  Responder stranger(Reply::StrangerThenWelcome, clock), twice(Reply::WelcomeTwice, clock),
      silent(Reply::Silent, clock);
  LoopbackPlatform sys;
  sys.listing = std::vector<Network>{kWifi};
  const auto cfg =
      configFor("127.0.0.1:" + std::to_string(stranger.Port()), {twice.Port(), silent.Port()});

  const ProbeRun run = runProbe(sys, "", cfg, clock);
  EXPECT_TRUE(run.result) << run.result.error().text;
  // A forged answer from another address does not spoil the first attempt; the
  // duplicate welcome of the second is not taken as the third port's answer.
  EXPECT_EQ(run.out, serverLine({stranger.Port(), twice.Port(), silent.Port()}) +
                         line(kWifi, stranger.Port(), kOK) + line(kWifi, twice.Port(), kOK) +
                         line(kWifi, silent.Port(), kNoAnswer));
}

TEST(Probe, ServerAndPortsFromTheEndpointFlagOrTheConfig) {
  struct Case {
    std::string flag;
    std::string cfgEndpoint;
    std::vector<int> extra;
    std::string host;
    std::string ports;
  };
  const Case cases[] = {
      {"", "vpn.example.net:5000", {5001}, "vpn.example.net", "[5000 5001]"},
      {"", "vpn.example.net", {5001, 5002}, "vpn.example.net", "[4433 5001 5002]"},
      {"edge.example.org:6000",
       "vpn.example.net:5000",
       {5001, 5001},
       "edge.example.org",
       "[6000 5001 5001]"},
      {"edge.example.org", "vpn.example.net:5000", {}, "edge.example.org", "[4433]"},
      {"edge.example.org:https", "", {5001}, "edge.example.org", "[0 5001]"},
      {"[2001:db8::1]:7000", "", {}, "2001:db8::1", "[7000]"},
  };
  fakes::FakeClock clock;
  for (const auto& c : cases) {
    LoopbackPlatform sys;
    sys.listing = std::vector<Network>{kBroken};
    sys.failBind = {kBroken.ID};
    std::vector<std::string> looked;
    const ProbeRun run = runProbe(sys, c.flag, configFor(c.cfgEndpoint, c.extra), clock,
                                  [&](const std::string& host) {
                                    looked.push_back(host);
                                    return Result<std::vector<std::optional<IPv4>>>(
                                        std::vector<std::optional<IPv4>>{IPv4(203, 0, 113, 7)});
                                  });
    EXPECT_EQ(looked, std::vector<std::string>{c.host}) << c.flag;
    EXPECT_EQ(run.out, "server " + c.host + " (203.0.113.7), ports " + c.ports + "\n" +
                           "A very long adapter name indeed cannot bind: bind 10.0.0.5: address "
                           "not available\n")
        << c.flag;
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text, probe_texts::kNoSuccess);
  }
}

TEST(Probe, EndsBeforeTheNetworksWhenTheServerCannotBeFound) {
  using Answer = Result<std::vector<std::optional<IPv4>>>;
  struct Case {
    Answer answer;
    Result<std::vector<Network>> listing;
    std::string err;  // empty: the probe goes on to the networks
    bool listed;
  };
  const std::vector<std::optional<IPv4>> v6Only = {std::nullopt, std::nullopt};
  const Case cases[] = {
      {Fail("no such host"), std::vector<Network>{kWifi}, "resolve vpn.example.net: no such host",
       false},
      {v6Only, std::vector<Network>{kWifi}, "vpn.example.net has no IPv4 address", false},
      {std::vector<std::optional<IPv4>>{}, std::vector<Network>{kWifi},
       "vpn.example.net has no IPv4 address", false},
      {std::vector<std::optional<IPv4>>{kLoopback}, Fail("listing links: Permission denied"),
       "listing links: Permission denied", true},
      {std::vector<std::optional<IPv4>>{kLoopback}, std::vector<Network>{},
       "no network with an internet gateway found", true},
  };
  fakes::FakeClock clock;
  for (const auto& c : cases) {
    LoopbackPlatform sys;
    sys.listing = c.listing;
    const ProbeRun run = runProbe(sys, "vpn.example.net:4433", configFor("", {}), clock,
                                  [&](const std::string&) { return c.answer; });
    ASSERT_FALSE(run.result) << c.err;
    EXPECT_EQ(run.result.error().text, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(sys.NetworksCalls(), c.listed ? 1 : 0) << c.err;
    EXPECT_TRUE(sys.Calls().empty());
  }
}

TEST(Probe, FirstIPv4AddressOfTheAnswerIsTheServer) {
  struct Case {
    std::string host;
    Result<std::vector<std::optional<IPv4>>> want;
  };
  // Numeric hosts: the system resolver answers them without asking anyone.
  const Case cases[] = {
      {"127.0.0.1", std::vector<std::optional<IPv4>>{kLoopback}},
      {"::1", std::vector<std::optional<IPv4>>{std::nullopt}},
      {"::ffff:10.1.2.3", std::vector<std::optional<IPv4>>{IPv4(10, 1, 2, 3)}},
  };
  for (const auto& c : cases) {
    auto got = os::LookupAll(c.host);
    ASSERT_TRUE(got) << c.host << ": " << got.error().text;
    EXPECT_EQ(*got, *c.want) << c.host;
  }

  fakes::FakeClock clock;
  LoopbackPlatform sys;
  sys.listing = std::vector<Network>{kBroken};
  sys.failBind = {kBroken.ID};
  const ProbeRun run =
      runProbe(sys, "vpn.example.net", configFor("", {}), clock, [](const std::string&) {
        return Result<std::vector<std::optional<IPv4>>>(
            std::vector<std::optional<IPv4>>{std::nullopt, IPv4(10, 0, 0, 9), IPv4(10, 0, 0, 1)});
      });
  EXPECT_TRUE(run.out.starts_with("server vpn.example.net (10.0.0.9), ports [4433]\n")) << run.out;
}

TEST(Probe, AHandshakeThatCannotStartEndsTheProbe) {
  fakes::FakeClock clock;
  Responder ok(Reply::Welcome, clock);
  LoopbackPlatform sys;
  sys.listing = std::vector<Network>{kWifi, kPhone};
  auto cfg = configFor("127.0.0.1:" + std::to_string(ok.Port()), {});
  cfg.ServerKey = core::Key{};  // not checked when loaded; the handshake refuses it
  const std::uint8_t payload[] = {'{', '}'};
  const auto want = core::NewClientHandshake(payload, cfg.PrivateKey, cfg.ServerKey);
  ASSERT_FALSE(want);

  const ProbeRun run = runProbe(sys, "", cfg, clock);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().text, want.error().text);
  EXPECT_EQ(run.out, serverLine({ok.Port()}));
  EXPECT_EQ(sys.Calls(), (std::vector<std::string>{"Bind wifi-1", "Close wifi-1"}));
  EXPECT_TRUE(ok.Received().empty());
}

}  // namespace
}  // namespace kestrune::client
