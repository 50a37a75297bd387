// cli.cc: the command line: the shared flags, the command table, the device
// configuration on disk and the run context of an invocation.
#include "cli/cli.h"

#include "cli/import.h"
#include "cli/nets.h"
#include "cli/probe.h"
#include "cli/serve.h"
#include "cli/service.h"
#include "cli/status.h"
#include "cli/up.h"
#include "core/primitives.h"
#include "os/files.h"
#include "os/process.h"

namespace kestrune::cli {

namespace {

// A command joins the program with one line here and its declaration in the
// header of its own file.
constexpr Command kCommands[] = {
    {"import", cmdImport}, {"status", cmdStatus}, {"probe", cmdProbe},     {"nets", cmdNets},
    {"serve", cmdServe},   {"up", cmdUp},         {"service", cmdService},
};

}  // namespace

CommonFlags::CommonFlags(std::string_view command) : set(std::string(command)) {
  set.Text("config", &config, configPath(), "device config file");
  set.Text("link", &link, "",
           "kestrune:// link (instead of the saved config); - reads it from standard input");
  set.Text("mode", &mode, std::string(cli_defaults::kMode), "auto | bond | failover");
  set.Text("api", &api, std::string(cli_defaults::kApiAddress), "local status API");
  set.DurationFlag("for", &forDuration, Duration{0},
                   "stop by itself after this long (safe testing), e.g. 90s");
  set.Switch("full-route", &fullRoute, false, "Linux: send all traffic through the tunnel");
  set.Text("endpoint", &endpoint, "", "probe: server host:port instead of the one in the link");
  set.Multi("iface", &iface, "Linux: network interface to bond, optionally =server:port (repeat)");
}

std::string configPath() {
  std::string base = os::Getenv("ProgramData");
  const char separator = os::PathSeparator();
  if (base.empty()) base = os::ProgramDataFallback();
  // One separator between the parts, whatever the variable ends with.
  while (!base.empty() && (base.back() == separator || base.back() == '/')) base.pop_back();
  return base + separator + std::string(cli_defaults::kConfigFolder) + separator +
         std::string(cli_defaults::kConfigFile);
}

Result<core::ClientConfig> ParseLinkArg(std::string_view arg, std::FILE* in) {
  if (arg != cli_defaults::kLinkFromStdin) return core::ParseLink(arg);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) {
    text.append(buf, n);
    if (text.size() > cli_defaults::kMaxLinkBytes) break;
  }
  auto wipe = [&text] {
    core::crypto::Wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  };
  if (std::ferror(in)) {
    wipe();
    return Fail("reading the link from standard input failed");
  }
  if (text.size() > cli_defaults::kMaxLinkBytes) {
    wipe();
    return Fail(
        "standard input holds more than a link: give it the link alone "
        "(kestrune import - < laptop.link)");
  }
  auto cfg = core::ParseLink(text);
  wipe();
  return cfg;
}

Result<core::ClientConfig> LoadDeviceConfig(const CommonFlags& flags, std::FILE* in) {
  if (!flags.link.empty()) return ParseLinkArg(flags.link, in);
  auto data = os::ReadFile(flags.config);
  if (!data) {
    if (data.error().notFound)
      return Fail("no device config at " + flags.config + ": run `kestrune import <link>` first");
    return std::unexpected(os::ReadError(flags.config, data.error()));
  }
  return core::DecodeConfig(*data);
}

os::RunContext& Invocation::Context() {
  if (!ctx_) ctx_ = std::make_unique<os::RunContext>();
  return *ctx_;
}

std::span<const Command> Commands() { return kCommands; }

Result<> runCmd(std::string_view command, std::span<const std::string> args) {
  Invocation inv(command);
  for (const Command& c : Commands()) {
    if (c.name == command) return c.run(inv, args);
  }
  return Fail("unknown command " + Quote(command));
}

SplitCommand SplitArgs(std::span<const std::string> argsAfterProgram) {
  if (!argsAfterProgram.empty() && (argsAfterProgram[0].empty() || argsAfterProgram[0][0] != '-'))
    return {argsAfterProgram[0], {argsAfterProgram.begin() + 1, argsAfterProgram.end()}};
  return {"up", {argsAfterProgram.begin(), argsAfterProgram.end()}};
}

}  // namespace kestrune::cli
