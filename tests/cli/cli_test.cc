// cli_test.cc: the shared flags, the command word and loading the device
// configuration in-process; the probe and nets commands as the command line
// runs them; then the built kestrune program end to end (exit status,
// standard output and error).
#include "cli/cli.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "cli/up.h"
#include "tests/support/support.h"

// Checks the command line from its parts to the whole program, often by comparing exact text. The
// in-process tests call the functions directly and share one environment, so ScopedEnv changes
// ProgramData and puts it back. The program tests go through runKestrune, which starts a child in
// a TempDir and hands back its status and both outputs; relative paths in their arguments
// therefore land in that folder. Where usage text is expected, usageOf builds it in this process
// from the same flags, so ProgramData has to be the same on both sides.
extern char** environ;

namespace kestrune::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::modeOf;
using support::readAll;
using support::TempDir;

// The tests expect the name laptop, the server vpn.example.net:4433 and the ports 4434 and 4435
// out of this link, so replacing it means changing them too.
constexpr std::string_view kLink =
    "kestrune://"
    "eyJuIjoibGFwdG9wIiwiZSI6InZwbi5leGFtcGxlLm5ldDo0NDMzIiwicCI6WzQ0MzQsNDQzNV0sInMiOiIzcDdiZlh0OX"
    "diVFRX"
    "MkhDN09RMU56K0RROGhiZUdkTnJmeCtGRytJSzA4PSIsImsiOiJkd2R0Q25NWXBYMDhGc0Z5VWJKbVJkOU1MNGZyd0prcX"
    "NYZjdwUjI1TENvPSJ9";

// Sets or removes an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change, because setenv or unsetenv may invalidate the pointer getenv
    // returned. A variable that was not set leaves old_ empty, and the destructor then removes it
    // again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CommonFlags, RegistersTheEightFlagsWithTheirDefaults) {
  // Must come before f: the default of -config is worked out from ProgramData while the flags are
  // built.
  ScopedEnv pd("ProgramData", "/srv/pd");
  CommonFlags f("up");
  EXPECT_EQ(f.config, "/srv/pd/Kestrune/config.json");
  EXPECT_EQ(f.link, "");
  EXPECT_EQ(f.mode, "auto");
  EXPECT_EQ(f.api, "127.0.0.1:7777");
  EXPECT_EQ(f.forDuration, 0ns);
  EXPECT_FALSE(f.fullRoute);
  EXPECT_EQ(f.endpoint, "");
  EXPECT_TRUE(f.iface.values.empty());
  // Flags are listed in alphabetical order, and a default is shown for -api, -config and -mode but
  // not for -for, whose default is zero, or -full-route, which is false.
  EXPECT_EQ(f.set.Usage(),
            "Usage of up:\n"
            "  -api string\n"
            "    \tlocal status API (default \"127.0.0.1:7777\")\n"
            "  -config string\n"
            "    \tdevice config file (default \"/srv/pd/Kestrune/config.json\")\n"
            "  -endpoint string\n"
            "    \tprobe: server host:port instead of the one in the link\n"
            "  -for duration\n"
            "    \tstop by itself after this long (safe testing), e.g. 90s\n"
            "  -full-route\n"
            "    \tLinux: send all traffic through the tunnel\n"
            "  -iface value\n"
            "    \tLinux: network interface to bond, optionally =server:port (repeat)\n"
            "  -link string\n"
            "    \tkestrune:// link (instead of the saved config); - reads it from standard input\n"
            "  -mode string\n"
            "    \tauto | bond | failover (default \"auto\")\n");
}

TEST(ConfigPath, FromProgramData) {
  // An unset variable falls back to /var/lib, and a slash at the end is not doubled: "/" gives
  // "/Kestrune/config.json", not "//Kestrune/config.json".
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "/var/lib/Kestrune/config.json"},
      {"", "/var/lib/Kestrune/config.json"},
      {"/var/lib", "/var/lib/Kestrune/config.json"},
      {"/var/lib/", "/var/lib/Kestrune/config.json"},
      {"/", "/Kestrune/config.json"},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv pd("ProgramData", value);
    EXPECT_EQ(configPath(), want);
  }
}

// A first word with a dash is a flag, so the command becomes up and no argument is taken away; any
// other first word is cut off and returned as it stands, so "Up" is not turned into "up".
TEST(SplitArgs, CommandWordOrUp) {
  using V = std::vector<std::string>;
  struct SplitCase {
    V args;
    std::string command;
    V rest;
  };
  const SplitCase cases[] = {
      {{}, "up", {}},
      {{"-link", "kestrune://x"}, "up", {"-link", "kestrune://x"}},
      {{"up", "-mode", "bond"}, "up", {"-mode", "bond"}},
      {{"import", "kestrune://x", "-config", "y"}, "import", {"kestrune://x", "-config", "y"}},
      {{"", "-x"}, "", {"-x"}},
      {{"Up"}, "Up", {}},
  };
  for (const auto& c : cases) {
    auto s = SplitArgs(c.args);
    EXPECT_EQ(s.command, c.command);
    EXPECT_EQ(s.args, c.rest);
  }
}

// ---- The device configuration on disk -------------------------------------

TEST(LoadDeviceConfig, LinkFileAndErrors) {
  TempDir dir;
  ScopedEnv pd("ProgramData", dir.path().string());
  CommonFlags f("up");  // the default path: nothing saved there yet

  auto missing = LoadDeviceConfig(f);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "no device config at " +
                                      (dir.path() / "Kestrune" / "config.json").string() +
                                      ": run `kestrune import <link>` first");

  // f.config still names the missing file, so success here shows that a link is used in place of
  // the saved configuration.
  f.link = std::string(kLink);
  auto fromLink = LoadDeviceConfig(f);
  ASSERT_TRUE(fromLink) << fromLink.error().text;
  EXPECT_EQ(fromLink->Name, "laptop");

  f.link = "kestrune://";
  auto badLink = LoadDeviceConfig(f);
  ASSERT_FALSE(badLink);
  EXPECT_EQ(badLink.error().text, json::Parse("").error().text);

  f.link = "-";  // from standard input, here a file
  std::FILE* in = std::tmpfile();
  std::fputs(("  " + std::string(kLink) + "\r\n").c_str(), in);
  // Without this, reading would start at the end of what was just written. The spaces before the
  // link and the line end after it have to be stripped for the load to succeed.
  std::rewind(in);
  auto fromInput = LoadDeviceConfig(f, in);
  std::fclose(in);
  ASSERT_TRUE(fromInput) << fromInput.error().text;
  EXPECT_EQ(fromInput->Name, "laptop");

  f.link.clear();
  f.config = (dir.path() / "cfg.json").string();
  std::ofstream(f.config)
      << R"({"n":"from file","e":""})";  // incomplete, but loading does not check
  auto fromFile = LoadDeviceConfig(f);
  ASSERT_TRUE(fromFile) << fromFile.error().text;
  EXPECT_EQ(fromFile->Name, "from file");

  // A missing field passes at load, as above, but a key that is present is checked: "short" is
  // refused with kErrBadKey.
  std::ofstream(f.config, std::ios::trunc) << R"({"s":"short"})";
  auto badKey = LoadDeviceConfig(f);
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().text, core::kErrBadKey);

  f.config = dir.path().string();  // a folder: a read error other than a missing file
  auto notAFile = LoadDeviceConfig(f);
  ASSERT_FALSE(notAFile);
  EXPECT_FALSE(notAFile.error().text.starts_with("no device config")) << notAFile.error().text;
}

// ---- Commands run in-process ------------------------------------------------

TEST(ProbeCommand, ProbeAndNetsRunFromTheCommandLine) {
  const core::ClientConfig cfg = support::testConfig({.endpoint = "vpn.example.net:4433"});
  // The endpoint flag overrides the link's server; numeric, so no resolver is asked.
  auto r = runCmd("probe", std::vector<std::string>{"-link", cfg.Link(), "-endpoint", "::1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "::1 has no IPv4 address");

  const std::string missing =
      (std::filesystem::temp_directory_path() / "kestrune-probe-test-none" / "config.json")
          .string();
  r = runCmd("probe", std::vector<std::string>{"-config", missing, "-full-route", "-iface", "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "no device config at " + missing + ": run `kestrune import <link>` first");

  // The listing of this machine: whatever it holds, nets succeeds.
  r = runCmd("nets", std::vector<std::string>{});
  EXPECT_TRUE(r) << r.error().text;
}

// ---- The program ----------------------------------------------------------

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built program in dir with args; env entries "NAME=value" replace
// the variables of that name, "NAME" alone removes them. Standard input is
// the file in (relative to dir) when given, else empty.
RunResult runKestrune(const fs::path& dir, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, const std::string& in = {}) {
  const std::string bin = KESTRUNE_BIN_DIR "/cli/kestrune";
  // EXPECT lets the function go on, as ASSERT cannot be used where a value is returned. Without
  // the program execve fails and the status becomes 127.
  EXPECT_TRUE(fs::exists(bin)) << bin << " is missing: build the target kestrune first";
  // Files rather than pipes: a child that wrote more than a pipe holds would block while the
  // parent sits in waitpid without reading.
  const fs::path outPath = dir / ".stdout";
  const fs::path errPath = dir / ".stderr";

  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Whole names are compared, each up to its first '='. For an entry without one, find gives
    // npos and substr keeps it all, so "NAME" and "NAME=value" both match an inherited "NAME=old".
    for (const auto& over : env) replaced = replaced || over.substr(0, over.find('=')) == name;
    if (!replaced) envStrings.emplace_back(entry);
  }
  for (const auto& over : env) {
    if (over.find('=') != std::string::npos) envStrings.push_back(over);
  }
  // These pointers lead into envStrings, so they are collected after the last push_back; a later
  // one could move the strings. execve needs the null at the end of this array and of argv.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{bin};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Everything that allocates is done before fork. The child then makes just plain system calls,
  // since in a process with other threads a lock, such as the allocator's, may be held for ever in
  // the copy.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the exit handlers and stream buffers copied from the test program, which would
    // otherwise run or be written twice. 127 is what a shell reports for a command it cannot
    // start.
    if (out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    // Opened after chdir, which is what makes in relative to dir; the two output files are opened
    // before it.
    const int input = ::open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
    if (input < 0) ::_exit(127);
    ::dup2(input, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  RunResult r;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // A child ended by a signal gives 128 plus its number, as in a shell: signal 11 gives 139, which
  // no test takes for one of the expected 0, 1 or 2.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = readAll(outPath);
  r.err = readAll(errPath);
  fs::remove(outPath);
  fs::remove(errPath);
  return r;
}

// Builds the shared flags here under the ProgramData the child is given, since the default of
// -config is part of the text; it does not include -paced, which up and serve add.
std::string usageOf(std::string_view command, const std::string& programData) {
  ScopedEnv pd("ProgramData", programData);
  CommonFlags f(command);
  return f.set.Usage();
}

TEST(Program, ImportSavesTheDeviceConfig) {
  TempDir dir;
  auto r = runKestrune(dir.path(), {"import", std::string(kLink), "-config", "keys/dev/x.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "saved device \"laptop\" for server vpn.example.net:4433 to keys/dev/x.json\n");
  EXPECT_EQ(r.err, "");
  const fs::path file = dir.path() / "keys/dev/x.json";
  const std::string saved = readAll(file);
  EXPECT_FALSE(saved.ends_with("\n"));
  auto cfg = core::DecodeConfig(saved);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(saved, core::EncodeFile(*cfg));
  EXPECT_EQ(cfg->Ports, (std::vector<int>{4434, 4435}));
  // The file holds the device's private key, so just its owner may read it; both folders made on
  // the way, not the last alone, have to be 0700 for the same reason.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(dir.path() / "keys"), 0700u);
  EXPECT_EQ(modeOf(dir.path() / "keys/dev"), 0700u);
}

// "-" reads the link from standard input, so that the private key never
// stands in a command line.
TEST(Program, ImportReadsTheLinkFromStandardInput) {
  TempDir dir;
  std::ofstream(dir.path() / "laptop.link") << kLink << "\n";
  auto r = runKestrune(dir.path(), {"import", "-", "-config", "x.json"}, {}, "laptop.link");
  ASSERT_EQ(r.status, 0) << r.err;
  auto cfg = core::DecodeConfig(readAll(dir.path() / "x.json"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Name, "laptop");
}

TEST(Program, ImportErrors) {
  TempDir dir;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"import"},
       "kestrune: usage: kestrune import - < FILE (the link from standard input), or kestrune "
       "import kestrune://...\n"},
      {{"import", "-"}, "kestrune: not a kestrune:// link\n"},  // standard input is empty
      {{"import", "-config", "x.json", std::string(kLink)}, "kestrune: not a kestrune:// link\n"},
      {{"import", "kestrune://"}, "kestrune: " + json::Parse("").error().text + "\n"},
      {{"import", std::string(kLink), "-config", (dir.path() / "plain" / "x.json").string()},
       "kestrune: mkdir " + (dir.path() / "plain").string() + ": not a directory\n"},
  };
  std::ofstream(dir.path() / "plain") << "a file where a folder should be";
  for (const auto& [args, err] : cases) {
    auto r = runKestrune(dir.path(), args);
    EXPECT_EQ(r.status, 1) << err;
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
  // import takes its first argument as the link, so the case that puts -config first fails on that
  // word and never gets to write x.json.
  EXPECT_FALSE(fs::exists(dir.path() / "x.json"));
}

TEST(Program, UnknownCommands) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"Up", "kestrune: unknown command \"Up\"\n"},
      {"", "kestrune: unknown command \"\"\n"},
      {"STATUS", "kestrune: unknown command \"STATUS\"\n"},
      {"a\"b", "kestrune: unknown command \"a\\\"b\"\n"},
  };
  for (const auto& [word, err] : cases) {
    auto r = runKestrune(dir.path(), {word, "-nope"});  // no flags are parsed for an unknown word
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
  }
}

// Port 0 lets the system choose, getsockname reads the choice back, and closing frees it again.
// Nothing reserves the port afterwards, so it suits a caller that wants an address where nobody
// listens.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(Program, StatusCopiesTheBodyOrSaysTheClientIsNotRunning) {
  TempDir dir;
  const std::string idle = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  auto down = runKestrune(dir.path(), {"status", "-api", idle});
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(down.err.starts_with("kestrune: the client is not running (")) << down.err;
  EXPECT_TRUE(down.err.ends_with(")\n")) << down.err;
  EXPECT_NE(down.err.find(idle), std::string::npos) << down.err;
  EXPECT_EQ(down.out, "");

  // The length is given because the text holds a null byte, where a plain C string would end: 21
  // characters of JSON, 2 for the line end, 1 null and 20 of tail make 44.
  const std::string body = std::string("{\"state\":\"connected\"}\r\n\0tail without newline", 44);
  httplib::Server server;
  std::atomic<int> requests{0};
  server.Get("/api/status", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.status = 503;  // the body is copied whatever the status
    res.set_content(body, "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  // Checked before the thread starts: a failed ASSERT returns from the test, and leaving a
  // joinable std::thread behind would end the whole test program. After it, this test uses EXPECT
  // alone.
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string api = "127.0.0.1:" + std::to_string(port);

  auto up = runKestrune(dir.path(), {"status", "-api", api});
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, body);
  EXPECT_EQ(up.err, "");

  // full-route and iface are accepted and change nothing.
  auto extra =
      runKestrune(dir.path(), {"status", "-full-route", "-iface", "eth0", "-iface=wlan0=1.2.3.4:5",
                               "-api=" + api, "--full-route=false", "ignored", "-nope"});
  // Flag parsing ends at the first word that is not a flag: -nope after "ignored" goes unread,
  // while alone it is an error in HelpAndFlagErrorsPrintTheUsage.
  EXPECT_EQ(extra.status, 0) << extra.err;
  EXPECT_EQ(extra.out, body);
  server.stop();
  serving.join();
  // One request for each of the two runs against this server; the run against the idle port went
  // elsewhere. The count is atomic because the handler runs on the server's threads.
  EXPECT_EQ(requests.load(), 2);
}

TEST(Program, FullRouteAndIfaceAreAcceptedByImport) {
  TempDir dir;
  auto r = runKestrune(dir.path(),
                       {"import", std::string(kLink), "-iface", "a", "-full-route", "-iface", "b",
                        "-config", "c.json", "-for", "1m", "-mode", "bond", "-endpoint", "x:1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir.path() / "c.json"));
}

TEST(Program, HelpAndFlagErrorsPrintTheUsage) {
  TempDir dir;
  const std::string pd = "/pd";
  const std::string usage = usageOf("status", pd);

  for (const char* help : {"-h", "-help", "--help"}) {
    auto r = runKestrune(dir.path(), {"status", help}, {"ProgramData=" + pd});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }
  const std::pair<std::vector<std::string>, std::string> errors[] = {
      {{"status", "-nope"}, "flag provided but not defined: -nope\n"},
      {{"status", "-for", "ten"},
       "invalid value \"ten\" for flag -for: time: invalid duration \"ten\"\n"},
      {{"status", "-for", "10"},
       "invalid value \"10\" for flag -for: time: missing unit in duration \"10\"\n"},
      {{"status", "-api"}, "flag needs an argument: -api\n"},
  };
  for (const auto& [args, line] : errors) {
    auto r = runKestrune(dir.path(), args, {"ProgramData=" + pd});
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_EQ(r.err, line + usage);
  }
  // import reads its link before its flags, so a flag error there comes after it.
  auto r =
      runKestrune(dir.path(), {"import", std::string(kLink), "-for", "x"}, {"ProgramData=" + pd});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "invalid value \"x\" for flag -for: time: invalid duration \"x\"\n" +
                       usageOf("import", pd));
}

// A control API anywhere but on loopback would let a remote caller choose
// its own Host header: a flag error before anything starts.
TEST(Program, TheAPIListensOnLoopbackOnly) {
  TempDir dir;
  const std::string pd = "/pd";
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"serve", "-api", "0.0.0.0:7777"}, "0.0.0.0:7777"},
      {{"up", "-api", ":7777"}, ":7777"},
      {{"service", "run", "-api", "192.168.1.5:7777"}, "192.168.1.5:7777"},
      {{"serve", "-api", "[::]:7777"}, "[::]:7777"},
  };
  for (const auto& [args, addr] : refused) {
    auto r = runKestrune(dir.path(), args, {"ProgramData=" + pd});
    EXPECT_EQ(r.status, 2) << addr;
    EXPECT_TRUE(r.err.starts_with("invalid value \"" + addr +
                                  "\" for flag -api: not a loopback address; the control API must "
                                  "listen on 127.0.0.1 (for example 127.0.0.1:7777)\nUsage of "))
        << r.err;
  }
  // Accepted: the service action goes on to say there is no service manager here.
  auto r =
      runKestrune(dir.path(), {"service", "stop", "-api", "localhost:7777"}, {"ProgramData=" + pd});
  // Status 1 and not 2: the flag was accepted, and the refusal comes from serviceCmd, which is
  // given no service manager here.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrune: service stop: Windows services are not available on this system\n");
}

// The device switch belongs to up and serve only; their usage lists it
// after the shared flags, the others' usage stays as it was.
TEST(Program, OnlyUpAndServeTakeThePacedSwitch) {
  TempDir dir;
  const std::string pd = "/pd";
  const std::pair<std::string, std::string_view> withSwitch[] = {
      {"up", paced_flag::kUpHelp},
      {"serve", paced_flag::kServeHelp},
  };
  for (const auto& [command, help] : withSwitch) {
    auto r = runKestrune(dir.path(), {command, "-h"}, {"ProgramData=" + pd});
    EXPECT_EQ(r.status, 0) << command;
    std::string indented(help);
    // Inside the help, each line break is followed by four spaces and a tab, as the usage text
    // indents it. The replacement is 6 characters, so the search goes on at + 6; starting at the
    // same place would find the new line break again and never end.
    for (std::size_t at = indented.find('\n'); at != std::string::npos;
         at = indented.find('\n', at + 6))
      indented.replace(at, 1, "\n    \t");
    EXPECT_EQ(r.err, usageOf(command, pd) + "  -paced\n    \t" + indented + "\n") << command;
  }
  auto r = runKestrune(dir.path(), {"status", "-paced"}, {"ProgramData=" + pd});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "flag provided but not defined: -paced\n" + usageOf("status", pd));
}

}  // namespace
}  // namespace kestrune::cli
