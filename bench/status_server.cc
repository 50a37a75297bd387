// status_server.cc: the control API with a connected client of three paths,
// for bench/status_load.sh. The real Manager, Handler and Serve run over the
// fake platform and the fake bonding server (in real time) on a free loopback
// port, until an interrupt, a termination request or the time limit.
// Usage: status_server [seconds]   (default 120). Prints "ready <host:port>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/control_api.h"
#include "client/manager.h"
#include "core/log.h"
#include "os/run_context.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/fake_server.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrune;
using namespace std::chrono_literals;

constexpr auto kConnectLimit = 20s;
constexpr int kDefaultLifetimeSeconds = 120;  // the server never outlives a forgotten run

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int activePaths(const client::ManagerStatus& st) {
  return static_cast<int>(
      std::count_if(st.Networks.begin(), st.Networks.end(),
                    [](const client::NetView& v) { return v.Active && v.Alive; }));
}

}  // namespace

int main(int argc, char** argv) {
  const int lifetime = argc > 1 ? std::atoi(argv[1]) : kDefaultLifetimeSeconds;
  SetLogSink([](std::string_view) {});

  const core::Key serverPrivate = support::testKey(1);
  const core::Key devicePrivate = support::testKey(77);
  const SteadyClock clock;
  fakes::FakeServer server(clock, serverPrivate, core::PublicKey(devicePrivate),
                           net::IPv4(198, 51, 100, 7));
  fakes::FakePlatform platform(&server);
  using support::makeNet;
  platform.SetNetworks(
      {makeNet("a", "Wi-Fi", net::IPv4(192, 168, 1, 10), net::IPv4(192, 168, 1, 1), "wifi"),
       makeNet("b", "Ethernet", net::IPv4(10, 0, 0, 5), net::IPv4(10, 0, 0, 1), "ethernet"),
       makeNet("c", "Phone", net::IPv4(172, 16, 0, 9), net::IPv4(172, 16, 0, 1), "usb")});

  std::string tmpl = (fs::temp_directory_path() / "kestrune-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  core::ClientConfig cfg;
  cfg.Name = "bench device";
  cfg.Endpoint = "198.51.100.7:4433";
  cfg.ServerKey = core::PublicKey(serverPrivate);
  cfg.PrivateKey = devicePrivate;
  std::ofstream(dir / "config.json", std::ios::binary) << core::EncodeFile(cfg);

  int rc = 0;
  {
    client::ManagerOptions opts;
    opts.client.device = "bench-pc";
    opts.client.interfaceAddrs = [] { return std::vector<net::IPv4>{}; };
    auto mgr = client::NewManager((dir / "config.json").string(), platform, opts);
    if (!mgr->Connect()) return 1;
    const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
    while (activePaths(mgr->Status()) < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);

    const int port = freePort();
    if (activePaths(mgr->Status()) < 3 || port < 0) {
      std::fprintf(stderr, "status_server: the client did not connect on three paths\n");
      rc = 1;
    } else {
      const std::string addr = "127.0.0.1:" + std::to_string(port);
      os::RunContext ctx;
      ctx.CancelAfter(std::chrono::seconds(lifetime));
      Result<> served;
      std::thread serving([&] { served = client::Serve(*mgr, ctx.Token(), addr); });
      while (!accepts(port) && !ctx.WaitFor(5ms)) {
      }
      std::printf("ready %s\n", addr.c_str());
      std::fflush(stdout);
      ctx.Wait();
      serving.join();
      if (!served) {
        std::fprintf(stderr, "status_server: %s\n", served.error().text.c_str());
        rc = 1;
      }
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
