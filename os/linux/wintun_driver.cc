// wintun_driver.cc: Linux has no Wintun driver to remove.
#include "os/windows/wintun_driver.h"

namespace kestrune::os::windows {

std::unique_ptr<WintunDriver> SystemWintunDriver() { return nullptr; }

}  // namespace kestrune::os::windows
