// host_linux.cc: sockets, the TUN, forwarding and masquerade on Linux. The
// socket and TUN objects are the client platform's (io_linux), addresses and
// links go through its netlink helpers, and nft is started directly with the
// ruleset on its standard input.
#include "server/host_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "client/io_linux.h"
#include "client/netlink_linux.h"

namespace kestrune::server::host {

namespace {

constexpr std::string_view kForwardingPath = "/proc/sys/net/ipv4/ip_forward";
constexpr std::size_t kMaxNftOutputBytes = 16384;

std::string errnoText(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

Result<> writeProc(const std::string& path, std::string_view value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errnoText("open " + path, errno));
  const ssize_t n = ::write(fd, value.data(), value.size());
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(value.size())) return Fail(errnoText("write " + path, err));
  return {};
}

std::string nftPath() {
  for (std::string_view p : kNftPaths) {
    if (::access(std::string(p).c_str(), X_OK) == 0) return std::string(p);
  }
  return {};
}

// Runs nft -f - with script on its standard input; its output is the error text.
Result<> runNft(std::string_view script) {
  const std::string path = nftPath();
  if (path.empty()) return Fail("nft not found (install the nftables package)");
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(errnoText("pipe", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return Fail(errnoText("pipe", err));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::string a0 = "nft", a1 = "-f", a2 = "-";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  std::string env0 = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {env0.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return Fail(errnoText("starting " + path, spawned));
  }
  // The script is small: it fits the pipe, so writing all before reading cannot block for good.
  // A write to an nft that ended early fails with EPIPE (SIGPIPE is blocked for it here).
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  std::size_t done = 0;
  while (done < script.size()) {
    const ssize_t n = ::write(in[1], script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  // Take back a SIGPIPE raised by our write before the mask is restored.
  const timespec zero{};
  (void)sigtimedwait(&pipeSet, nullptr, &zero);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::string output;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < kMaxNftOutputBytes) output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  return Fail("nft: " + (output.empty() ? std::string("failed") : output));
}

}  // namespace

Result<> CheckInterfaceName(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ)
    return Fail("interface name " + Quote(name) + ": 1 to " + std::to_string(IFNAMSIZ - 1) +
                " characters");
  if (name == "." || name == "..") return Fail("interface name " + Quote(name) + " is not allowed");
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok)
      return Fail("interface name " + Quote(name) +
                  ": only letters, digits, \"_\", \".\" and \"-\" are allowed");
  }
  return {};
}

Result<std::unique_ptr<client::UdpSocket>> Listen(client::IPv4 addr, std::uint16_t port) {
  const std::string where = client::Endpoint{addr, port}.String();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errnoText("socket", errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr.Uint());
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(errnoText("bind " + where, err));
  }
  // Port 0 asks the system for one: LocalAddr gives the port it chose.
  auto s = client::linux_io::NewUdpSocket(fd, client::Endpoint{addr, ntohs(sa.sin_port)});
  // A smaller buffer still works.
  (void)s->SetReadBuffer(client::platform_limits::kSocketBufferBytes);
  (void)s->SetWriteBuffer(client::platform_limits::kSocketBufferBytes);
  return s;
}

Result<std::unique_ptr<client::TunDevice>> CreateTun(std::string_view name, const TunnelNet& net,
                                                     int mtu) {
  if (auto r = CheckInterfaceName(name); !r) return std::unexpected(r.error());
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(errnoText("open /dev/net/tun", errno));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int err = errno;
    ::close(fd);
    return Fail(errnoText("TUNSETIFF " + std::string(name), err));
  }
  const int index = static_cast<int>(::if_nametoindex(std::string(name).c_str()));
  if (index == 0) {
    const int err = errno;
    ::close(fd);
    return Fail(errnoText("TUN " + std::string(name), err));
  }
  auto dev = client::linux_io::NewTunDevice(fd, std::string(name));
  if (!dev) return std::unexpected(dev.error());
  // The TUN carries IPv4 only; without IPv6 the kernel sends it no solicitations.
  (void)writeProc("/proc/sys/net/ipv6/conf/" + std::string(name) + "/disable_ipv6", "1");
  if (auto r = client::netlink::AddAddr4(index, client::Prefix4{net.Gateway(), net.bits}); !r)
    return Wrap("address of " + std::string(name), r.error());
  if (auto r = client::netlink::SetLink(index, mtu, true); !r)
    return Wrap("bringing up " + std::string(name), r.error());
  return dev;
}

std::string TableName(std::string_view tun) {
  std::string t(kTablePrefix);
  for (char c : tun) t += (c == '.' || c == '-') ? '_' : c;
  return t;
}

namespace {

// An interface name as an nftables string literal.
std::string quoted(std::string_view name) {
  std::string q(1, '"');
  q += name;
  q += '"';
  return q;
}

}  // namespace

std::string MasqueradeRuleset(std::string_view tun, std::string_view outside,
                              const TunnelNet& net) {
  const std::string table = "ip " + TableName(tun);
  const std::string in = quoted(tun);
  const std::string out = quoted(outside);
  // The table is made, emptied and filled in one transaction, so a restart
  // replaces a table an earlier run left behind.
  return "add table " + table + "\n" + "delete table " + table + "\n" + "table " + table +
         " {\n"
         "  chain forward {\n"
         "    type filter hook forward priority filter; policy accept;\n"
         "    iifname " +
         in + " oifname " + out +
         " accept\n"
         "    iifname " +
         out + " oifname " + in +
         " ct state established,related accept\n"
         "    iifname " +
         out + " oifname " + in +
         " drop\n"
         "  }\n"
         "  chain postrouting {\n"
         "    type nat hook postrouting priority srcnat; policy accept;\n"
         "    ip saddr " +
         net.String() + " oifname " + out +
         " masquerade\n"
         "  }\n"
         "}\n";
}

Result<> ApplyMasquerade(std::string_view tun, std::string_view outside, const TunnelNet& net) {
  if (auto r = CheckInterfaceName(tun); !r) return r;
  if (auto r = CheckInterfaceName(outside); !r) return r;
  return runNft(MasqueradeRuleset(tun, outside, net));
}

void RemoveMasquerade(std::string_view tun) {
  if (!CheckInterfaceName(tun)) return;
  (void)runNft("delete table ip " + TableName(tun) + "\n");
}

Result<bool> Forwarding() {
  const int fd = ::open(std::string(kForwardingPath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errnoText("open " + std::string(kForwardingPath), errno));
  char c = 0;
  const ssize_t n = ::read(fd, &c, 1);
  const int err = errno;
  ::close(fd);
  if (n != 1) return Fail(errnoText("read " + std::string(kForwardingPath), err));
  return c == '1';
}

Result<> SetForwarding(bool on) { return writeProc(std::string(kForwardingPath), on ? "1" : "0"); }

}  // namespace kestrune::server::host
