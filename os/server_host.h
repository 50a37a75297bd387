// server_host.h: what kestrune-server needs of its Linux host: UDP sockets
// on its ports, its TUN with the gateway address, IPv4 forwarding, nft for the
// masquerade, and the facts and lock of its state folder. Portable
// declarations; os/linux/server_host.cc implements them (the server builds
// only there).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/addr.h"
#include "net/io.h"

namespace kestrune::os {

// Where nft is looked for; it is started directly, never through a shell.
inline constexpr std::string_view kNftPaths[] = {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"};

// An interface name as the command line may give it: 1 to 15 characters of
// A-Z, a-z, 0-9, "_", "." and "-", not "." or "..", so that it can stand in
// an nftables rule and a /proc path as it is.
[[nodiscard]] Result<> CheckInterfaceName(std::string_view name);

// A UDP socket bound to addr:port (port 0: one the system picks) with 4 MiB buffers.
[[nodiscard]] Result<std::unique_ptr<net::UdpSocket>> ListenUdp(net::IPv4 addr, std::uint16_t port);

// Creates the TUN (IPv4 only), gives it address (the gateway, with the
// tunnel network's prefix length) and the MTU, and brings it up. Closing the
// device removes the interface.
[[nodiscard]] Result<std::unique_ptr<net::TunDevice>> CreateServerTun(std::string_view name,
                                                                      const net::Prefix4& address,
                                                                      int mtu);

// Lowers the calling thread's CPU priority (nice 10), so that on a busy host
// it yields to the threads that move data. Best effort: a failure changes
// nothing else.
void LowerThreadPriority();

// Tells the service manager about the service's state ("READY=1",
// "WATCHDOG=1", "STOPPING=1", "STATUS=..."), through sd_notify from
// libsystemd.so.0, opened at run time. Does nothing outside a Type=notify
// unit; false when a notification could not be sent.
bool NotifyService(const std::string& state);

// net.ipv4.ip_forward.
[[nodiscard]] Result<bool> Forwarding();
[[nodiscard]] Result<> SetForwarding(bool on);

// Runs nft -f - with script on its standard input; nft's output is the error text.
[[nodiscard]] Result<> RunNft(std::string_view script);

// What the system knows of a path.
struct FileInfo {
  bool exists = false;
  bool isDir = false;
  bool isRegular = false;
  bool ownedByUs = false;  // belongs to this process's effective user
  unsigned mode = 0;       // the permission bits (07777)
  std::uint64_t inode = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t size = -1;
};

// follow: through a symbolic link in the last place. A path that does not
// exist gives exists = false; any other failure gives the system's text alone.
[[nodiscard]] Result<FileInfo> Stat(const std::string& path, bool follow);

// An exclusive lock on a file, held while the object lives.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  int fd_;
};

// Opens path (made with mode 0600 when missing; a symbolic link fails) and
// waits for its lock: "open PATH: ..." or "lock PATH: ..." on failure.
[[nodiscard]] Result<FileLock> LockFile(const std::string& path);

// Renames from over to (in the same folder), then syncs the folder, so that
// the rename has reached the disk when this returns: "rename FROM: ...".
[[nodiscard]] Result<> RenameDurably(const std::string& from, const std::string& to);
// Removes path; one that does not exist is no error: "remove PATH: ...".
[[nodiscard]] Result<> RemoveFile(const std::string& path);

}  // namespace kestrune::os
