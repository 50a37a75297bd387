// serve.cc: the `serve` command: platform, manager and control API, run in
// the foreground until the run context ends.
#include "cli/serve.h"

#include <memory>
#include <optional>

#include "cli/checks.h"
#include "cli/up.h"
#include "client/control_api.h"
#include "client/manager.h"
#include "os/platform.h"

namespace kestrune::cli {

void recordPaced(client::Manager& mgr, std::span<const std::string> args) {
  // A switch that cannot be recorded still holds for this run; the manager logs why.
  if (const std::optional<bool> paced = pacedSwitch("serve", args)) (void)mgr.SetPaced(*paced);
}

Result<> cmdServe(Invocation& inv, std::span<const std::string> args) {
  bool paced = false;  // read again by recordPaced, which can tell a switch left out
  inv.flags.set.Switch(paced_flag::kName, &paced, false, paced_flag::kServeHelp);
  inv.ParseFlags(args);
  const CommonFlags& flags = inv.flags;
  RequireLoopbackAPI(flags);
  if (auto r = RequireElevated("serve"); !r) return r;
  // The settings file goes beside the service's configuration.
  if (auto r = SecureServiceFolder(flags); !r) return r;
  os::RunContext& ctx = inv.Context();
  std::unique_ptr<os::Platform> sys = os::newPlatform(flags.fullRoute, flags.iface.values);
  std::unique_ptr<client::Manager> mgr = client::NewManager(flags.config, *sys);
  recordPaced(*mgr, args);
  Result<> result = client::Serve(*mgr, ctx.Token(), flags.api);
  if (mgr->LeftBehind()) {
    // A client that would not stop still uses both; the process ends without
    // waiting for it rather than hanging on its tasks.
    (void)mgr.release();
    (void)sys.release();
  }
  return result;
}

}  // namespace kestrune::cli
