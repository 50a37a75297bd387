// cli.h: the console program's command line: the one flag set every command
// shares, the command table, loading the device configuration, and what a
// command runs with. Each command lives in a file of its own in cli/.
#pragma once

#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/flags.h"
#include "core/result.h"
#include "core/time.h"
#include "os/run_context.h"

namespace kestrune::cli {

namespace cli_defaults {
inline constexpr std::string_view kMode = "auto";
inline constexpr std::string_view kApiAddress = "127.0.0.1:7777";
inline constexpr std::string_view kConfigFolder = "Kestrune";
inline constexpr std::string_view kConfigFile = "config.json";
// A link given as "-" is read from standard input: on the command line it
// would stand, private key and all, where every local user can read it.
inline constexpr std::string_view kLinkFromStdin = "-";
inline constexpr std::size_t kMaxLinkBytes = 64 * 1024;  // a link is a few hundred bytes
}  // namespace cli_defaults

// The eight flags every command registers; a command ignores those it does not
// read. Bound to the fields below, so the object stays where it was built.
struct CommonFlags {
  explicit CommonFlags(std::string_view command);
  CommonFlags(const CommonFlags&) = delete;
  CommonFlags& operator=(const CommonFlags&) = delete;

  std::string config;
  std::string link;
  std::string mode;
  std::string api;
  Duration forDuration{};  // the "for" flag
  bool fullRoute = false;
  std::string endpoint;
  core::multiFlag iface;
  core::FlagSet set;  // registered in the constructor, in the order above
};

// The default device configuration path: ProgramData (or, when empty,
// os::ProgramDataFallback: C:\ProgramData on Windows), Kestrune, config.json,
// joined with the system's separator.
std::string configPath();

// The device configuration from the link flag, else from the config file.
// Not checked for completeness. A link flag of "-" is read from in.
[[nodiscard]] Result<core::ClientConfig> LoadDeviceConfig(const CommonFlags& flags,
                                                          std::FILE* in = stdin);

// A link as text: arg itself, or, when arg is "-", what in holds (up to its end).
[[nodiscard]] Result<core::ClientConfig> ParseLinkArg(std::string_view arg, std::FILE* in);

// What a command runs with: the parsed flags and, on request, the run context.
class Invocation {
 public:
  explicit Invocation(std::string_view command) : flags(command) {}

  // Parses args into flags; a flag error exits with status 2, -h with 0.
  void ParseFlags(std::span<const std::string> args) { flags.set.ParseOrExit(args); }

  // The run context, created on first use and released when runCmd returns.
  os::RunContext& Context();

  CommonFlags flags;

 private:
  std::unique_ptr<os::RunContext> ctx_;
};

// One command word and the function that carries it out. The function gets
// the command's arguments as given (it parses the flags itself, so import can
// read its link first).
using CommandFn = Result<> (*)(Invocation& inv, std::span<const std::string> args);
struct Command {
  std::string_view name;
  CommandFn run;
};

// The command table that runCmd dispatches on (exact, case-sensitive words).
std::span<const Command> Commands();

// Builds the flag set for command and runs it; "unknown command %q" for a word
// not in the table.
[[nodiscard]] Result<> runCmd(std::string_view command, std::span<const std::string> args);

// The command word and its arguments: the first argument when it is empty or
// does not begin with "-", else "up" with all arguments.
struct SplitCommand {
  std::string command;
  std::vector<std::string> args;
};
SplitCommand SplitArgs(std::span<const std::string> argsAfterProgram);

}  // namespace kestrune::cli
