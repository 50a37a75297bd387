// netns_test.cc: the real kestrune-server program in a network namespace of
// its own, driven over real UDP sockets by a test device in a second one: the
// handshake on two paths (one per server port), pings through the tunnel to
// the gateway, and masquerade out to a host in a third namespace that has no
// route back to the tunnel. Needs root, ip(8) and nft(8); skipped otherwise.
// Everything it creates carries the test's process ID and is removed at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/crypto.h"
#include "core/primitives.h"
#include "core/session.h"
#include "os/linux/io.h"
#include "server/store.h"

namespace kestrune::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Bytes;
using core::ByteView;
using net::Endpoint;
using net::IPv4;

constexpr auto kReadyWait = 10s;     // the server's start
constexpr auto kAnswerWait = 5s;     // one answer of the server or through the tunnel
constexpr auto kStopWait = 10s;      // the server's shutdown
constexpr int kRecvTimeoutMs = 100;  // the test's sockets wake this often to see if they should end

const IPv4 kServerAddr(10, 61, 0, 1);
const IPv4 kOutsideHost(10, 62, 0, 2);
const IPv4 kGateway(10, 63, 0, 1);

// Runs a program and waits for it; its output goes to out when given.
int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  std::vector<char*> args;  // made before fork: the child only calls what is safe there
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  if (out != nullptr && ::pipe(pipeFds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (out != nullptr) {
      ::dup2(pipeFds[1], 1);
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (out != nullptr) {
    ::close(pipeFds[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;)
      out->append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool runOk(const std::vector<std::string>& argv) { return run(argv) == 0; }

// A UDP socket made inside the named namespace (the namespace of a socket is
// the one of the thread that makes it), bound to an ephemeral port.
std::unique_ptr<net::UdpSocket> socketIn(const std::string& ns) {
  int fd = -1;
  std::thread t([&] {
    const int nsFd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) return;
    const bool entered = ::setns(nsFd, CLONE_NEWNET) == 0;
    ::close(nsFd);
    if (!entered) return;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  t.join();
  if (fd < 0) return nullptr;
  const timeval tv{0, kRecvTimeoutMs * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return os::linux_io::NewUdpSocket(fd, {});
}

std::uint16_t checksum(ByteView b) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) sum += core::GetU16(b.data() + i);
  if (b.size() % 2 != 0) sum += std::uint32_t{b.back()} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An ICMP echo request from src to dst with this identifier and sequence number.
Bytes echoRequest(IPv4 src, IPv4 dst, std::uint16_t id, std::uint16_t seq) {
  Bytes p(20 + 8 + 32, 0);
  p[0] = 0x45;
  core::PutU16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 1;  // ICMP
  const auto s = src.Bytes(), d = dst.Bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  core::PutU16(p.data() + 10, checksum(ByteView(p).first(20)));
  std::uint8_t* icmp = p.data() + 20;
  icmp[0] = 8;  // echo request
  core::PutU16(icmp + 4, id);
  core::PutU16(icmp + 6, seq);
  for (std::size_t i = 8; i < 40; ++i) icmp[i] = static_cast<std::uint8_t>(i);
  core::PutU16(icmp + 2, checksum(ByteView(icmp, 40)));
  return p;
}

bool isEchoReply(ByteView p, IPv4 from, std::uint16_t id, std::uint16_t seq) {
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 1) return false;
  const std::size_t ihl = (p[0] & 0x0f) * 4u;
  if (p.size() < ihl + 8) return false;
  return IPv4::FromBytes(std::span<const std::uint8_t, 4>(p.data() + 12, 4)) == from &&
         p[ihl] == 0 && core::GetU16(p.data() + ihl + 4) == id &&
         core::GetU16(p.data() + ihl + 6) == seq;
}

// One path of the test device: its socket and the server port it talks to.
struct devicePath final : core::Transport {
  std::unique_ptr<net::UdpSocket> sock;
  Endpoint remote;
  Result<> Send(ByteView d) override { return sock->SendTo(d, remote); }
};

// Waits for a datagram of type `type` on s until the deadline.
std::optional<Bytes> receiveType(net::UdpSocket& s, std::uint8_t type,
                                 std::chrono::steady_clock::time_point deadline) {
  std::vector<std::uint8_t> buf(core::wire::kMaxDatagramBytes);
  while (std::chrono::steady_clock::now() < deadline) {
    Endpoint from;
    auto n = s.RecvFrom(buf, from);
    if (n && *n >= 2 && buf[0] == type) return Bytes(buf.begin(), buf.begin() + *n);
  }
  return std::nullopt;
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string version;
    if (run({"ip", "-V"}, &version) != 0) GTEST_SKIP() << "no ip(8)";
    ASSERT_TRUE(core::crypto::Init());
    const std::string id = std::to_string(::getpid());
    nsServer = "kt-srv-" + id + "-s";
    nsDevice = "kt-srv-" + id + "-d";
    nsOutside = "kt-srv-" + id + "-o";
    dir = fs::temp_directory_path() / ("kt-srv-" + id);
    fs::remove_all(dir);
    fs::create_directories(dir);
    stateDir = (dir / "state").string();

    for (const auto& ns : {nsServer, nsDevice, nsOutside}) {
      ASSERT_TRUE(runOk({"ip", "netns", "add", ns})) << ns;
      made.push_back(ns);
      ASSERT_TRUE(runOk({"ip", "-n", ns, "link", "set", "lo", "up"}));
    }
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "link", "add", "kts" + id, "netns", nsServer, "type", "veth", "peer", "name",
         "ktd" + id, "netns", nsDevice},
        {"ip", "-n", nsServer, "link", "set", "kts" + id, "name", "s0"},
        {"ip", "-n", nsDevice, "link", "set", "ktd" + id, "name", "d0"},
        {"ip", "-n", nsServer, "addr", "add", "10.61.0.1/24", "dev", "s0"},
        {"ip", "-n", nsDevice, "addr", "add", "10.61.0.2/24", "dev", "d0"},
        {"ip", "-n", nsServer, "link", "set", "s0", "up"},
        {"ip", "-n", nsDevice, "link", "set", "d0", "up"},
        {"ip", "link", "add", "kto" + id, "netns", nsServer, "type", "veth", "peer", "name",
         "ktx" + id, "netns", nsOutside},
        {"ip", "-n", nsServer, "link", "set", "kto" + id, "name", "s1"},
        {"ip", "-n", nsOutside, "link", "set", "ktx" + id, "name", "o0"},
        {"ip", "-n", nsServer, "addr", "add", "10.62.0.1/24", "dev", "s1"},
        {"ip", "-n", nsOutside, "addr", "add", "10.62.0.2/24", "dev", "o0"},
        {"ip", "-n", nsServer, "link", "set", "s1", "up"},
        {"ip", "-n", nsOutside, "link", "set", "o0", "up"},
    };
    for (const auto& cmd : setup) ASSERT_TRUE(runOk(cmd)) << cmd[3] << " " << cmd[4];
  }

  void TearDown() override {
    stopServer();
    for (const auto& ns : made) run({"ip", "netns", "del", ns});
    if (!dir.empty()) fs::remove_all(dir);
  }

  std::string program() const { return std::string(KESTRUNE_BIN_DIR) + "/server/kestrune-server"; }

  // Runs a kestrune-server command; returns its standard output.
  std::string admin(std::vector<std::string> args) {
    args.insert(args.begin(), program());
    args.push_back("-state");
    args.push_back(stateDir);
    std::string out;
    EXPECT_EQ(run(args, &out), 0) << args[1];
    return out;
  }

  void startServer(const std::vector<std::string>& extra) {
    logPath = (dir / "server.log").string();
    std::vector<std::string> argv = {"ip",      "netns", "exec",   nsServer,
                                     program(), "run",   "-state", stateDir};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    serverPid = ::fork();
    if (serverPid == 0) {
      const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::dup2(fd, 1);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }

  std::string serverLog() const {
    std::ifstream f(logPath);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }

  bool waitForLog(std::string_view text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (serverLog().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Stops the server with SIGTERM; returns its exit status (-1: it had to be killed).
  int stopServer() {
    if (serverPid <= 0) return 0;
    ::kill(serverPid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (::waitpid(serverPid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(serverPid, SIGKILL);
        ::waitpid(serverPid, &status, 0);
        serverPid = -1;
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    serverPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string nsServer, nsDevice, nsOutside;
  std::vector<std::string> made;
  fs::path dir;
  std::string stateDir, logPath;
  pid_t serverPid = -1;
};

TEST_F(NetnsTest, ADeviceConnectsOnTwoPortsAndPingsThroughTheTunnel) {
  admin({"init", "-endpoint", "10.61.0.1:4433", "-ports", "5000", "-prefix", "10.63.0.0/24", "-dns",
         "10.63.0.1"});
  const std::string linkText = admin({"add", "test-device"});
  auto cfg = core::ParseLink(linkText);
  ASSERT_TRUE(cfg) << linkText;
  startServer({"-masquerade", "s1"});
  ASSERT_TRUE(waitForLog("listening on", kReadyWait)) << serverLog();

  // The hello, once, on both paths: path 1 to the endpoint's port, path 2 to the extra one.
  devicePath p1, p2;
  p1.sock = socketIn(nsDevice);
  p2.sock = socketIn(nsDevice);
  ASSERT_TRUE(p1.sock && p2.sock);
  p1.remote = {kServerAddr, 4433};
  p2.remote = {kServerAddr, 5000};
  const std::string hello =
      core::Encode(core::MakeHello("netns-test", std::chrono::system_clock::now()));
  auto start = core::NewClientHandshake(
      ByteView(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()), cfg->PrivateKey,
      cfg->ServerKey);
  ASSERT_TRUE(start);
  for (auto [p, id] : {std::pair{&p1, 1}, std::pair{&p2, 2}}) {
    Bytes d{core::TypeHello, static_cast<std::uint8_t>(id)};
    d.insert(d.end(), start->message.begin(), start->message.end());
    ASSERT_TRUE(p->Send(d));
  }
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  auto r1 = receiveType(*p1.sock, core::TypeWelcome, deadline);
  auto r2 = receiveType(*p2.sock, core::TypeWelcome, deadline);
  ASSERT_TRUE(r1 && r2) << serverLog();
  EXPECT_TRUE(std::equal(r1->begin() + 2, r1->end(), r2->begin() + 2, r2->end()))
      << "both copies get the same reply";
  auto done = start->handshake.Finish(ByteView(*r1).subspan(2));
  ASSERT_TRUE(done) << done.error().text;
  auto welcome = core::DecodeWelcome(
      std::string_view(reinterpret_cast<const char*>(done->payload.data()), done->payload.size()));
  ASSERT_TRUE(welcome);
  ASSERT_TRUE(welcome->Error.empty()) << welcome->Error;
  EXPECT_EQ(welcome->Address, "10.63.0.2/24");
  EXPECT_EQ(welcome->Gateway, "10.63.0.1");
  EXPECT_EQ(welcome->MTU, 1420);

  // The device's session, its two receive tasks and its timer.
  std::mutex mu;
  std::condition_variable got;
  std::vector<Bytes> delivered;  // guarded by mu
  const SteadyClock clock;
  auto session = core::NewSession(
      welcome->Session, false,
      [&](ByteView p) {
        std::lock_guard lock(mu);
        delivered.emplace_back(p.begin(), p.end());
        got.notify_all();
      },
      done->keys, clock);
  ASSERT_TRUE(session);
  core::Session& s = **session;
  s.AddPath(1, "p1", &p1);
  s.AddPath(2, "p2", &p2);
  std::atomic<bool> stop{false};
  std::vector<std::thread> tasks;
  for (devicePath* p : {&p1, &p2}) {
    tasks.emplace_back([&, p] {
      std::vector<std::uint8_t> buf(core::wire::kMaxDatagramBytes);
      while (!stop.load()) {
        Endpoint from;
        auto n = p->sock->RecvFrom(buf, from);
        if (!n || *n < core::wire::kMinSealedBytes || buf[0] != core::TypeSealed) continue;
        auto h = core::ParseHeader(ByteView(buf.data(), *n));
        if (h && h->session == s.ID)
          (void)s.Receive(std::span(buf.data(), *n), h->session, h->path, h->counter, p);
      }
    });
  }
  tasks.emplace_back([&] {
    while (!stop.load()) {
      s.Tick(clock.Now());
      std::this_thread::sleep_for(5ms);
    }
  });
  const IPv4 me(10, 63, 0, 2);
  const auto pingAndWait = [&](IPv4 to, std::uint16_t seq) {
    std::unique_lock lock(mu);
    delivered.clear();
    lock.unlock();
    s.SendIP(echoRequest(me, to, 0x4b53, seq));
    lock.lock();
    return got.wait_for(lock, kAnswerWait, [&] {
      for (const Bytes& p : delivered)
        if (isEchoReply(p, to, 0x4b53, seq)) return true;
      return false;
    });
  };
  EXPECT_TRUE(pingAndWait(kGateway, 1)) << "no echo reply from the gateway\n" << serverLog();
  EXPECT_TRUE(pingAndWait(kOutsideHost, 2)) << "no echo reply from outside\n" << serverLog();

  // The server answered the device's pings on both paths (round-trip times)
  // and keeps the session alive by itself.
  std::this_thread::sleep_for(1s);
  const auto stats = s.Stats();
  ASSERT_EQ(stats.Paths.size(), 2u);
  for (const auto& p : stats.Paths) {
    EXPECT_TRUE(p.Alive) << "path " << int(p.ID);
    EXPECT_GT(p.RTTms, 0) << "path " << int(p.ID);
  }
  EXPECT_LT(clock.Now() - s.LastRecv(), 1s);

  stop.store(true);
  for (auto& t : tasks) t.join();
  s.Close();

  // One session for the two copies; a clean stop undoes the host changes.
  const std::string log = serverLog();
  std::size_t connected = 0;
  for (std::size_t at = 0; (at = log.find("connected: session", at)) != std::string::npos; ++at)
    ++connected;
  EXPECT_EQ(connected, 1u) << log;
  EXPECT_EQ(stopServer(), 0) << serverLog();
  std::string tables, links;
  run({"ip", "netns", "exec", nsServer, "nft", "list", "tables"}, &tables);
  EXPECT_EQ(tables.find("kestrune"), std::string::npos) << tables;
  run({"ip", "-n", nsServer, "link", "show"}, &links);
  EXPECT_EQ(links.find("kestrune0"), std::string::npos) << links;
  EXPECT_NE(serverLog().find("stopped"), std::string::npos) << serverLog();
}

TEST_F(NetnsTest, AnUnknownDeviceIsRefusedWithAReason) {
  admin({"init", "-endpoint", "10.61.0.1:4433", "-prefix", "10.63.0.0/24"});
  startServer({});
  ASSERT_TRUE(waitForLog("listening on", kReadyWait)) << serverLog();
  devicePath p;
  p.sock = socketIn(nsDevice);
  ASSERT_TRUE(p.sock);
  p.remote = {kServerAddr, 4433};
  const std::string hello =
      core::Encode(core::MakeHello("stranger", std::chrono::system_clock::now()));
  auto serverKey =
      core::ParseKey(admin({"list"}).substr(std::string_view("server key  ").size(), 44));
  ASSERT_TRUE(serverKey);
  auto start = core::NewClientHandshake(
      ByteView(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()), NewPrivateKey(),
      *serverKey);
  ASSERT_TRUE(start);
  Bytes d{core::TypeHello, 1};
  d.insert(d.end(), start->message.begin(), start->message.end());
  ASSERT_TRUE(p.Send(d));
  auto reply =
      receiveType(*p.sock, core::TypeWelcome, std::chrono::steady_clock::now() + kAnswerWait);
  ASSERT_TRUE(reply) << serverLog();
  auto done = start->handshake.Finish(ByteView(*reply).subspan(2));
  ASSERT_TRUE(done);
  auto welcome = core::DecodeWelcome(
      std::string_view(reinterpret_cast<const char*>(done->payload.data()), done->payload.size()));
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->Error, "this device is not registered on the server");
  EXPECT_EQ(stopServer(), 0);
}

}  // namespace
}  // namespace kestrune::server
