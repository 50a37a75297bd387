// cli.cc: the command line: the shared flags, the command table, the device
// configuration on disk, the run context and the commands import and status.
// The file and signal parts have a POSIX and a Windows form side by side.
#include "client/cli.h"

#include <httplib.h>  // first: on Windows it must include winsock2.h before windows.h

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

#include "client/nets_cmd.h"
#include "client/probe.h"
#include "client/serve.h"
#include "client/up.h"

namespace kestrune::client {

namespace fs = std::filesystem;

namespace {

namespace cli_limits {
// The status request has no time limit of its own. httplib waits with a
// millisecond count in an int, which holds up to about 24.8 days.
inline constexpr std::chrono::hours kNoTimeLimit{24 * 20};
inline constexpr int kTempNameAttempts = 16;
}  // namespace cli_limits

// ---- Text and paths -------------------------------------------------------

#ifdef _WIN32

// Private files and folders: SYSTEM, Administrators and the owner, nothing
// inherited from the folder above (the Windows form of 0600 and 0700).
constexpr wchar_t kPrivateFileAcl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)";
constexpr wchar_t kPrivateDirAcl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// The system's text for an error code, without its closing line break.
std::string systemError(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? narrow(std::wstring_view(buf, n)) : "error " + std::to_string(code);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

fs::path toPath(std::string_view utf8) { return fs::path(widen(utf8)); }
std::string fromPath(const fs::path& p) { return narrow(p.native()); }

std::string getEnv(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v == nullptr ? std::string() : narrow(v);
}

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

#else

std::string systemError(int code) { return std::strerror(code); }
fs::path toPath(std::string_view s) { return fs::path(std::string(s)); }
std::string fromPath(const fs::path& p) { return p.native(); }

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

#endif

// A name for a temporary file beside target; unique enough together with an
// exclusive create and a few attempts.
fs::path tempBeside(const fs::path& target, int attempt) {
  static std::atomic<unsigned> counter{0};
  const auto ticks =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string suffix(".");
  suffix += std::to_string(ticks % 1'000'000'007ULL);
  suffix += "-";
  suffix += std::to_string(counter.fetch_add(1));
  suffix += "-";
  suffix += std::to_string(attempt);
  suffix += ".tmp";
  fs::path name = target.filename();
  name += toPath(suffix);
  return target.parent_path() / (toPath(".") += name);
}

// ---- Files ----------------------------------------------------------------

#ifdef _WIN32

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

Result<std::string> readFile(const fs::path& p, bool& notFound) {
  notFound = false;
  HANDLE h =
      CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    notFound = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
    return Fail("open " + fromPath(p) + ": " + systemError(e));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (ReadFile(h, buf, sizeof buf, &n, nullptr) == 0) {
      const DWORD e = GetLastError();
      CloseHandle(h);
      return Fail("read " + fromPath(p) + ": " + systemError(e));
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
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
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 20));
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

#else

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

Result<std::string> readFile(const fs::path& p, bool& notFound) {
  notFound = false;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    notFound = e == ENOENT;
    return Fail("open " + fromPath(p) + ": " + systemError(e));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Fail("read " + fromPath(p) + ": " + systemError(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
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

#endif

Result<> mkdirAll(const fs::path& p) {
  if (isDir(p)) return {};
  if (pathExists(p)) return Fail("mkdir " + fromPath(p) + ": not a directory");
  const fs::path parent = p.parent_path();
  if (!parent.empty() && parent != p) {
    if (auto r = mkdirAll(parent); !r) return r;
  }
  if (auto r = mkdirOne(p); !r) {
    if (isDir(p)) return {};  // made meanwhile by someone else
    return r;
  }
  return {};
}

// ---- Signals --------------------------------------------------------------

// The process-wide watch behind every live RunContext: the first one installs
// the handlers, the last one removes them.
class SignalWatch {
 public:
  // Never destroyed: a process may end while a watch is live.
  static SignalWatch& get() {
    static SignalWatch* w = new SignalWatch;
    return *w;
  }

  void Add(const std::stop_source& s) {
    std::lock_guard setup(setupMu_);
    {
      std::lock_guard lock(mu_);
      active_.push_back(s);
    }
    if (users_++ == 0) install();
  }

  void Remove(const std::stop_source& s) {
    std::lock_guard setup(setupMu_);
    {
      std::lock_guard lock(mu_);
      std::erase(active_, s);
    }
    if (--users_ == 0) uninstall();
  }

  // Ends every live context; runs on the watcher (POSIX) or on the console
  // control thread (Windows), never in a signal handler.
  void CancelAll() {
    std::vector<std::stop_source> sources;
    {
      std::lock_guard lock(mu_);
      sources = active_;
    }
    for (auto& s : sources) s.request_stop();
  }

 private:
  void install();
  void uninstall();

  // Lock order: setupMu_, then mu_. CancelAll takes only mu_.
  std::mutex setupMu_;  // serialises install and uninstall
  int users_ = 0;       // guarded by setupMu_
  std::mutex mu_;
  std::vector<std::stop_source> active_;  // guarded by mu_
#ifndef _WIN32
  int pipe_[2] = {-1, -1};  // guarded by setupMu_; the handler reads signalPipe
  std::thread watcher_;     // guarded by setupMu_
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
#endif
};

#ifdef _WIN32

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SignalWatch::get().CancelAll();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      SignalWatch::get().CancelAll();
      // The system ends the process as soon as this returns; holding on lets
      // the command undo its set-up (routes, adapter) and exit by itself
      // within the time the system grants.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

void SignalWatch::install() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }
void SignalWatch::uninstall() { SetConsoleCtrlHandler(onConsoleEvent, FALSE); }

#else

// The write end of the watch's pipe: the handler only writes one byte to it.
std::atomic<int> signalPipe{-1};

extern "C" void onSignal(int) {
  const int saved = errno;
  const char b = 1;
  const int fd = signalPipe.load();
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

void SignalWatch::install() {
  if (::pipe(pipe_) != 0) return;  // no watch: the signals keep their default action
  ::fcntl(pipe_[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(pipe_[1], F_SETFD, FD_CLOEXEC);
  ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);  // the handler never blocks
  signalPipe.store(pipe_[1]);
  const int readFd = pipe_[0];
  watcher_ = std::thread([this, readFd] {
    char b = 0;
    for (;;) {
      const ssize_t n = ::read(readFd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the write end was closed: the watch is over
      CancelAll();
    }
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &oldInt_);
  ::sigaction(SIGTERM, &sa, &oldTerm_);
}

void SignalWatch::uninstall() {
  if (pipe_[0] < 0) return;
  ::sigaction(SIGINT, &oldInt_, nullptr);
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
  signalPipe.store(-1);
  ::close(pipe_[1]);
  watcher_.join();
  ::close(pipe_[0]);
  pipe_[0] = pipe_[1] = -1;
}

#endif

// ---- HTTP -----------------------------------------------------------------

struct HttpErrorText {
  httplib::Error error;
  std::string_view text;
};

constexpr HttpErrorText kHttpErrors[] = {
    {httplib::Error::Connection, "cannot connect"},
    {httplib::Error::ConnectionTimeout, "connection timed out"},
    {httplib::Error::Read, "connection closed before the answer"},
    {httplib::Error::Write, "sending the request failed"},
    {httplib::Error::Canceled, "request canceled"},
};

std::string httpErrorText(httplib::Error e) {
  for (const auto& t : kHttpErrors) {
    if (t.error == e) return std::string(t.text);
  }
  return "request failed (" + httplib::to_string(e) + ")";
}

// GET of an http:// URL; the body, whatever the answer's status.
Result<std::string> httpGet(const std::string& url) {
  auto fail = [&](std::string_view why) {
    return Fail("Get " + Quote(url) + ": " + std::string(why));
  };
  constexpr std::string_view kScheme = "http://";
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  std::string path =
      authorityEnd == std::string_view::npos ? "/" : std::string(rest.substr(authorityEnd));
  if (path.front() != '/') path.insert(path.begin(), '/');

  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(':')) return fail("invalid host " + Quote(authority));
    if (!port.empty()) port.remove_prefix(1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty() || (host.find(':') != std::string_view::npos && !authority.starts_with('[')))
    return fail("invalid host " + Quote(authority));
  int portNumber = 80;
  if (!port.empty()) {
    portNumber = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || portNumber > 65535) return fail("invalid port " + Quote(port));
      portNumber = portNumber * 10 + (c - '0');
    }
    if (portNumber > 65535) return fail("invalid port " + Quote(port));
  }

  httplib::Client client(std::string(host), portNumber);
  client.set_read_timeout(cli_limits::kNoTimeLimit);
  client.set_write_timeout(cli_limits::kNoTimeLimit);
  auto res = client.Get(path);
  if (!res) return fail(httpErrorText(res.error()));
  return std::move(res->body);
}

Result<> writeStdout(std::string_view data) {
  if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0)
    return Fail("write to standard output: " + systemError(errno));
  return {};
}

// ---- The command table ----------------------------------------------------

// A command joins the program with one line here and its declaration in the
// header of the component that carries it out.
constexpr Command kCommands[] = {
    {"import", cmdImport}, {"status", cmdStatus}, {"probe", cmdProbe},
    {"nets", cmdNets},     {"serve", cmdServe},   {"up", cmdUp},
};

}  // namespace

CommonFlags::CommonFlags(std::string_view command) : set(std::string(command)) {
  set.Text("config", &config, configPath(), "device config file");
  set.Text("link", &link, "", "kestrune:// link (instead of the saved config)");
  set.Text("mode", &mode, std::string(cli_defaults::kMode), "auto | bond | failover");
  set.Text("api", &api, std::string(cli_defaults::kApiAddress), "local status API");
  set.DurationFlag("for", &forDuration, Duration{0},
                   "stop by itself after this long (safe testing), e.g. 90s");
  set.Switch("full-route", &fullRoute, false, "Linux: send all traffic through the tunnel");
  set.Text("endpoint", &endpoint, "", "probe: server host:port instead of the one in the link");
  set.Multi("iface", &iface, "Linux: network interface to bond, optionally =server:port (repeat)");
}

std::string configPath() {
#ifdef _WIN32
  std::string base = getEnv(L"ProgramData");
  constexpr char kSeparator = '\\';
#else
  std::string base = getEnv("ProgramData");
  constexpr char kSeparator = '/';
#endif
  if (base.empty()) base = cli_defaults::kProgramDataFallback;
  // One separator between the parts, whatever the variable ends with.
  while (!base.empty() && (base.back() == kSeparator || base.back() == '/')) base.pop_back();
  return base + kSeparator + std::string(cli_defaults::kConfigFolder) + kSeparator +
         std::string(cli_defaults::kConfigFile);
}

Result<core::ClientConfig> LoadDeviceConfig(const CommonFlags& flags) {
  if (!flags.link.empty()) return core::ParseLink(flags.link);
  bool notFound = false;
  auto data = readFile(toPath(flags.config), notFound);
  if (!data) {
    if (notFound)
      return Fail("no device config at " + flags.config + ": run `kestrune import <link>` first");
    return std::unexpected(data.error());
  }
  return core::DecodeConfig(*data);
}

Result<> MakePrivateDirs(const std::string& dir) {
  if (dir.empty()) return {};
  return mkdirAll(toPath(dir));
}

Result<> WritePrivateFile(const std::string& path, std::string_view data) {
  const fs::path target = toPath(path);
  Result<> r = Fail("open " + path + ": no free temporary name");
  for (int attempt = 0; attempt < cli_limits::kTempNameAttempts; ++attempt) {
    bool nameTaken = false;
    r = writeNewFile(tempBeside(target, attempt), target, data, nameTaken);
    if (r || !nameTaken) return r;
  }
  return r;
}

RunContext::RunContext()
    : wake_(source_.get_token(), std::function<void()>([this] {
              std::lock_guard lock(mu_);
              ended_.notify_all();
            })) {
  SignalWatch::get().Add(source_);
}

RunContext::~RunContext() {
  SignalWatch::get().Remove(source_);
  source_.request_stop();
}

void RunContext::CancelAfter(Duration d) {
  if (d <= Duration{0}) return;
  timer_ = std::jthread([this, d](std::stop_token own) {
    bool ended = false;
    {
      std::unique_lock lock(mu_);
      ended = ended_.wait_for(lock, own, d, [this] { return Done(); });
    }
    if (!ended && !own.stop_requested()) Cancel();
  });
}

void RunContext::Wait() {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [this] { return Done(); });
}

bool RunContext::WaitFor(Duration d) {
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, d, [this] { return Done(); });
}

RunContext& Invocation::Context() {
  if (!ctx_) ctx_ = std::make_unique<RunContext>();
  return *ctx_;
}

std::span<const Command> Commands() { return kCommands; }

Result<> cmdImport(Invocation& inv, std::span<const std::string> args) {
  if (args.empty()) return Fail("usage: kestrune import kestrune://...");
  auto cfg = core::ParseLink(args[0]);
  if (!cfg) return std::unexpected(cfg.error());
  inv.ParseFlags(args.subspan(1));

  const std::string& path = inv.flags.config;
  if (auto r = MakePrivateDirs(fromPath(toPath(path).parent_path())); !r) return r;
  if (auto r = WritePrivateFile(path, core::EncodeFile(*cfg)); !r) return r;
  return writeStdout("saved device " + Quote(cfg->Name) + " for server " + cfg->Endpoint + " to " +
                     path + "\n");
}

Result<> cmdStatus(Invocation& inv, std::span<const std::string> args) {
  inv.ParseFlags(args);
  auto body = httpGet("http://" + inv.flags.api + "/api/status");
  if (!body) return Fail("the client is not running (" + body.error().text + ")");
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);  // the body goes out byte for byte
#endif
  return writeStdout(*body);
}

Result<> runCmd(std::string_view command, std::span<const std::string> args) {
  Invocation inv(command);
  for (const Command& c : Commands()) {
    if (c.name == command) return c.run(inv, args);
  }
  return Fail("unknown command " + Quote(command));
}

SplitCommand SplitArgs(std::span<const std::string> argsAfterProgram) {
  if (!argsAfterProgram.empty() && (argsAfterProgram[0].empty() || argsAfterProgram[0][0] != '-'))
    return {argsAfterProgram[0], {argsAfterProgram.begin() + 1, argsAfterProgram.end()}};
  return {"up", {argsAfterProgram.begin(), argsAfterProgram.end()}};
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv != nullptr) {
    for (int i = 1; i < n; ++i) out.push_back(narrow(wargv[i]));
    LocalFree(wargv);
  }
#else
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
#endif
  return out;
}

}  // namespace kestrune::client
