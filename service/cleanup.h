// cleanup.h: `kestrune service cleanup`, what an uninstall runs once the
// service has been stopped and deleted: makes sure the Kestrune adapter is
// gone and removes the Wintun driver unless another program's adapter still
// uses it. Portable: it works through the Wintun seam
// (os/windows/wintun_driver.h), so its decisions are tested natively.
#pragma once

#include <functional>
#include <string_view>

#include "core/result.h"
#include "os/windows/wintun_driver.h"

namespace kestrune::service {

namespace cleanup_texts {
inline constexpr std::string_view kAdapterName = "Kestrune";
inline constexpr std::string_view kAgain = "run `kestrune service cleanup` again";
inline constexpr std::string_view kInUse =
    "the Kestrune adapter is still in use (by the service or by `kestrune up`): stop it, then ";
inline constexpr std::string_view kNoDll = "put wintun.dll beside kestrune.exe and ";
inline constexpr std::string_view kAsAdmin = " from an administrator console";
inline constexpr std::string_view kRemoved =
    "Wintun driver removed (it stays while another program's adapter uses it)\n";
}  // namespace cleanup_texts

// The adapter is removed when the program that created it ends, so a
// Kestrune adapter still present means a running kestrune holds it: then
// nothing is removed and the error says what to stop. Otherwise the driver
// goes, which Wintun itself refuses while another program's adapter is in use.
[[nodiscard]] Result<> cleanupCmd(os::windows::WintunDriver& wintun,
                                  const std::function<void(std::string_view)>& print);

}  // namespace kestrune::service
