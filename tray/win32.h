// win32.h: the Windows side shared by main.cc and win32_shell.cc: wide text
// for the W functions, the state icons loaded from the user's folder, and the
// dashboard opened through the Win32 shell.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kestrune::tray {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// The environment variable as UTF-8; empty when unset.
std::string GetenvUTF8(std::string_view name);

// The state icons, written to %LOCALAPPDATA%\Kestrune\icons at every start
// and loaded from there. A carried icon whose file did not load maps to a
// null handle; a name not carried is absent.
std::map<std::string, HICON, std::less<>> LoadIcons();

// OpenDashboard with the Win32 shell; may run on any thread.
void OpenDashboardWindow();

}  // namespace kestrune::tray
