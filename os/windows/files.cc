// files.cc: files on Windows: the whole-file reader, and private files and
// folders that only SYSTEM and Administrators may open (the Windows form of
// 0600 and 0700 for a program that runs as a service or elevated), nothing
// inherited from the folder above: ProgramData itself is readable by every
// local user, and the device configuration holds the private key.
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include "os/files.h"

#include <algorithm>

#include "os/file_system.h"
#include "os/windows/text.h"

namespace kestrune::os {

namespace fs = std::filesystem;
using namespace windows_text;

namespace {

constexpr std::size_t kReadChunkBytes = 16384;
constexpr DWORD kWriteChunkBytes = 1u << 20;

// Protected (P: nothing inherited), full access (FA) for SYSTEM (SY) and the
// Administrators group (BA) and no one else, not even the creating user when
// not elevated; a folder passes the same to what is made inside it (OICI).
constexpr wchar_t kPrivateFileAcl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr wchar_t kPrivateDirAcl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// A security descriptor built from its text form; freed with the object.
class SecurityAttributes {
 public:
  explicit SecurityAttributes(const wchar_t* sddl) {
    ok_ = ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd_,
                                                               nullptr) != 0;
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
  }
  ~SecurityAttributes() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  SecurityAttributes(const SecurityAttributes&) = delete;
  SecurityAttributes& operator=(const SecurityAttributes&) = delete;

  bool ok() const { return ok_; }
  SECURITY_ATTRIBUTES* get() { return &sa_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
  bool ok_ = false;
};

}  // namespace

namespace file_system {

fs::path toPath(std::string_view utf8) { return fs::path(widen(utf8)); }
std::string fromPath(const fs::path& p) { return narrow(p.native()); }

bool isDir(const fs::path& p) {
  const DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool pathExists(const fs::path& p) {
  return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<> mkdirOne(const fs::path& p) {
  SecurityAttributes sa(kPrivateDirAcl);
  if (!sa.ok()) return Fail("mkdir " + fromPath(p) + ": " + systemError(GetLastError()));
  if (CreateDirectoryW(p.c_str(), sa.get()) != 0) return {};
  return Fail("mkdir " + fromPath(p) + ": " + systemError(GetLastError()));
}

Result<> writeNewFile(const fs::path& tmp, const fs::path& target, std::string_view data,
                      bool& nameTaken) {
  nameTaken = false;
  SecurityAttributes sa(kPrivateFileAcl);
  if (!sa.ok()) return Fail("open " + fromPath(target) + ": " + systemError(GetLastError()));
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, sa.get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    nameTaken = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
    return Fail("open " + fromPath(target) + ": " + systemError(e));
  }
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    const auto chunk =
        static_cast<DWORD>(std::min<std::size_t>(data.size() - done, kWriteChunkBytes));
    if (WriteFile(h, data.data() + done, chunk, &n, nullptr) == 0) {
      const DWORD e = GetLastError();
      CloseHandle(h);
      DeleteFileW(tmp.c_str());
      return Fail("write " + fromPath(target) + ": " + systemError(e));
    }
    done += n;
  }
  const bool flushed = FlushFileBuffers(h) != 0;
  const DWORD flushError = GetLastError();
  CloseHandle(h);
  if (!flushed) {
    DeleteFileW(tmp.c_str());
    return Fail("write " + fromPath(target) + ": " + systemError(flushError));
  }
  if (MoveFileExW(tmp.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    const DWORD e = GetLastError();
    DeleteFileW(tmp.c_str());
    return Fail("rename " + fromPath(target) + ": " + systemError(e));
  }
  return {};
}

}  // namespace file_system

std::expected<std::string, ReadFailure> ReadFile(const std::string& path, ReadOptions options) {
  using Step = ReadFailure::Step;
  HANDLE h = CreateFileW(file_system::toPath(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    const bool notFound = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
    return std::unexpected(ReadFailure{Step::Open, notFound, systemError(e)});
  }
  std::string data;
  char buf[kReadChunkBytes];
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(h, buf, sizeof buf, &n, nullptr) == 0) {
      const DWORD e = GetLastError();
      CloseHandle(h);
      return std::unexpected(ReadFailure{Step::Read, false, systemError(e)});
    }
    if (n == 0) break;
    data.append(buf, n);
    if (options.maxBytes != 0 && data.size() > options.maxBytes) {
      CloseHandle(h);
      return std::unexpected(ReadFailure{Step::TooLarge});
    }
  }
  CloseHandle(h);
  return data;
}

char PathSeparator() { return '\\'; }
std::string_view PathSeparators() { return "/\\"; }
std::string_view ProgramDataFallback() { return "C:\\ProgramData"; }

}  // namespace kestrune::os
