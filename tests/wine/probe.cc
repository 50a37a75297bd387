// probe.cc: looks at Wine from inside, for tray_check.sh and
// windows_check.sh. Prints, one per line in UTF-8, what the notification
// area's tooltips hold, how many top-level windows of a class exist, or a
// file's owner and access list. A console program; the scripts build it with
// the mingw-w64 compiler of the Windows build.
//
//   probe.exe tips           the text of every visible tooltip window
//   probe.exe count CLASS    the number of top-level windows of CLASS
//   probe.exe security PATH  "owner=SID dacl=SDDL" of a file or folder
//   probe.exe open PATH      makes PATH a folder with the access list it inherits
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr UINT kReplyLimitMs = 2000;  // per message to another process
constexpr wchar_t kTooltipClass[] = L"tooltips_class32";

std::string utf8(const std::wstring& w) {
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// argv is in the ANSI code page.
std::wstring wide(const char* s) {
  const int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
  std::wstring out(n > 0 ? n : 1, L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, s, -1, out.data(), n);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

void printLine(const std::string& text) {
  const std::string line = text + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), DWORD(line.size()), &written, nullptr);
}

std::wstring classOf(HWND w) {
  wchar_t name[256];
  const int n = GetClassNameW(w, name, 256);
  return std::wstring(name, n > 0 ? n : 0);
}

// A tooltip control answers WM_GETTEXT with the text it shows (or last
// showed); user32 carries the message and its answer across processes.
std::wstring tooltipText(HWND w) {
  wchar_t text[1024];
  DWORD_PTR n = 0;
  if (!SendMessageTimeoutW(w, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                           kReplyLimitMs, &n))
    return {};
  return std::wstring(text, n < 1024 ? n : 1023);
}

std::vector<HWND> topWindows() {
  std::vector<HWND> out;
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(lp)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "tips") == 0) {
    for (HWND w : topWindows()) {
      if (classOf(w) == kTooltipClass && IsWindowVisible(w)) printLine(utf8(tooltipText(w)));
    }
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "count") == 0) {
    const std::wstring cls = wide(argv[2]);
    int n = 0;
    for (HWND w : topWindows()) n += classOf(w) == cls ? 1 : 0;
    printLine(std::to_string(n));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "security") == 0) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetNamedSecurityInfoW(wide(argv[2]).c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &owner, nullptr, nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) {
      printLine("error " + std::to_string(rc));
      return 1;
    }
    wchar_t* sid = nullptr;
    wchar_t* dacl = nullptr;
    ConvertSidToStringSidW(owner, &sid);
    ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                         DACL_SECURITY_INFORMATION, &dacl, nullptr);
    printLine("owner=" + utf8(sid ? sid : L"") + " dacl=" + utf8(dacl ? dacl : L""));
    LocalFree(sid);
    LocalFree(dacl);
    LocalFree(sd);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "open") == 0)
    return CreateDirectoryW(wide(argv[2]).c_str(), nullptr) != 0 ? 0 : 1;
  printLine("usage: probe.exe tips | count CLASS | security PATH | open PATH");
  return 2;
}
