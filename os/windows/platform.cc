// platform.cc: the platform of the Windows build: the portable Windows
// platform (winsys.h) over the real Win32 seam (win32_real.cc). It starts with
// no adapter remembered; the full-route and iface flags mean nothing here.
#include "os/platform.h"

#include <memory>
#include <string>
#include <vector>

#include "os/windows/win32_seam.h"
#include "os/windows/winsys.h"

namespace kestrune::os {

std::unique_ptr<Platform> newPlatform(bool, std::vector<std::string>) {
  return windows::NewWinSys(windows::NewSystemWin32());
}

}  // namespace kestrune::os
