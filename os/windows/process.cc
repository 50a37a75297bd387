// process.cc: this process on Windows: arguments from the wide command line,
// the environment as UTF-8, standard output, and the console's stop events
// (Ctrl+C, Ctrl+Break, console close, log-off, shut-down).
// clang-format off
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
// clang-format on

#include "os/process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "os/stop_signals.h"
#include "os/windows/text.h"

namespace kestrune::os {

using namespace windows_text;

std::vector<std::string> CommandLineArgs(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv != nullptr) {
    for (int i = 1; i < n; ++i) out.push_back(narrow(wargv[i]));
    LocalFree(wargv);
  }
  return out;
}

std::string Getenv(std::string_view name) {
  const wchar_t* v = _wgetenv(widen(name).c_str());
  return v == nullptr ? std::string() : narrow(v);
}

Result<> WriteStdout(std::string_view data) {
  if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0)
    return Fail("write to standard output: " + systemError(static_cast<DWORD>(errno)));
  return {};
}

void SetStdoutBinary() { _setmode(_fileno(stdout), _O_BINARY); }

namespace {

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      stop_signals::CancelAll();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stop_signals::CancelAll();
      // The system ends the process as soon as this returns; holding on lets
      // the command undo its set-up (routes, adapter) and exit by itself
      // within the time the system grants.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void stop_signals::Install() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }
void stop_signals::Uninstall() { SetConsoleCtrlHandler(onConsoleEvent, FALSE); }

}  // namespace kestrune::os
