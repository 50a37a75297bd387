// dashboard.cc: the dashboard window's folders, the browser's command line and
// the order in which the ways of opening the dashboard are tried.
#include "tray/dashboard.h"

#include <cctype>

namespace kestrune::tray {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Appends arg to out the way the C runtime's argument splitting reads it back.
void appendArgument(std::string& out, std::string_view arg) {
  const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  if (quote) out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows: then each is doubled
    // and the quote escaped.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Before the closing quote they would escape it: double them.
  out.append(quote ? 2 * backslashes : backslashes, '\\');
  if (quote) out += '"';
}

}  // namespace

std::string JoinPath(std::string_view base, std::initializer_list<std::string_view> parts) {
  while (!base.empty() && isSeparator(base.back())) base.remove_suffix(1);
  std::string path(base);
  for (std::string_view part : parts) {
    if (!path.empty()) path += '\\';
    path += part;
  }
  return path;
}

std::string IconFolder(std::string_view localAppData) {
  return JoinPath(localAppData, {"Kestrune", "icons"});
}

std::string ProfileFolder(std::string_view localAppData) {
  return JoinPath(localAppData, {"Kestrune", "window"});
}

std::vector<std::string> BrowserCandidates(DashboardShell& shell) {
  namespace dw = dashboard_window;
  std::vector<std::string> out;
  for (std::string_view root : dw::kBrowserRoots) {
    const std::string folder = shell.Getenv(root);
    if (folder.empty()) continue;
    const auto& below = dw::kBrowserBelowRoot;
    out.push_back(JoinPath(folder, {below[0], below[1], below[2], below[3]}));
  }
  return out;
}

std::vector<std::string> BrowserArguments(std::string_view profileFolder) {
  namespace dw = dashboard_window;
  return {
      "--app=" + std::string(dw::kUrl),
      "--user-data-dir=" + std::string(profileFolder),
      "--window-size=" + std::string(dw::kWindowSize),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-features=Translate",
  };
}

std::string CommandLine(std::string_view exe, const std::vector<std::string>& args) {
  std::string line;
  appendArgument(line, exe);
  for (const std::string& arg : args) {
    line += ' ';
    appendArgument(line, arg);
  }
  return line;
}

bool IsDashboardWindow(const DashboardShell::TopWindow& w, bool profileInUse) {
  namespace dw = dashboard_window;
  if (!profileInUse || w.className != dw::kBrowserWindowClass) return false;
  const std::size_t slash = w.program.find_last_of("\\/");
  const std::string_view file =
      std::string_view(w.program).substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string_view exe = dw::kBrowserBelowRoot[3];
  if (file.size() != exe.size()) return false;
  for (std::size_t i = 0; i < exe.size(); ++i) {  // Windows file names ignore case
    if (std::tolower(static_cast<unsigned char>(file[i])) != exe[i]) return false;
  }
  return true;
}

void OpenDashboard(DashboardShell& shell) {
  namespace dw = dashboard_window;
  const std::string profile = ProfileFolder(shell.Getenv("LOCALAPPDATA"));
  const bool profileInUse = shell.Exists(JoinPath(profile, {dw::kProfileLock}));
  for (const DashboardShell::TopWindow& tw : shell.TopWindows(dw::kTitle)) {
    if (!IsDashboardWindow(tw, profileInUse)) continue;
    const DashboardShell::Window w = tw.handle;
    shell.ShowWindow(
        w, shell.IsMinimised(w) ? DashboardShell::Show::Restore : DashboardShell::Show::Show);
    shell.SetForeground(w);
    return;
  }
  // The browser creates its profile folder itself.
  const std::vector<std::string> args = BrowserArguments(profile);
  for (const std::string& exe : BrowserCandidates(shell)) {
    if (!shell.Exists(exe)) continue;
    if (const auto pid = shell.Start(exe, CommandLine(exe, args))) {
      shell.AllowForeground(*pid);  // so that its window may come to the front
      return;
    }
  }
  shell.OpenInDefaultBrowser(dw::kUrl);
}

}  // namespace kestrune::tray
