// platform_test.cc: the Linux platform. Its pure decisions run anywhere; the
// rest runs as root against real links, routes and a TUN device inside network
// namespaces made (and deleted) by the fixture, and DNS against a stand-in
// resolved on a private bus.
#include "os/linux/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "core/log.h"
#include "os/linux/resolved.h"
#include "os/platform.h"

namespace kestrune::os {
namespace {

using namespace std::chrono_literals;
using linux_sys::LinkFacts;
using net::Datagram;
using net::Endpoint;
using net::IPv4;
using net::IsClosed;
using net::IsRecoverable;
using net::Prefix4;
using net::TunDevice;
using net::UdpSocket;

// ---------------------------------------------------------------------------
// Kinds, exclusions, the listing rules, iface flags and welcome checks

TEST(LinuxKinds, FromWhatTheSystemKnows) {
  struct Case {
    LinkFacts f;
    const char* kind;
  };
  const Case cases[] = {
      {{.name = "enp3s0", .driver = "e1000e", .type = ARPHRD_ETHER}, "ethernet"},
      {{.name = "eth0", .kind = "veth", .type = ARPHRD_ETHER}, "ethernet"},
      {{.name = "wlp2s0", .driver = "iwlwifi", .devtype = "wlan", .wireless = true}, "wifi"},
      {{.name = "wlan0", .driver = "brcmfmac", .wireless = true}, "wifi"},
      {{.name = "enx0a1b2c3d4e5f", .driver = "rndis_host"}, "usb"},
      {{.name = "eth1", .driver = "ipheth"}, "usb"},
      {{.name = "usb0", .driver = "cdc_ether"}, "usb"},
      // A modem driver that is also a USB tether driver: the USB rule comes first.
      {{.name = "wwan0", .driver = "huawei_cdc_ncm", .devtype = "wwan"}, "usb"},
      {{.name = "wwan0", .driver = "qmi_wwan", .devtype = "wwan", .type = ARPHRD_RAWIP},
       "cellular"},
      {{.name = "wwp0s20f0u3i12", .driver = "cdc_mbim"}, "cellular"},
      {{.name = "rmnet_data0", .kind = "rmnet"}, "cellular"},
      {{.name = "bnep0", .devtype = "bluetooth"}, "bluetooth"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(linux_sys::kindOf(c.f), c.kind) << c.f.name << " " << c.f.driver;
}

TEST(LinuxKinds, VirtualAndVpnLinksAreLeftOut) {
  const LinkFacts left[] = {
      {.name = "wg0", .kind = "wireguard"},
      {.name = "tun0", .kind = "tun"},
      {.name = "myvpn", .kind = "tun"},
      {.name = "dummy0", .kind = "dummy"},
      {.name = "vx", .kind = "vxlan"},
      {.name = "gre1", .kind = "gre"},
      {.name = "tailscale0"},
      {.name = "docker0", .kind = "bridge"},
      {.name = "kestrune"},
      {.name = "vboxnet0"},
      {.name = "zt5u4y6a"},
  };
  for (const LinkFacts& f : left) EXPECT_TRUE(linux_sys::isVirtual(f)) << f.name;
  const LinkFacts kept[] = {
      {.name = "eth0", .kind = "veth"},
      {.name = "br0", .kind = "bridge"},
      {.name = "bond0", .kind = "bond"},
      {.name = "enp3s0"},
      {.name = "wlan0"},
      {.name = "eth0.7", .kind = "vlan"},
  };
  for (const LinkFacts& f : kept) EXPECT_FALSE(linux_sys::isVirtual(f)) << f.name;
}

TEST(LinuxListing, KeepsUpLinksWithAddressAndDefaultGateway) {
  using netlink::Addr4;
  using netlink::Link;
  using netlink::Route4;
  constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
  const std::vector<Link> links = {
      {1, "lo", kUp | IFF_LOOPBACK, ARPHRD_LOOPBACK, "", 65536},
      {2, "eth0", kUp, ARPHRD_ETHER, "", 1500},         // two default routes: the lower metric wins
      {3, "wlan0", kUp, ARPHRD_ETHER, "", 1500},        // gateway from a multipath route
      {4, "eth1", IFF_UP, ARPHRD_ETHER, "", 1500},      // no carrier
      {5, "eth2", kUp, ARPHRD_ETHER, "", 1500},         // link-local address only
      {6, "eth3", kUp, ARPHRD_ETHER, "", 1500},         // default route without a gateway
      {7, "wg0", kUp, ARPHRD_NONE, "wireguard", 1420},  // virtual
      {8, "kestrune", kUp, ARPHRD_NONE, "tun", 1420},   // the tunnel
      {9, "eth4", kUp, ARPHRD_ETHER, "", 1500},         // route to a network, not a default route
  };
  const std::vector<Addr4> addrs = {
      {1, IPv4(127, 0, 0, 1), 8, false},    {2, IPv4(169, 254, 1, 1), 16, false},
      {2, IPv4(192, 168, 1, 5), 24, false}, {2, IPv4(192, 168, 1, 6), 24, true},
      {3, IPv4(10, 1, 0, 9), 16, false},    {4, IPv4(10, 4, 0, 2), 24, false},
      {5, IPv4(169, 254, 7, 7), 16, false}, {6, IPv4(10, 6, 0, 2), 24, false},
      {7, IPv4(10, 7, 0, 2), 24, false},    {8, IPv4(10, 8, 0, 2), 24, false},
      {9, IPv4(10, 9, 0, 2), 24, false},
  };
  const std::vector<Route4> routes = {
      {IPv4(0, 0, 0, 0), 0, 600, {{IPv4(192, 168, 1, 254), 2}}},
      {IPv4(0, 0, 0, 0), 0, 100, {{IPv4(192, 168, 1, 1), 2}}},
      {IPv4(0, 0, 0, 0), 0, 50, {{IPv4(0, 0, 0, 0), 2}}},
      {IPv4(0, 0, 0, 0), 0, 200, {{IPv4(10, 9, 0, 1), 2}, {IPv4(10, 1, 0, 1), 3}}},
      {IPv4(0, 0, 0, 0), 0, 0, {{IPv4(10, 4, 0, 1), 4}}},
      {IPv4(0, 0, 0, 0), 0, 0, {{IPv4(10, 5, 0, 1), 5}}},
      {IPv4(0, 0, 0, 0), 0, 0, {{IPv4(), 6}}},
      {IPv4(0, 0, 0, 0), 0, 0, {{IPv4(10, 7, 0, 1), 7}}},
      {IPv4(0, 0, 0, 0), 0, 0, {{IPv4(10, 8, 0, 1), 8}}},
      {IPv4(10, 99, 0, 0), 16, 0, {{IPv4(10, 9, 0, 1), 9}}},
  };
  const auto facts = [](const Link& l) {
    LinkFacts f{.name = l.name, .kind = l.kind, .type = l.type};
    f.wireless = l.name == "wlan0";
    f.driver = l.name == "wlan0" ? "iwlwifi" : (l.kind.empty() ? "e1000e" : "");
    f.speedBps = 1'000'000'000;
    return f;
  };
  const auto nets = linux_sys::usableNetworks(links, addrs, routes, 8, facts);
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[0].ID, "eth0/2");
  EXPECT_EQ(nets[0].Name, "eth0");
  EXPECT_EQ(nets[0].Desc, "e1000e");
  EXPECT_EQ(nets[0].Kind, "ethernet");
  EXPECT_EQ(nets[0].IP, IPv4(192, 168, 1, 5));
  EXPECT_EQ(nets[0].Gateway, IPv4(192, 168, 1, 1));
  EXPECT_EQ(nets[0].IfIndex, 2u);
  EXPECT_EQ(nets[0].Speed, 1'000'000'000u);
  EXPECT_FALSE(nets[0].Remote.IsValid());
  EXPECT_EQ(nets[1].ID, "wlan0/3");
  EXPECT_EQ(nets[1].Kind, "wifi");
  EXPECT_EQ(nets[1].Gateway, IPv4(10, 1, 0, 1));
}

TEST(LinuxIfaceFlags, NamesAndRemotes) {
  auto r =
      linux_sys::parseIfaceFlags({"eth0", "wlan0=203.0.113.9:5000", "eth0=vpn.example.net:443"});
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "wlan0");
  EXPECT_EQ((*r)[0].host, "203.0.113.9");
  EXPECT_EQ((*r)[0].port, 5000);
  EXPECT_EQ((*r)[1].name, "eth0");  // given twice: the last one counts
  EXPECT_EQ((*r)[1].host, "vpn.example.net");
  EXPECT_EQ((*r)[1].port, 443);
  for (const char* bad : {"", "=1.2.3.4:5", "eth0=1.2.3.4", "eth0=:5", "eth0=1.2.3.4:0",
                          "eth0=1.2.3.4:70000", "a-name-far-too-long0", "eth0/1"}) {
    auto e = linux_sys::parseIfaceFlags({bad});
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().text.rfind("iface ", 0), 0u) << e.error().text;
  }
}

TEST(LinuxWelcomeChecks, RejectWhatTheSystemWouldRejectOrMisuse) {
  struct Case {
    const char* address;
    int mtu;
    const char* error;  // nullptr: accepted
    int wantMTU;
  };
  const Case cases[] = {
      {"10.77.0.2/24", 1380, nullptr, 1380},
      {"10.77.0.2/32", 68, nullptr, 68},
      {"10.77.0.2/24", 65535, nullptr, 65535},
      {"10.77.0.2/24", 0, nullptr, 1420},  // 0 means the default
      {"10.77.0.2/24", -5, nullptr, 1420},
      {"10.77.0.2", 1400, "no prefix length", 0},
      {"10.77.0.2/33", 1400, "prefix length over 32", 0},
      {"10.77.0.300/24", 1400, "as an IPv4 address", 0},
      {"", 1400, "no prefix length", 0},
      {"10.77.0.2/0", 1400, "prefix length 0", 0},
      {"0.0.0.0/8", 1400, "not a host address", 0},
      {"127.0.0.2/8", 1400, "not a host address", 0},
      {"224.0.0.1/24", 1400, "not a host address", 0},
      {"10.77.0.2/24", 67, "MTU 67 is outside 68 to 65535", 0},
      {"10.77.0.2/24", 65536, "MTU 65536 is outside 68 to 65535", 0},
  };
  for (const Case& c : cases) {
    auto plan = linux_sys::planTunnel(c.address, {}, c.mtu);
    if (c.error != nullptr) {
      ASSERT_FALSE(plan) << c.address << " " << c.mtu;
      EXPECT_NE(plan.error().text.find(c.error), std::string::npos) << plan.error().text;
      continue;
    }
    ASSERT_TRUE(plan) << c.address << " " << c.mtu << ": " << plan.error().text;
    EXPECT_EQ(plan->mtu, c.wantMTU);
  }
  const std::vector<std::string> dns = {"10.77.0.1", "2606:4700::1111", "not-an-address",
                                        "0.0.0.0",   "9.9.9.9",         ""};
  auto plan = linux_sys::planTunnel("10.77.0.2/24", dns, 1400);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->dns, (std::vector<IPv4>{IPv4(10, 77, 0, 1), IPv4(9, 9, 9, 9)}));
}

// ---------------------------------------------------------------------------
// Helpers for the system tests

// Runs argv (no shell); returns the exit status and, if out is set, standard output.
int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int pipefd[2] = {-1, -1};
  if (out != nullptr && pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (out != nullptr) dup2(pipefd[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (out != nullptr) {
    close(pipefd[1]);
    char buf[4096];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof(buf))) > 0;)
      out->append(buf, static_cast<std::size_t>(n));
    close(pipefd[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

json::Value ipJson(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip", "-j"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (run(argv, &out) != 0) return json::Value();
  auto v = json::Parse(out.empty() ? "[]" : out);
  return v ? *v : json::Value();
}

std::string str(const json::Value& v, const char* key) {
  const json::Value* f = json::Find(v, key);
  return f != nullptr && f->is_string() ? f->get<std::string>() : "";
}

// "dst via gateway dev name" for every route of the main table of ns.
std::vector<std::string> routeTable(const std::string& ns, bool ipv6 = false) {
  std::vector<std::string> out;
  for (const auto& r : ipJson({"-n", ns, ipv6 ? "-6" : "-4", "route", "show", "table", "main"})) {
    std::string line = str(r, "dst");
    if (!str(r, "gateway").empty()) line += " via " + str(r, "gateway");
    line += " dev " + str(r, "dev");
    out.push_back(line);
  }
  return out;
}

bool hasRoute(const std::vector<std::string>& table, const std::string& route) {
  return std::find(table.begin(), table.end(), route) != table.end();
}

std::vector<std::string> linkNames(const std::string& ns) {
  std::vector<std::string> out;
  for (const auto& l : ipJson({"-n", ns, "link", "show"})) out.push_back(str(l, "ifname"));
  return out;
}

// The adapter as the system sees it: addresses, MTU, state and its routes.
std::string adapterState(const std::string& ns) {
  std::string s;
  for (const auto& l : ipJson({"-n", ns, "addr", "show", "dev", "kestrune"})) {
    s += "mtu " + std::to_string(l.value("mtu", 0)) + " flags " +
         l.value("flags", json::Value()).dump();
    for (const auto& a : l.value("addr_info", json::Value::array()))
      s += " " + str(a, "local") + "/" + a.value("prefixlen", json::Value()).dump();
  }
  for (const auto& r : routeTable(ns)) s += " | " + r;
  return s;
}

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n % 2 != 0) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An ICMP echo request from src to dst, after headroom bytes.
std::vector<std::uint8_t> echoRequest(IPv4 src, IPv4 dst, std::uint16_t id, std::size_t headroom) {
  std::vector<std::uint8_t> b(headroom + 20 + 8 + 16, 0);
  std::uint8_t* ip = b.data() + headroom;
  ip[0] = 0x45;
  ip[3] = 20 + 8 + 16;
  ip[8] = 64;  // TTL
  ip[9] = 1;   // ICMP
  const auto s = src.Bytes();
  const auto d = dst.Bytes();
  std::copy(s.begin(), s.end(), ip + 12);
  std::copy(d.begin(), d.end(), ip + 16);
  const std::uint16_t ipSum = checksum(ip, 20);
  ip[10] = static_cast<std::uint8_t>(ipSum >> 8);
  ip[11] = static_cast<std::uint8_t>(ipSum);
  std::uint8_t* icmp = ip + 20;
  icmp[0] = 8;  // echo request
  icmp[4] = static_cast<std::uint8_t>(id >> 8);
  icmp[5] = static_cast<std::uint8_t>(id);
  icmp[7] = 1;  // sequence
  for (int i = 0; i < 16; ++i) icmp[8 + i] = static_cast<std::uint8_t>('a' + i);
  const std::uint16_t icmpSum = checksum(icmp, 8 + 16);
  icmp[2] = static_cast<std::uint8_t>(icmpSum >> 8);
  icmp[3] = static_cast<std::uint8_t>(icmpSum);
  return b;
}

// Closes the device unless disarmed within the limit, so a test that waits on
// a read cannot hang.
class Watchdog {
 public:
  Watchdog(TunDevice& dev, std::chrono::milliseconds limit)
      : t_([this, &dev, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            dev.Close();
          }
        }) {}
  ~Watchdog() { disarm(); }
  void disarm() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (t_.joinable()) t_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread t_;
};

// A stand-in for systemd-resolved: a private dbus-daemon and a small Python
// service that owns org.freedesktop.resolve1 and writes every call it gets to
// a file, one line each.
class FakeResolved {
 public:
  static constexpr const char* kPython = "/usr/bin/python3";

  // Empty when the tools are missing.
  static std::string missing() {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) return "dbus-daemon is not installed";
    if (run({kPython, "-c",
             "import dbus, dbus.service, dbus.mainloop.glib; from gi.repository import GLib"}) != 0)
      return "python3-dbus and python3-gi are not installed";
    return "";
  }

  FakeResolved() {
    char tmpl[] = "/tmp/kt-resolved-XXXXXX";
    dir_ = mkdtemp(tmpl);
    address_ = "unix:path=" + dir_ + "/bus";
    std::ofstream(dir_ + "/bus.conf")
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>)"
        << address_ << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    std::ofstream(dir_ + "/resolved.py") << R"py(import sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
log = open(sys.argv[2], "a", buffering=1)
M = "org.freedesktop.resolve1.Manager"
class Manager(dbus.service.Object):
    @dbus.service.method(M, in_signature="ia(iay)")
    def SetLinkDNS(self, i, servers):
        log.write("SetLinkDNS %d %s\n" % (i, ",".join("%d:%s" % (f, ".".join(str(int(b)) for b in a)) for f, a in servers)))
    @dbus.service.method(M, in_signature="ia(sb)")
    def SetLinkDomains(self, i, domains):
        log.write("SetLinkDomains %d %s\n" % (i, ",".join("%s:%d" % (d, r) for d, r in domains)))
    @dbus.service.method(M, in_signature="ib")
    def SetLinkDefaultRoute(self, i, on):
        log.write("SetLinkDefaultRoute %d %d\n" % (i, on))
    @dbus.service.method(M, in_signature="i")
    def RevertLink(self, i):
        log.write("RevertLink %d\n" % i)
Manager(bus, "/org/freedesktop/resolve1")
name = dbus.service.BusName("org.freedesktop.resolve1", bus)
log.write("ready\n")
GLib.MainLoop().run()
)py";
    daemon_ = spawn(
        {"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + dir_ + "/bus.conf"});
    waitFor([&] { return std::filesystem::exists(dir_ + "/bus"); });
  }

  // Starts the service; returns once it owns its name.
  void start() {
    service_ = spawn({kPython, dir_ + "/resolved.py", address_, dir_ + "/calls"});
    waitFor([&] { return ready(); });
  }

  ~FakeResolved() {
    for (pid_t pid : {service_, daemon_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  const std::string& address() const { return address_; }

  // The calls so far.
  std::vector<std::string> calls() const {
    std::vector<std::string> out = lines();
    std::erase(out, "ready");
    return out;
  }

 private:
  // Runs argv with its standard error going to a file of the folder.
  pid_t spawn(const std::vector<std::string>& argv) const {
    const pid_t pid = fork();
    if (pid == 0) {
      const int err =
          open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (err >= 0) dup2(err, STDERR_FILENO);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    return pid;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool ready() const {
    const auto l = lines();
    return std::find(l.begin(), l.end(), "ready") != l.end();
  }

  template <class Pred>
  static void waitFor(Pred pred) {
    for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  }

  std::string dir_;
  std::string address_;
  pid_t daemon_ = -1;
  pid_t service_ = -1;
};

// Sets DBUS_SYSTEM_BUS_ADDRESS for one scope.
class BusAddress {
 public:
  explicit BusAddress(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~BusAddress() {
    if (old_.empty()) {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    } else {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", old_.c_str(), 1);
    }
  }

 private:
  std::string old_;
};

constexpr const char* kNoBus = "unix:path=/nonexistent/kestrune-test-bus";

// Collects log lines for one scope.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }
  bool contains(std::string_view text) {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const auto& l) { return l.find(text) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// ---------------------------------------------------------------------------
// DNS through resolved

TEST(LinuxResolved, SetsAndRevertsLinkDNS) {
  if (auto why = FakeResolved::missing(); !why.empty()) GTEST_SKIP() << why;
  FakeResolved fake;
  BusAddress bus(fake.address());

  // No owner of the name yet: nothing is set, and that is no error.
  auto r = resolved::SetLinkDNS(7, std::vector<IPv4>{IPv4(10, 77, 0, 1)}, true);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(*r);

  fake.start();
  r = resolved::SetLinkDNS(7, std::vector<IPv4>{IPv4(10, 77, 0, 1), IPv4(9, 9, 9, 9)}, true);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(*r);
  r = resolved::SetLinkDNS(8, std::vector<IPv4>{}, false);
  ASSERT_TRUE(r) << r.error().text;
  resolved::RevertLink(7);
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{
                              "SetLinkDNS 7 2:10.77.0.1,2:9.9.9.9",
                              "SetLinkDomains 7 ~.:1",
                              "SetLinkDefaultRoute 7 1",
                              "SetLinkDNS 8 ",
                              "SetLinkDomains 8 ",
                              "SetLinkDefaultRoute 8 0",
                              "RevertLink 7",
                          }));
}

TEST(LinuxResolved, NoSystemBusMeansNotRunning) {
  BusAddress bus(kNoBus);
  auto r = resolved::SetLinkDNS(7, std::vector<IPv4>{IPv4(10, 77, 0, 1)}, true);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(*r);
}

// ---------------------------------------------------------------------------
// Real links, routes and a TUN device in network namespaces

// Topology: this process moves into the client namespace, which holds
//   kta 10.91.1.2/24 - default via 10.91.1.1, metric 100
//   ktb 10.91.2.2/24 - default via 10.91.2.1, metric 200
//   ktc 10.91.3.2/24 - no gateway
//   ktv 10.91.4.2/24 - vxlan (virtual), default via 10.91.4.1, metric 300
// The three veth links end in the peer namespace (pa, pb, pc), where the
// server address 10.91.9.9 sits on the loopback link.
class NetnsTest : public ::testing::Test {
 protected:
  static constexpr IPv4 kServer = IPv4(10, 91, 9, 9);

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    ASSERT_TRUE(privateMounts());
    static int counter = 0;
    const std::string base =
        "kt-plat-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    ASSERT_EQ(run({"ip", "netns", "add", base}), 0);
    client_ = base;
    ASSERT_EQ(run({"ip", "netns", "add", base + "-p"}), 0);
    peer_ = base + "-p";
    // One ip process per namespace: the client's side first, as it makes the veth pairs.
    const std::string clientSide =
        "link set lo up\n"
        "link add kta type veth peer name pa netns " +
        peer_ +
        "\n"
        "link add ktb type veth peer name pb netns " +
        peer_ +
        "\n"
        "link add ktc type veth peer name pc netns " +
        peer_ +
        "\n"
        "addr add 10.91.1.2/24 dev kta\n"
        "addr add 10.91.2.2/24 dev ktb\n"
        "addr add 10.91.3.2/24 dev ktc\n"
        "link set kta up\n"
        "link set ktb up\n"
        "link set ktc up\n"
        "route add default via 10.91.1.1 dev kta metric 100\n"
        "route add default via 10.91.2.1 dev ktb metric 200\n"
        "link add ktv type vxlan id 42 dstport 4789 remote 10.91.3.1 dev ktc\n"
        "addr add 10.91.4.2/24 dev ktv\n"
        "link set ktv up\n"
        "route add default via 10.91.4.1 dev ktv metric 300\n";
    const std::string peerSide =
        "link set lo up\n"
        "addr add 10.91.9.9/32 dev lo\n"
        "addr add 10.91.1.1/24 dev pa\n"
        "addr add 10.91.2.1/24 dev pb\n"
        "addr add 10.91.3.1/24 dev pc\n"
        "link set pa up\n"
        "link set pb up\n"
        "link set pc up\n";
    ASSERT_TRUE(ipBatch(client_, clientSide));
    ASSERT_TRUE(ipBatch(peer_, peerSide));
    // The system marks a link running (operstate UP) a moment after its carrier comes.
    const auto running = [&] {
      int up = 0;
      for (const auto& l : ipJson({"-n", client_, "link", "show"}))
        up += str(l, "ifname").starts_with("kt") && str(l, "operstate") == "UP";
      return up >= 3;  // kta, ktb, ktc (and ktv, if vxlan reports UP)
    };
    for (int i = 0; i < 500 && !running(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(running());
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    ASSERT_TRUE(enter(client_));
  }

  void TearDown() override {
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      remountSys();
      close(home_);
    }
    if (!peer_.empty()) run({"ip", "netns", "del", peer_});
    if (!client_.empty()) run({"ip", "netns", "del", client_});
  }

  // Runs "ip -n ns -batch" over the lines.
  static bool ipBatch(const std::string& ns, const std::string& lines) {
    const std::string file = "/tmp/" + ns + ".batch";
    std::ofstream(file) << lines;
    const bool ok = run({"ip", "-n", ns, "-batch", file}) == 0;
    std::filesystem::remove(file);
    return ok;
  }

  // A mount namespace of this process's own, so /sys can show the namespace
  // that the test thread is in; nothing here reaches the system's mounts.
  static bool privateMounts() {
    static const bool ok = unshare(CLONE_NEWNS) == 0 &&
                           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return ok;
  }

  static void remountSys() {
    umount2("/sys", MNT_DETACH);
    mount("sysfs", "/sys", "sysfs", 0, nullptr);
  }

  static bool enter(const std::string& ns) {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (ok) remountSys();
    return ok;
  }

  // A socket bound to the first network the platform finds (null on failure).
  std::unique_ptr<UdpSocket> bindFirst() {
    const auto sys = newPlatform(false, {});
    auto nets = sys->Networks();
    if (!nets || nets->empty()) {
      ADD_FAILURE() << "no network";
      return nullptr;
    }
    auto sock = sys->Bind((*nets)[0]);
    if (!sock) {
      ADD_FAILURE() << sock.error().text;
      return nullptr;
    }
    return std::move(*sock);
  }

  // A UDP socket in the peer namespace on the server address, reporting the
  // arrival interface of each datagram.
  int peerSocket() {
    EXPECT_TRUE(enter(peer_));
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_TRUE(enter(client_));
    const int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kServer.Uint());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    return fd;
  }

  std::uint16_t portOf(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }

  int peerIndex(const std::string& link) {
    const auto v = ipJson({"-n", peer_, "link", "show", "dev", link});
    return v.empty() ? -1 : v[0].value("ifindex", -1);
  }

  // One datagram at the peer: its text, source and arrival interface.
  struct Arrival {
    std::string text;
    Endpoint from;
    int ifindex = -1;
  };
  static Arrival receive(int fd) {
    Arrival a;
    char buf[256];
    char control[256];
    sockaddr_in sa{};
    iovec iov{buf, sizeof(buf)};
    msghdr msg{};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof(sa);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0) return a;
    a.text.assign(buf, static_cast<std::size_t>(n));
    a.from = Endpoint{IPv4::FromUint(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port)};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
        a.ifindex = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex;
    }
    return a;
  }

  static std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  static core::WelcomePayload welcome(std::string address, int mtu,
                                      std::vector<std::string> dns = {}) {
    core::WelcomePayload w;
    w.Session = 1;
    w.Address = std::move(address);
    w.Gateway = "10.77.0.1";
    w.DNS = std::move(dns);
    w.MTU = mtu;
    return w;
  }

  std::string client_;
  std::string peer_;
  int home_ = -1;
};

TEST_F(NetnsTest, NetworksListsExactlyTheLinksWithAGateway) {
  auto sys = newPlatform(false, {});
  auto nets = sys->Networks();
  ASSERT_TRUE(nets) << nets.error().text;
  ASSERT_EQ(nets->size(), 2u);
  const struct {
    const char* name;
    IPv4 ip;
    IPv4 gateway;
  } want[] = {{"kta", IPv4(10, 91, 1, 2), IPv4(10, 91, 1, 1)},
              {"ktb", IPv4(10, 91, 2, 2), IPv4(10, 91, 2, 1)}};
  for (std::size_t i = 0; i < 2; ++i) {
    const Network& n = (*nets)[i];
    const unsigned index = if_nametoindex(want[i].name);
    EXPECT_EQ(n.Name, want[i].name);
    EXPECT_EQ(n.ID, std::string(want[i].name) + "/" + std::to_string(index));
    EXPECT_EQ(n.IfIndex, index);
    EXPECT_EQ(n.Kind, "ethernet");
    EXPECT_EQ(n.Desc, "veth");
    EXPECT_EQ(n.IP, want[i].ip);
    EXPECT_EQ(n.Gateway, want[i].gateway);
    EXPECT_EQ(n.Speed, 10'000'000'000u);  // what veth reports, read from this namespace's sysfs
    EXPECT_FALSE(n.Remote.IsValid());
  }
}

TEST_F(NetnsTest, IfaceFlagsRestrictAndSetRemotes) {
  auto only = newPlatform(false, {"ktb=10.91.9.9:5000", "ktc", "nosuch"});
  auto nets = only->Networks();
  ASSERT_TRUE(nets) << nets.error().text;
  ASSERT_EQ(nets->size(), 1u);  // ktc is named but has no gateway
  EXPECT_EQ((*nets)[0].Name, "ktb");
  EXPECT_EQ((*nets)[0].Remote, (Endpoint{kServer, 5000}));

  auto both = newPlatform(false, {"ktb", "kta"});
  nets = both->Networks();
  ASSERT_TRUE(nets);
  ASSERT_EQ(nets->size(), 2u);
  EXPECT_EQ((*nets)[0].Name, "kta");  // the system's order, not the flags'
  EXPECT_FALSE((*nets)[0].Remote.IsValid());

  auto bad = newPlatform(false, {"kta=10.91.9.9"});
  nets = bad->Networks();
  ASSERT_FALSE(nets);
  EXPECT_EQ(nets.error().text, "iface \"kta=10.91.9.9\": want NAME=host:port");
}

TEST_F(NetnsTest, BindSendsFromTheNetworksAddressOverItsInterface) {
  auto sys = newPlatform(false, {});
  auto nets = sys->Networks();
  ASSERT_TRUE(nets);
  ASSERT_EQ(nets->size(), 2u);
  const int peer = peerSocket();
  const Endpoint server{kServer, portOf(peer)};
  const char* arrivals[] = {"pa", "pb"};
  for (std::size_t i = 0; i < 2; ++i) {
    const Network& n = (*nets)[i];
    auto sock = sys->Bind(n);
    ASSERT_TRUE(sock) << sock.error().text;
    EXPECT_EQ((*sock)->LocalAddr().addr, n.IP);
    EXPECT_NE((*sock)->LocalAddr().port, 0);
    // 4 MiB each way, past the system's default limit (the kernel reports twice the size asked
    // for).
    std::string mem;
    ASSERT_EQ(run({"ss", "-u", "-a", "-m", "-n", "src", (*sock)->LocalAddr().String()}, &mem), 0);
    EXPECT_NE(mem.find("rb8388608"), std::string::npos) << mem;
    EXPECT_NE(mem.find("tb8388608"), std::string::npos) << mem;
    ASSERT_TRUE((*sock)->SendTo(bytes("hello " + n.Name), server));
    const Arrival a = receive(peer);
    EXPECT_EQ(a.text, "hello " + n.Name);
    EXPECT_EQ(a.from, (*sock)->LocalAddr());
    // ktb's default route loses to kta's, yet its datagram leaves through ktb.
    EXPECT_EQ(a.ifindex, peerIndex(arrivals[i])) << n.Name;

    const sockaddr_in back{AF_INET, htons(a.from.port), {htonl(a.from.addr.Uint())}, {}};
    ASSERT_EQ(sendto(peer, "back", 4, 0, reinterpret_cast<const sockaddr*>(&back), sizeof(back)),
              4);
    std::vector<std::uint8_t> buf(2048);
    Endpoint from;
    auto got = (*sock)->RecvFrom(buf, from);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*got)), "back");
    EXPECT_EQ(from, server);
  }
  close(peer);
}

// Path sockets send with Don't Fragment, whatever the system learnt of the
// path: a datagram over the link's MTU fails to send instead of leaving in
// fragments, so the session's MTU probes find what the path really carries.
TEST_F(NetnsTest, PathSocketsNeverFragment) {
  ASSERT_EQ(run({"ip", "link", "set", "kta", "mtu", "1400"}), 0);
  auto sys = newPlatform(false, {});
  auto nets = sys->Networks();
  ASSERT_TRUE(nets);
  const auto kta =
      std::find_if(nets->begin(), nets->end(), [](const Network& n) { return n.Name == "kta"; });
  ASSERT_NE(kta, nets->end());
  auto sock = sys->Bind(*kta);
  ASSERT_TRUE(sock) << sock.error().text;
  const int peer = peerSocket();
  const Endpoint server{kServer, portOf(peer)};
  const std::size_t fits = 1400 - 20 - 8;  // IPv4 and UDP headers
  ASSERT_TRUE((*sock)->SendTo(std::vector<std::uint8_t>(fits, 'x'), server));
  std::array<char, 2048> got{};
  EXPECT_EQ(recv(peer, got.data(), got.size(), 0), static_cast<ssize_t>(fits));
  const auto big = (*sock)->SendTo(std::vector<std::uint8_t>(fits + 1, 'x'), server);
  ASSERT_FALSE(big) << "a datagram one byte over the MTU went out in fragments";
  EXPECT_NE(big.error().text.find("Message too long"), std::string::npos) << big.error().text;
  close(peer);
}

TEST_F(NetnsTest, BatchReceiveTakesEverythingWaitingInOneCall) {
  const auto sock = bindFirst();
  ASSERT_NE(sock, nullptr);
  const int peer = peerSocket();
  const Endpoint server{kServer, portOf(peer)};
  const Endpoint local = sock->LocalAddr();
  const sockaddr_in to{AF_INET, htons(local.port), {htonl(local.addr.Uint())}, {}};
  for (std::string_view text : {"one", "", "longer than its sixteen bytes"})
    ASSERT_EQ(sendto(peer, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof(to)),
              static_cast<ssize_t>(text.size()));
  std::this_thread::sleep_for(50ms);  // all three queued before the call

  std::vector<std::uint8_t> room(4 * 16);
  std::array<Datagram, 4> msgs;
  for (std::size_t i = 0; i < msgs.size(); ++i) msgs[i].buf = std::span(room).subspan(i * 16, 16);
  auto got = sock->RecvBatch(msgs);
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(*got, 3u);
  const std::string want[] = {"one", "", "longer than its "};  // the last one cut to its room
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(
        std::string(msgs[i].buf.begin(), msgs[i].buf.begin() + static_cast<long>(msgs[i].len)),
        want[i]);
    EXPECT_EQ(msgs[i].from, server);
  }
  close(peer);
}

TEST_F(NetnsTest, SocketCloseWakesABlockedReceive) {
  for (const bool batch : {false, true}) {
    const auto sock = bindFirst();
    ASSERT_NE(sock, nullptr);
    UdpSocket& s = *sock;
    Result<std::size_t> got = 0;
    std::thread reader([&] {
      std::vector<std::uint8_t> buf(2048);
      Endpoint from;
      std::array<Datagram, 2> msgs{Datagram{std::span(buf).first(1024)},
                                   Datagram{std::span(buf).subspan(1024)}};
      got = batch ? s.RecvBatch(msgs) : s.RecvFrom(buf, from);
    });
    std::this_thread::sleep_for(100ms);  // let it block
    s.Close();
    reader.join();
    ASSERT_FALSE(got) << batch;
    EXPECT_TRUE(IsClosed(got.error())) << got.error().text;
    auto sent = s.SendTo(bytes("late"), Endpoint{kServer, 9});
    ASSERT_FALSE(sent);
    EXPECT_TRUE(IsClosed(sent.error()));
    s.Close();  // again: nothing happens
  }
}

TEST_F(NetnsTest, FullRouteTunnelServerRoutesAndCleanupLeaveNothingBehind) {
  BusAddress bus(kNoBus);
  LogCapture log;
  const auto routesBefore = routeTable(client_);
  const auto routes6Before = routeTable(client_, true);
  const auto linksBefore = linkNames(client_);
  auto sys = newPlatform(true, {});
  auto nets = sys->Networks();
  ASSERT_TRUE(nets);
  ASSERT_EQ(nets->size(), 2u);
  const Network& a = (*nets)[0];
  const Network& b = (*nets)[1];

  auto dev = sys->CreateTUN(1400);
  ASSERT_TRUE(dev) << dev.error().text;
  EXPECT_EQ((*dev)->Name(), "kestrune");
  EXPECT_EQ((*dev)->BatchSize(), 1);
  const auto created = ipJson({"-n", client_, "link", "show", "dev", "kestrune"});
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].value("mtu", 0), 1400);

  ASSERT_TRUE(sys->ConfigureTUN(
      **dev, welcome("10.77.0.2/24", 1380, {"10.77.0.1", "junk", "2606:4700::1111"})));
  EXPECT_TRUE(log.contains("DNS servers 10.77.0.1 not set: systemd-resolved is not running"));
  const std::string configured = adapterState(client_);
  EXPECT_NE(configured.find("mtu 1380"), std::string::npos) << configured;
  EXPECT_NE(configured.find("\"UP\""), std::string::npos) << configured;
  EXPECT_NE(configured.find(" 10.77.0.2/24"), std::string::npos) << configured;
  auto table = routeTable(client_);
  EXPECT_TRUE(hasRoute(table, "0.0.0.0/1 dev kestrune")) << configured;
  EXPECT_TRUE(hasRoute(table, "128.0.0.0/1 dev kestrune")) << configured;
  const auto table6 = routeTable(client_, true);
  EXPECT_TRUE(hasRoute(table6, "::/1 dev kestrune"));
  EXPECT_TRUE(hasRoute(table6, "8000::/1 dev kestrune"));

  // The tunnel never lists itself; the physical networks stay listed.
  auto again = sys->Networks();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *nets);

  // A welcome the system would reject or misuse changes nothing.
  const struct {
    const char* address;
    int mtu;
  } bad[] = {{"10.77.5.5", 1380},  {"10.77.5.5/33", 1380},  {"10.77.5.300/24", 1380},
             {"10.77.5.5/24", 67}, {"10.77.5.5/24", 70000}, {"10.77.5.5/0", 1380}};
  for (const auto& w : bad) {
    EXPECT_FALSE(sys->ConfigureTUN(**dev, welcome(w.address, w.mtu))) << w.address << " " << w.mtu;
    EXPECT_EQ(adapterState(client_), configured) << w.address << " " << w.mtu;
  }

  // Another address and MTU 0 (the default MTU) after a reconnect: the old address goes.
  ASSERT_TRUE(sys->ConfigureTUN(**dev, welcome("10.78.1.5/16", 0)));
  const std::string reconfigured = adapterState(client_);
  EXPECT_NE(reconfigured.find("mtu 1420"), std::string::npos) << reconfigured;
  EXPECT_NE(reconfigured.find(" 10.78.1.5/16"), std::string::npos) << reconfigured;
  EXPECT_EQ(reconfigured.find("10.77.0.2"), std::string::npos) << reconfigured;

  // Server routes through both networks, the first twice.
  ASSERT_TRUE(sys->AddServerRoute(a, kServer));
  ASSERT_TRUE(sys->AddServerRoute(a, kServer));
  ASSERT_TRUE(sys->AddServerRoute(b, kServer));
  table = routeTable(client_);
  EXPECT_TRUE(hasRoute(table, "10.91.9.9 via 10.91.1.1 dev kta"));
  EXPECT_TRUE(hasRoute(table, "10.91.9.9 via 10.91.2.1 dev ktb"));
  EXPECT_EQ(std::count_if(table.begin(), table.end(),
                          [](const auto& r) { return r.starts_with("10.91.9.9 "); }),
            2);

  // With all traffic drawn into the tunnel, a bound socket still reaches the server through its
  // network.
  const int peer = peerSocket();
  auto sock = sys->Bind(b);
  ASSERT_TRUE(sock);
  ASSERT_TRUE((*sock)->SendTo(bytes("through ktb"), Endpoint{kServer, portOf(peer)}));
  const Arrival got = receive(peer);
  EXPECT_EQ(got.text, "through ktb");
  EXPECT_EQ(got.ifindex, peerIndex("pb"));
  close(peer);
  (*sock)->Close();

  sys->RemoveServerRoute(a, kServer);
  table = routeTable(client_);
  EXPECT_FALSE(hasRoute(table, "10.91.9.9 via 10.91.1.1 dev kta"));
  EXPECT_TRUE(hasRoute(table, "10.91.9.9 via 10.91.2.1 dev ktb"));
  sys->RemoveServerRoute(a, kServer);  // gone already: no complaint

  // Shutdown order: adapter, then clean-up. b's route was never removed by the caller.
  (*dev)->Close();
  sys->Cleanup();
  EXPECT_EQ(routeTable(client_), routesBefore);
  EXPECT_EQ(routeTable(client_, true), routes6Before);
  EXPECT_EQ(linkNames(client_), linksBefore);
}

TEST_F(NetnsTest, TunWriteAndReadRoundTrip) {
  BusAddress bus(kNoBus);
  auto sys = newPlatform(false, {});
  auto dev = sys->CreateTUN(1400);
  ASSERT_TRUE(dev) << dev.error().text;
  ASSERT_TRUE(sys->ConfigureTUN(**dev, welcome("10.77.0.2/24", 1400)));
  EXPECT_FALSE(hasRoute(routeTable(client_),
                        "0.0.0.0/1 dev kestrune"));  // no full-route: no half-space routes

  constexpr std::size_t kOff = platform_limits::kTunHeadroom;
  const IPv4 far(10, 77, 0, 1);
  const IPv4 self(10, 77, 0, 2);
  // A packet the system refuses (not IP) does not keep the echo request behind it from going in.
  std::vector<std::vector<std::uint8_t>> out = {std::vector<std::uint8_t>(kOff + 20, 0),
                                                echoRequest(far, self, 0x4b54, kOff)};
  EXPECT_FALSE((*dev)->Write(out, kOff));

  Watchdog dog(**dev, 5s);
  std::vector<std::vector<std::uint8_t>> bufs(1, std::vector<std::uint8_t>(65535 + kOff));
  std::vector<std::size_t> sizes(1);
  bool answered = false;
  while (!answered) {
    auto n = (*dev)->Read(bufs, sizes, kOff);
    if (!n && IsRecoverable(n.error())) continue;
    ASSERT_TRUE(n) << n.error().text;
    ASSERT_EQ(*n, 1);
    const std::uint8_t* p = bufs[0].data() + kOff;
    if (sizes[0] < 28 || (p[0] >> 4) != 4 || p[9] != 1) continue;  // not ICMP over IPv4
    EXPECT_EQ(IPv4(p[12], p[13], p[14], p[15]), self);
    EXPECT_EQ(IPv4(p[16], p[17], p[18], p[19]), far);
    EXPECT_EQ(p[20], 0);  // echo reply
    EXPECT_EQ((p[24] << 8) | p[25], 0x4b54);
    EXPECT_EQ(sizes[0], out[1].size() - kOff);
    answered = true;
  }
  dog.disarm();
  EXPECT_FALSE(dog.fired());
}

TEST_F(NetnsTest, TunCloseWakesABlockedReaderAndRemovesTheAdapter) {
  auto sys = newPlatform(false, {});
  auto dev = sys->CreateTUN(0);
  ASSERT_TRUE(dev);
  const auto created = ipJson({"-n", client_, "link", "show", "dev", "kestrune"});
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].value("mtu", 0), 1420);
  TunDevice& d = **dev;
  Result<int> got = 0;
  std::thread reader([&] {
    std::vector<std::vector<std::uint8_t>> bufs(1, std::vector<std::uint8_t>(2048));
    std::vector<std::size_t> sizes(1);
    got = d.Read(bufs, sizes, platform_limits::kTunHeadroom);
  });
  std::this_thread::sleep_for(100ms);  // let it block
  d.Close();
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsClosed(got.error())) << got.error().text;
  auto w = d.Write(std::vector<std::vector<std::uint8_t>>{echoRequest(IPv4(10, 0, 0, 1),
                                                                      IPv4(10, 0, 0, 2), 1, 16)},
                   platform_limits::kTunHeadroom);
  ASSERT_FALSE(w);
  EXPECT_TRUE(IsClosed(w.error()));
  const auto names = linkNames(client_);
  EXPECT_EQ(std::find(names.begin(), names.end(), "kestrune"), names.end());
}

TEST_F(NetnsTest, CreateTUNRejectsAnMTUTheInterfaceCannotTake) {
  auto sys = newPlatform(false, {});
  auto dev = sys->CreateTUN(40);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().text, "Error creating interface: MTU 40 is outside 68 to 65535");
  const auto names = linkNames(client_);
  EXPECT_EQ(std::find(names.begin(), names.end(), "kestrune"), names.end());
}

TEST_F(NetnsTest, DnsGoesToResolvedAndCleanupRevertsIt) {
  if (auto why = FakeResolved::missing(); !why.empty()) GTEST_SKIP() << why;
  FakeResolved fake;
  fake.start();
  BusAddress bus(fake.address());
  auto sys = newPlatform(true, {});
  auto dev = sys->CreateTUN(1400);
  ASSERT_TRUE(dev);
  const int index = static_cast<int>(if_nametoindex("kestrune"));
  ASSERT_TRUE(
      sys->ConfigureTUN(**dev, welcome("10.77.0.2/24", 1400, {"10.77.0.1", "bad", "1.1.1.1"})));
  (*dev)->Close();
  sys->Cleanup();
  const std::string i = std::to_string(index);
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"SetLinkDNS " + i + " 2:10.77.0.1,2:1.1.1.1",
                                      "SetLinkDomains " + i + " ~.:1",
                                      "SetLinkDefaultRoute " + i + " 1", "RevertLink " + i}));
}

}  // namespace
}  // namespace kestrune::os
