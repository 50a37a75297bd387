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

#include <algorithm>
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

namespace {

// To a console, WriteConsoleW with the text as UTF-16: the console's code page
// (often 437 or 1256) would garble UTF-8. To a file or pipe, the bytes.
Result<> writeStream(std::FILE* f, DWORD handleId, std::string_view data, const char* name) {
  const HANDLE h = GetStdHandle(handleId);
  DWORD mode = 0;
  if (h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0) {
    std::fflush(f);
    const std::wstring wide = widen(data);
    std::size_t done = 0;
    while (done < wide.size()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
      if (WriteConsoleW(h, wide.data() + done, chunk, &n, nullptr) == 0 || n == 0)
        return Fail(std::string("write to ") + name + ": " + systemError(GetLastError()));
      done += n;
    }
    return {};
  }
  if (std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fflush(f) != 0)
    return Fail(std::string("write to ") + name + ": " + systemError(static_cast<DWORD>(errno)));
  return {};
}

}  // namespace

Result<> WriteStdout(std::string_view data) {
  return writeStream(stdout, STD_OUTPUT_HANDLE, data, "standard output");
}

Result<> WriteStderr(std::string_view data) {
  return writeStream(stderr, STD_ERROR_HANDLE, data, "standard error");
}

bool ProcessIsElevated() {
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return true;
  TOKEN_ELEVATION e{};
  DWORD size = 0;
  const BOOL ok = GetTokenInformation(token, TokenElevation, &e, sizeof e, &size);
  CloseHandle(token);
  return ok == 0 || e.TokenIsElevated != 0;
}

bool UILanguageIsArabic() { return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_ARABIC; }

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
