// service.cc: the `service` command: the flags after the action word, the
// system's service control manager, and the manager with its control API as
// what `service run` serves; `service cleanup` works on the system's Wintun.
#include "cli/service.h"

#include <memory>

#include "cli/checks.h"
#include "os/platform.h"
#include "os/process.h"
#include "os/windows/caller.h"
#include "os/windows/service_manager.h"
#include "os/windows/wintun_driver.h"
#include "service/cleanup.h"
#include "service/service.h"

namespace kestrune::cli {

Result<> cmdService(Invocation& inv, std::span<const std::string> args) {
  if (!args.empty()) inv.ParseFlags(args.subspan(1));
  const CommonFlags& flags = inv.flags;
  RequireLoopbackAPI(flags);
  // run is what the control manager starts, as SYSTEM; the others change it.
  if (!args.empty() && (args[0] == "install" || args[0] == "uninstall" || args[0] == "start" ||
                        args[0] == "stop" || args[0] == "cleanup")) {
    if (auto r = RequireElevated("service " + args[0]); !r) return r;
  }
  const service::Print print = [](std::string_view text) { (void)os::WriteStdout(text); };
  // cleanup: what an uninstall runs after the service is gone (service/cleanup.h).
  if (!args.empty() && args[0] == "cleanup") {
    const std::unique_ptr<os::windows::WintunDriver> wintun = os::windows::SystemWintunDriver();
    if (!wintun)
      return Fail("service cleanup: " + std::string(service::service_texts::kNoServices));
    return service::cleanupCmd(*wintun, print);
  }
  const std::unique_ptr<os::windows::ServiceManager> scm = os::windows::SystemServiceManager();
  // The service's platform ignores both Linux flags, as on the command line.
  const service::ServiceRun run = service::ManagerService(
      flags.config, flags.api, [] { return os::newPlatform(false, {}); },
      os::windows::SystemAdminCallerCheck());
  return service::serviceCmd(args, scm.get(), print, run);
}

}  // namespace kestrune::cli
