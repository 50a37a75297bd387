// win32_shell.cc: the Win32 calls behind the dashboard opening and the icon
// files: windows, processes, the default browser and LoadImageW.

// windows.h first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include <filesystem>

#include "tray/dashboard.h"
#include "tray/icons.h"
#include "tray/model.h"
#include "tray/win32.h"

namespace kestrune::tray {

namespace {

HWND windowOf(DashboardShell::Window w) { return reinterpret_cast<HWND>(w); }

class WinShell final : public DashboardShell {
 public:
  std::string Getenv(std::string_view name) override { return GetenvUTF8(name); }

  std::vector<TopWindow> TopWindows(std::string_view title) override {
    struct Search {
      std::wstring title;
      std::vector<TopWindow> found;
    } search{Wide(title), {}};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          auto& s = *reinterpret_cast<Search*>(p);
          wchar_t text[256];
          const int n = GetWindowTextW(w, text, 256);
          if (n < 0 || std::wstring_view(text, static_cast<std::size_t>(n)) != s.title) return TRUE;
          TopWindow tw;
          tw.handle = reinterpret_cast<Window>(w);
          wchar_t cls[256];
          const int c = GetClassNameW(w, cls, 256);
          if (c > 0) tw.className = Narrow(std::wstring_view(cls, static_cast<std::size_t>(c)));
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          if (const HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
            wchar_t path[MAX_PATH * 2];
            DWORD size = MAX_PATH * 2;
            if (QueryFullProcessImageNameW(h, 0, path, &size) != 0)
              tw.program = Narrow(std::wstring_view(path, size));
            CloseHandle(h);
          }
          s.found.push_back(std::move(tw));
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }

  bool IsMinimised(Window w) override { return IsIconic(windowOf(w)) != 0; }

  void ShowWindow(Window w, Show how) override {
    ::ShowWindow(windowOf(w), how == Show::Restore ? SW_RESTORE : SW_SHOW);
  }

  void SetForeground(Window w) override { SetForegroundWindow(windowOf(w)); }

  bool Exists(const std::string& path) override {
    return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  std::optional<std::uint32_t> Start(const std::string& exe,
                                     const std::string& commandLine) override {
    const std::wstring app = Wide(exe);
    std::wstring line = Wide(commandLine);  // CreateProcessW may write into it
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
      return std::nullopt;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);  // not waited for
    return pi.dwProcessId;
  }

  void AllowForeground(std::uint32_t pid) override { AllowSetForegroundWindow(pid); }

  void OpenInDefaultBrowser(std::string_view url) override {
    // The shell may hand the address to a COM handler; this thread needs COM.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ShellExecuteW(nullptr, L"open", Wide(url).c_str(), nullptr, nullptr, SW_SHOW);
    if (SUCCEEDED(com)) CoUninitialize();
  }
};

}  // namespace

std::wstring Wide(std::string_view utf8) {
  const std::u16string units = ToUTF16(utf8);
  return std::wstring(units.begin(), units.end());
}

std::string Narrow(std::wstring_view wide) {
  return FromUTF16(std::u16string(wide.begin(), wide.end()));
}

std::string GetenvUTF8(std::string_view name) {
  const std::wstring key = Wide(name);
  std::wstring value(GetEnvironmentVariableW(key.c_str(), nullptr, 0), L'\0');
  if (value.empty()) return {};
  const DWORD n = GetEnvironmentVariableW(key.c_str(), value.data(), DWORD(value.size()));
  value.resize(n < value.size() ? n : 0);  // changed in between: treat as unset
  return Narrow(value);
}

std::map<std::string, HICON, std::less<>> LoadIcons() {
  const std::filesystem::path folder(Wide(IconFolder(GetenvUTF8("LOCALAPPDATA"))));
  std::map<std::string, HICON, std::less<>> icons;
  // The notification area shows small icons: their size at this screen's DPI
  // (the manifest makes the program DPI aware, so this is not always 16).
  const int cx = GetSystemMetrics(SM_CXSMICON);
  const int cy = GetSystemMetrics(SM_CYSMICON);
  for (const IconFile& file : WriteStateIcons(folder)) {
    icons[file.name] = static_cast<HICON>(
        LoadImageW(nullptr, file.path.c_str(), IMAGE_ICON, cx, cy, LR_LOADFROMFILE));
  }
  return icons;
}

void OpenDashboardWindow() {
  WinShell shell;
  OpenDashboard(shell);
}

}  // namespace kestrune::tray
