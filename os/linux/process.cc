// process.cc: this process on Linux: arguments, environment, standard output,
// and the stop signals: SIGINT and SIGTERM write a byte to a pipe, and a
// watcher thread ends the run contexts (no work inside the signal handler).
#include "os/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "os/stop_signals.h"

namespace kestrune::os {

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

Result<> WriteStdout(std::string_view data) {
  if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0)
    return Fail("write to standard output: " + std::string(std::strerror(errno)));
  return {};
}

Result<> WriteStderr(std::string_view data) {
  if (std::fwrite(data.data(), 1, data.size(), stderr) != data.size() || std::fflush(stderr) != 0)
    return Fail("write to standard error: " + std::string(std::strerror(errno)));
  return {};
}

// The Linux platform reports a missing permission in its own words.
bool ProcessIsElevated() { return true; }

bool UILanguageIsArabic() { return Getenv("LANG").starts_with("ar"); }

void SetStdoutBinary() {}  // Linux never changes the bytes

namespace {

// The watch's state, changed only by Install and Uninstall (which the watch
// runs one at a time under its set-up lock).
struct SignalPipe {
  int fds[2] = {-1, -1};
  std::thread watcher;
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
};

SignalPipe& signalPipe() {
  static SignalPipe* p = new SignalPipe;  // never destroyed, like the watch
  return *p;
}

// The write end of the pipe: the handler only writes one byte to it.
std::atomic<int> signalWriteEnd{-1};

extern "C" void onSignal(int) {
  const int saved = errno;
  const char b = 1;
  const int fd = signalWriteEnd.load();
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

}  // namespace

void stop_signals::Install() {
  SignalPipe& p = signalPipe();
  if (::pipe(p.fds) != 0) return;  // no watch: the signals keep their default action
  ::fcntl(p.fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(p.fds[1], F_SETFD, FD_CLOEXEC);
  ::fcntl(p.fds[1], F_SETFL, O_NONBLOCK);  // the handler never blocks
  signalWriteEnd.store(p.fds[1]);
  const int readFd = p.fds[0];
  p.watcher = std::thread([readFd] {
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
  ::sigaction(SIGINT, &sa, &p.oldInt);
  ::sigaction(SIGTERM, &sa, &p.oldTerm);
}

void stop_signals::Uninstall() {
  SignalPipe& p = signalPipe();
  if (p.fds[0] < 0) return;
  ::sigaction(SIGINT, &p.oldInt, nullptr);
  ::sigaction(SIGTERM, &p.oldTerm, nullptr);
  signalWriteEnd.store(-1);
  ::close(p.fds[1]);
  p.watcher.join();
  ::close(p.fds[0]);
  p.fds[0] = p.fds[1] = -1;
}

}  // namespace kestrune::os
