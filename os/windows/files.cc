// files.cc: files on Windows: the whole-file reader, and private files and
// folders that only SYSTEM and Administrators may open (the Windows form of
// 0600 and 0700 for a program that runs as a service or elevated), nothing
// inherited from the folder above: ProgramData itself is readable by every
// local user, and the device configuration holds the private key.
// clang-format off
#include <windows.h>
#include <aclapi.h>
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

namespace {

// Owned by SYSTEM or Administrators, nothing inherited, and exactly the
// private list: anything else could let a standard user in.
bool isTrusted(const wchar_t* path, bool dir) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  bool ok = owner != nullptr && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                                 IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ok = ok && GetSecurityDescriptorControl(sd, &control, &revision) != 0 &&
       (control & SE_DACL_PROTECTED) != 0;
  wchar_t* text = nullptr;
  if (ok && ConvertSecurityDescriptorToStringSecurityDescriptorW(
                sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr) != 0) {
    // The flags after "D:" vary (P, AI); the entries must be ours.
    std::wstring_view got(text);
    std::wstring_view want(dir ? kPrivateDirAcl : kPrivateFileAcl);
    got = got.substr(got.find(L'('));
    want = want.substr(want.find(L'('));
    ok = got == want;
    LocalFree(text);
  } else {
    ok = false;
  }
  LocalFree(sd);
  return ok;
}

// Administrators as owner, and the private list, protected.
Result<> reset(const std::wstring& path, bool dir) {
  SecurityAttributes sa(dir ? kPrivateDirAcl : kPrivateFileAcl);
  if (!sa.ok()) return Fail(systemError(GetLastError()));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sa.get()->lpSecurityDescriptor, &present, &dacl, &defaulted);
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) == 0)
    return Fail(systemError(GetLastError()));
  const DWORD rc = SetNamedSecurityInfoW(
      const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      admins, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(systemError(rc));
  return {};
}

Result<> secure(const std::wstring& path, bool dir, DWORD attributes) {
  const std::string name = narrow(path);
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return Fail(name +
                " is a link to another place (a reparse point), which Kestrune does not "
                "follow in its folder: delete it as an administrator and start again");
  if (isTrusted(path.c_str(), dir)) return {};
  if (auto r = reset(path, dir); !r)
    return Fail(name + " could not be made private (" + r.error().text +
                "): delete the folder as an administrator and start again");
  return {};
}

}  // namespace

Result<> SecurePrivateFolder(const std::string& dir) {
  const std::wstring folder = widen(dir);
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return {};  // made private when it is made
  if (auto r = secure(folder, true, attributes); !r) return r;
  WIN32_FIND_DATAW entry;
  const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return {};
  Result<> result;
  do {
    const std::wstring_view name(entry.cFileName);
    if (name == L"." || name == L"..") continue;
    const bool sub = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    result = secure(folder + L"\\" + std::wstring(name), sub, entry.dwFileAttributes);
  } while (result && FindNextFileW(find, &entry) != 0);
  FindClose(find);
  return result;
}

char PathSeparator() { return '\\'; }
std::string_view PathSeparators() { return "/\\"; }
std::string_view ProgramDataFallback() { return "C:\\ProgramData"; }

}  // namespace kestrune::os
