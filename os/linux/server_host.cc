// server_host.cc: the server's host on Linux: sockets, the TUN, forwarding,
// nft, and the state folder's facts and lock. The socket and TUN objects are
// the client platform's (linux_io), addresses and links go through its netlink
// helpers, and nft is started directly with the ruleset on its standard input.
#include "os/server_host.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "os/linux/io.h"
#include "os/linux/netlink.h"
#include "os/platform.h"

namespace kestrune::os {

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

}  // namespace

Result<> RunNft(std::string_view script) {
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

Result<std::unique_ptr<net::UdpSocket>> ListenUdp(net::IPv4 addr, std::uint16_t port) {
  const std::string where = net::Endpoint{addr, port}.String();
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
  auto s = linux_io::NewUdpSocket(fd, net::Endpoint{addr, ntohs(sa.sin_port)});
  // A smaller buffer still works.
  (void)s->SetReadBuffer(platform_limits::kSocketBufferBytes);
  (void)s->SetWriteBuffer(platform_limits::kSocketBufferBytes);
  return s;
}

Result<std::unique_ptr<net::TunDevice>> CreateServerTun(std::string_view name,
                                                        const net::Prefix4& address, int mtu) {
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
  auto dev = linux_io::NewTunDevice(fd, std::string(name));
  if (!dev) return std::unexpected(dev.error());
  // The TUN carries IPv4 only; without IPv6 the kernel sends it no solicitations.
  (void)writeProc("/proc/sys/net/ipv6/conf/" + std::string(name) + "/disable_ipv6", "1");
  if (auto r = netlink::AddAddr4(index, address); !r)
    return Wrap("address of " + std::string(name), r.error());
  if (auto r = netlink::SetLink(index, mtu, true); !r)
    return Wrap("bringing up " + std::string(name), r.error());
  return dev;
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

// ---- The state folder -----------------------------------------------------------

Result<FileInfo> Stat(const std::string& path, bool follow) {
  struct stat st {};
  const int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) {
    if (errno == ENOENT) return FileInfo{};
    return Fail(std::strerror(errno));
  }
  FileInfo f;
  f.exists = true;
  f.isDir = S_ISDIR(st.st_mode);
  f.isRegular = S_ISREG(st.st_mode);
  f.ownedByUs = st.st_uid == ::geteuid();
  f.mode = static_cast<unsigned>(st.st_mode & 07777);
  f.inode = static_cast<std::uint64_t>(st.st_ino);
  f.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  f.size = static_cast<std::int64_t>(st.st_size);
  return f;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the flock
}

Result<> RenameDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(errnoText("rename " + from, errno));
  const std::size_t cut = to.find_last_of('/');
  const std::string dir = cut == std::string::npos ? "." : cut == 0 ? "/" : to.substr(0, cut);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errnoText("open " + dir, errno));
  const int r = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (r != 0) return Fail(errnoText("sync " + dir, err));
  return {};
}

Result<> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Fail(errnoText("remove " + path, errno));
  return {};
}

Result<FileLock> LockFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(errnoText("open " + path, errno));
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(errnoText("lock " + path, errno));
  }
  return lock;
}

namespace {
constexpr int kLowThreadNice = 10;
}  // namespace

void LowerThreadPriority() {
  // On Linux the nice value belongs to the thread whose id is given.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kLowThreadNice);
}

namespace {
using sdNotifyFn = int (*)(int unsetEnvironment, const char* state);

sdNotifyFn loadSdNotify() {
  void* lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);  // kept for the process's life
  return lib == nullptr ? nullptr : reinterpret_cast<sdNotifyFn>(dlsym(lib, "sd_notify"));
}
}  // namespace

bool NotifyService(const std::string& state) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return true;  // not under a notify unit
  static const sdNotifyFn notify = loadSdNotify();
  return notify != nullptr && notify(0, state.c_str()) > 0;
}

}  // namespace kestrune::os
