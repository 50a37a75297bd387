// wintun_driver.h: the Wintun calls that removing Kestrune needs, apart from
// the adapter's packet interface (win32_seam.h): whether an adapter of a name
// is still there, and removing the driver once no adapter uses it. A seam of
// its own, so the removal's decisions are tested on any system and wintun.dll
// needs these two exports only when they are used.
#pragma once

#include <memory>
#include <string_view>

#include "core/result.h"
#include "os/windows/sys_error.h"

namespace kestrune::os::windows {

class WintunDriver {
 public:
  virtual ~WintunDriver() = default;

  // Loads wintun.dll from the program's folder or the system's; the error
  // says what was missing.
  [[nodiscard]] virtual Result<> Load() = 0;
  // WintunOpenAdapter: true when an adapter of that name exists, which means
  // a running program holds it (the handle is closed again at once, which
  // leaves the adapter as it was).
  virtual bool AdapterExists(std::string_view name) = 0;
  // WintunDeleteDriver: removes the driver unless some adapter still uses it.
  [[nodiscard]] virtual SysResult<> DeleteDriver() = 0;
};

// Wintun on this system; null where there is none (not Windows).
std::unique_ptr<WintunDriver> SystemWintunDriver();

}  // namespace kestrune::os::windows
