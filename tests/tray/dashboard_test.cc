// dashboard_test.cc: opening the dashboard against a scripted shell: an open
// window is brought back, the browser is looked for in its three folders and
// started with its six arguments, and the default browser is the last resort.
#include "tray/dashboard.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kestrune::tray {
namespace {

const std::string kX86 = R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)";
const std::string kProgramFiles = R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)";
const std::string kPerUser =
    R"(C:\Users\Ann Lee\AppData\Local\Microsoft\Edge\Application\msedge.exe)";
// Kept by the browser in the dashboard's profile folder while it runs.
const std::string kLock = R"(C:\Users\Ann Lee\AppData\Local\Kestrune\window\lockfile)";

// A shell with scripted environment, windows and files that records what
// the opening did, one line per call that acts.
class ScriptedShell final : public DashboardShell {
 public:
  std::map<std::string, std::string, std::less<>> env = {
      {"ProgramFiles(x86)", R"(C:\Program Files (x86))"},
      {"ProgramFiles", R"(C:\Program Files)"},
      {"LOCALAPPDATA", R"(C:\Users\Ann Lee\AppData\Local)"},
  };
  Window dashboard = 0;           // the open dashboard window, 0 for none
  std::vector<TopWindow> others;  // more windows titled "Kestrune"
  bool minimised = false;
  std::set<std::string> files;
  std::set<std::string> failsToStart;
  std::vector<std::string> calls;

  std::string Getenv(std::string_view name) override {
    const auto it = env.find(name);
    return it == env.end() ? "" : it->second;
  }
  std::vector<TopWindow> TopWindows(std::string_view title) override {
    if (title != "Kestrune") return {};
    std::vector<TopWindow> out = others;
    if (dashboard != 0) out.push_back({dashboard, "Chrome_WidgetWin_1", kX86});
    return out;
  }
  bool IsMinimised(Window) override { return minimised; }
  void ShowWindow(Window w, Show how) override {
    calls.push_back((how == Show::Restore ? "restore " : "show ") + std::to_string(w));
  }
  void SetForeground(Window w) override { calls.push_back("foreground " + std::to_string(w)); }
  bool Exists(const std::string& path) override { return files.contains(path); }
  std::optional<std::uint32_t> Start(const std::string& exe, const std::string& line) override {
    calls.push_back("start " + exe);
    if (failsToStart.contains(exe)) return std::nullopt;
    startedLine = line;
    return 4242;
  }
  void AllowForeground(std::uint32_t pid) override {
    calls.push_back("allow " + std::to_string(pid));
  }
  void OpenInDefaultBrowser(std::string_view url) override {
    calls.push_back("default " + std::string(url));
  }

  std::string startedLine;
};

using Calls = std::vector<std::string>;

TEST(OpenDashboard, BringsAnOpenWindowBackInsteadOfStartingTheBrowser) {
  struct Case {
    bool minimised;
    Calls calls;
  } cases[] = {
      {true, {"restore 77", "foreground 77"}},
      {false, {"show 77", "foreground 77"}},
  };
  for (const Case& c : cases) {
    ScriptedShell shell;
    shell.dashboard = 77;
    shell.minimised = c.minimised;
    shell.files = {kX86, kLock};
    OpenDashboard(shell);
    EXPECT_EQ(shell.calls, c.calls) << "minimised " << c.minimised;
  }
}

TEST(OpenDashboard, OnlyTheBrowsersWindowOnTheDashboardsProfileIsBroughtBack) {
  using TopWindow = DashboardShell::TopWindow;
  const std::string explorer = R"(C:\Windows\explorer.exe)";
  struct Case {
    const char* name;
    std::vector<TopWindow> windows;
    bool profileInUse;
    Calls calls;
  } cases[] = {
      {"an Explorer window on a folder named Kestrune",
       {{5, "CabinetWClass", explorer}},
       true,
       {"start " + kX86, "allow 4242"}},
      {"the dashboard behind it",
       {{5, "CabinetWClass", explorer}, {9, "Chrome_WidgetWin_1", kX86}},
       true,
       {"show 9", "foreground 9"}},
      {"the program's name in other letters",
       {{9, "Chrome_WidgetWin_1", R"(C:\E\MSEDGE.EXE)"}},
       true,
       {"show 9", "foreground 9"}},
      {"another browser of the same kind",
       {{9, "Chrome_WidgetWin_1", R"(C:\C\chrome.exe)"}},
       true,
       {"start " + kX86, "allow 4242"}},
      {"the browser, but the dashboard's profile is not running",
       {{9, "Chrome_WidgetWin_1", kX86}},
       false,
       {"start " + kX86, "allow 4242"}},
      {"its program cannot be read",
       {{9, "Chrome_WidgetWin_1", ""}},
       true,
       {"start " + kX86, "allow 4242"}},
  };
  for (const Case& c : cases) {
    ScriptedShell shell;
    shell.others = c.windows;
    shell.files = {kX86};
    if (c.profileInUse) shell.files.insert(kLock);
    OpenDashboard(shell);
    EXPECT_EQ(shell.calls, c.calls) << c.name;
  }
}

TEST(OpenDashboard, TriesTheThreeBrowserFoldersInOrderThenTheDefaultBrowser) {
  struct Case {
    const char* name;
    std::set<std::string> files;
    std::set<std::string> failsToStart;
    Calls calls;
  } cases[] = {
      {"both program folders", {kX86, kProgramFiles}, {}, {"start " + kX86, "allow 4242"}},
      {"64-bit folder only",
       {kProgramFiles, kPerUser},
       {},
       {"start " + kProgramFiles, "allow 4242"}},
      {"installed per user only", {kPerUser}, {}, {"start " + kPerUser, "allow 4242"}},
      {"one that does not start",
       {kX86, kPerUser},
       {kX86},
       {"start " + kX86, "start " + kPerUser, "allow 4242"}},
      {"none starts", {kX86}, {kX86}, {"start " + kX86, "default http://127.0.0.1:7777/"}},
      {"not installed", {}, {}, {"default http://127.0.0.1:7777/"}},
  };
  for (const Case& c : cases) {
    ScriptedShell shell;
    shell.files = c.files;
    shell.failsToStart = c.failsToStart;
    OpenDashboard(shell);
    EXPECT_EQ(shell.calls, c.calls) << c.name;
  }
}

TEST(OpenDashboard, StartsTheAppWindowWithItsOwnProfile) {
  ScriptedShell shell;
  shell.files = {kPerUser};
  OpenDashboard(shell);
  EXPECT_EQ(shell.startedLine,
            "\"" + kPerUser +
                "\" --app=http://127.0.0.1:7777/"
                R"( "--user-data-dir=C:\Users\Ann Lee\AppData\Local\Kestrune\window")"
                " --window-size=1120,860 --no-first-run --no-default-browser-check"
                " --disable-features=Translate");
}

TEST(OpenDashboard, SkipsUnsetFolders) {
  ScriptedShell shell;
  shell.env.erase("ProgramFiles(x86)");
  shell.env["ProgramFiles"] = "";
  shell.env["LOCALAPPDATA"] = R"(D:\Local\)";  // a trailing separator is not doubled
  EXPECT_EQ(BrowserCandidates(shell),
            std::vector<std::string>{R"(D:\Local\Microsoft\Edge\Application\msedge.exe)"});
  shell.env.clear();
  EXPECT_TRUE(BrowserCandidates(shell).empty());
  OpenDashboard(shell);
  EXPECT_EQ(shell.calls, Calls{"default http://127.0.0.1:7777/"});
}

TEST(Folders, UnderLocalAppDataOrRelativeWithoutIt) {
  EXPECT_EQ(IconFolder(R"(C:\Users\a\AppData\Local)"),
            R"(C:\Users\a\AppData\Local\Kestrune\icons)");
  EXPECT_EQ(ProfileFolder(R"(C:\Users\a\AppData\Local)"),
            R"(C:\Users\a\AppData\Local\Kestrune\window)");
  EXPECT_EQ(IconFolder(""), R"(Kestrune\icons)");
  EXPECT_EQ(ProfileFolder(""), R"(Kestrune\window)");
}

TEST(CommandLine, QuotesAsTheRuntimeSplitsArguments) {
  struct Case {
    std::string arg;
    std::string quoted;
  } cases[] = {
      {"plain", "plain"},
      {R"(C:\no\spaces\)", R"(C:\no\spaces\)"},  // backslashes alone stay as they are
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(C:\with space\)", R"("C:\with space\\")"},  // would escape the closing quote
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"(a\\\"b)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandLine("x.exe", {c.arg}), "x.exe " + c.quoted) << c.arg;
  }
  EXPECT_EQ(CommandLine(R"(C:\Program Files\x.exe)", {}), R"("C:\Program Files\x.exe")");
}

}  // namespace
}  // namespace kestrune::tray
