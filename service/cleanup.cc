// cleanup.cc: removing the adapter's driver on uninstall; see cleanup.h.
#include "service/cleanup.h"

#include <string>

namespace kestrune::service {

// Goes through load, adapter check and driver removal in that order and returns at the first that
// fails, so the success text is printed after DeleteDriver has succeeded.
Result<> cleanupCmd(os::windows::WintunDriver& wintun,
                    const std::function<void(std::string_view)>& print) {
  using namespace cleanup_texts;
  if (auto r = wintun.Load(); !r)
    return Fail("loading wintun.dll: " + r.error().text + ": " + std::string(kNoDll) +
                std::string(kAgain));
  if (wintun.AdapterExists(kAdapterName)) return Fail(std::string(kInUse) + std::string(kAgain));
  // This failure alone adds the administrator hint after the retry text.
  if (auto r = wintun.DeleteDriver(); !r)
    return Fail("removing the Wintun driver: " + os::windows::Describe(r.error()) + ": " +
                std::string(kAgain) + std::string(kAsAdmin));
  print(kRemoved);
  return {};
}

}  // namespace kestrune::service
