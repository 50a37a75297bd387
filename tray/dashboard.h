// dashboard.h: opening the dashboard in a window of its own. The steps (an
// open dashboard window to the front, else the browser in app mode from one
// of its three install folders, else the default browser) run against a
// DashboardShell, so they are the same on Windows (win32_shell.cc) and in
// the native tests. Paths are UTF-8 text with Windows separators.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::tray {

namespace dashboard_window {
inline constexpr std::string_view kUrl = "http://127.0.0.1:7777/";
inline constexpr std::string_view kTitle = "Kestrune";  // the dashboard page's title
inline constexpr std::string_view kWindowSize = "1120,860";
// Environment variables naming the folders searched for the browser, in order.
inline constexpr std::string_view kBrowserRoots[] = {"ProgramFiles(x86)", "ProgramFiles",
                                                     "LOCALAPPDATA"};
inline constexpr std::string_view kBrowserBelowRoot[] = {"Microsoft", "Edge", "Application",
                                                         "msedge.exe"};
// The browser's top-level window class, and the file its process keeps in a
// profile folder while it runs: with the title, they tell the dashboard
// window from any other window of that name (an Explorer window on a folder
// named Kestrune, say).
inline constexpr std::string_view kBrowserWindowClass = "Chrome_WidgetWin_1";
inline constexpr std::string_view kProfileLock = "lockfile";
}  // namespace dashboard_window

// The system operations that opening the dashboard needs. Window is an opaque
// handle; 0 means none.
class DashboardShell {
 public:
  using Window = std::uintptr_t;
  enum class Show { Restore, Show };

  virtual ~DashboardShell() = default;
  // A top-level window: its class, and the full path of its process's program
  // (empty when it cannot be read).
  struct TopWindow {
    Window handle = 0;
    std::string className;
    std::string program;
  };

  virtual std::string Getenv(std::string_view name) = 0;  // empty when unset
  // Every top-level window whose title is exactly title.
  virtual std::vector<TopWindow> TopWindows(std::string_view title) = 0;
  virtual bool IsMinimised(Window w) = 0;
  virtual void ShowWindow(Window w, Show how) = 0;
  virtual void SetForeground(Window w) = 0;
  virtual bool Exists(const std::string& path) = 0;
  // Starts exe with the given command line, not waited for; the process id,
  // or nothing when it did not start.
  virtual std::optional<std::uint32_t> Start(const std::string& exe,
                                             const std::string& commandLine) = 0;
  virtual void AllowForeground(std::uint32_t pid) = 0;
  virtual void OpenInDefaultBrowser(std::string_view url) = 0;
};

// Joins Windows path parts with a backslash; an empty base gives a relative path.
std::string JoinPath(std::string_view base, std::initializer_list<std::string_view> parts);

// %LOCALAPPDATA%\Kestrune\icons and %LOCALAPPDATA%\Kestrune\window (the
// dashboard window's browser profile), given the variable's value.
std::string IconFolder(std::string_view localAppData);
std::string ProfileFolder(std::string_view localAppData);

// The places the browser may be installed, in the order they are tried.
std::vector<std::string> BrowserCandidates(DashboardShell& shell);

// The six arguments of the app-mode window on the dashboard.
std::vector<std::string> BrowserArguments(std::string_view profileFolder);

// A Windows command line: each argument quoted when it must be, with the
// backslashes before a quote doubled, as the C runtime splits it again.
std::string CommandLine(std::string_view exe, const std::vector<std::string>& args);

// Whether w is the dashboard's app window: the browser's window class, a
// process of the browser's program, and the dashboard's own profile in use.
bool IsDashboardWindow(const DashboardShell::TopWindow& w, bool profileInUse);

// Brings the dashboard window to the front, or starts one; never fails (the
// last way's result is not checked).
void OpenDashboard(DashboardShell& shell);

}  // namespace kestrune::tray
