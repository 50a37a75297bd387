// files.cc: files on Linux: the whole-file reader, the private writer's steps
// (0600 files made with O_EXCL, synced, renamed, the folder synced) and 0700
// folders. Paths are used as they are: Linux paths are bytes.
#include "os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/file_system.h"

namespace kestrune::os {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadChunkBytes = 16384;

std::string systemError(int code) { return std::strerror(code); }

}  // namespace

namespace file_system {

fs::path toPath(std::string_view s) { return fs::path(std::string(s)); }
std::string fromPath(const fs::path& p) { return p.native(); }

bool isDir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool pathExists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Result<> mkdirOne(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) == 0) return {};
  return Fail("mkdir " + fromPath(p) + ": " + systemError(errno));
}

Result<> writeNewFile(const fs::path& tmp, const fs::path& target, std::string_view data,
                      bool& nameTaken) {
  nameTaken = false;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    nameTaken = e == EEXIST;
    return Fail("open " + fromPath(target) + ": " + systemError(e));
  }
  auto failWith = [&](std::string_view what, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::string(what) + " " + fromPath(target) + ": " + systemError(e));
  };
  // The mode asked of open passes through the umask; the key file is 0600 either way.
  if (::fchmod(fd, 0600) != 0) return failWith("chmod", errno);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWith("write", errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return failWith("write", errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail("write " + fromPath(target) + ": " + systemError(e));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail("rename " + fromPath(target) + ": " + systemError(e));
  }
  // Make the rename itself durable; a folder that cannot be synced changes nothing.
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace file_system

std::expected<std::string, ReadFailure> ReadFile(const std::string& path, ReadOptions options) {
  using Step = ReadFailure::Step;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (options.noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) {
    const int e = errno;
    return std::unexpected(ReadFailure{Step::Open, e == ENOENT, systemError(e)});
  }
  std::string data;
  char buf[kReadChunkBytes];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(ReadFailure{Step::Read, false, systemError(e)});
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (options.maxBytes != 0 && data.size() > options.maxBytes) {
      ::close(fd);
      return std::unexpected(ReadFailure{Step::TooLarge});
    }
  }
  ::close(fd);
  return data;
}

// The Linux programs keep their folders 0700 as they make them; no service
// of another account reads them.
Result<> SecurePrivateFolder(const std::string&) { return {}; }

char PathSeparator() { return '/'; }
std::string_view PathSeparators() { return "/"; }
std::string_view ProgramDataFallback() { return "/var/lib"; }

}  // namespace kestrune::os
