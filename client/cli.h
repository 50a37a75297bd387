// cli.h: the console program's command line: the one flag set every command
// shares, the command table, loading the device configuration, the run
// context that ends on an interrupt or a termination request, and the private
// files that hold a device's key.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/flags.h"
#include "core/config.h"
#include "core/result.h"
#include "core/time.h"

namespace kestrune::client {

namespace cli_defaults {
inline constexpr std::string_view kMode = "auto";
inline constexpr std::string_view kApiAddress = "127.0.0.1:7777";
// The folder for machine-wide program data when ProgramData is empty. On
// Linux there is no such variable as a rule, so the usual place for state.
#ifdef _WIN32
inline constexpr std::string_view kProgramDataFallback = "C:\\ProgramData";
#else
inline constexpr std::string_view kProgramDataFallback = "/var/lib";
#endif
inline constexpr std::string_view kConfigFolder = "Kestrune";
inline constexpr std::string_view kConfigFile = "config.json";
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
  multiFlag iface;
  FlagSet set;  // registered in the constructor, in the order above
};

// The default device configuration path: ProgramData (or C:\ProgramData when
// empty), Kestrune, config.json, joined with the platform's separator.
std::string configPath();

// The device configuration from the link flag, else from the config file.
// Not checked for completeness.
[[nodiscard]] Result<core::ClientConfig> LoadDeviceConfig(const CommonFlags& flags);

// A cancellation context that ends on an interrupt (Ctrl+C, Ctrl+Break,
// SIGINT) or a termination request (SIGTERM; console close, log-off,
// shut-down), on Cancel, or after CancelAfter's time. Destroying it releases
// the signal watch and cancels it, so every waiter and callback ends.
// Callbacks attach to Token() with std::stop_callback.
class RunContext {
 public:
  RunContext();
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  bool Done() const { return source_.stop_requested(); }
  void Cancel() { source_.request_stop(); }

  // Ends the context after d as well (the `for` flag); d <= 0 does nothing.
  void CancelAfter(Duration d);

  void Wait();
  bool WaitFor(Duration d);  // true when the context ended within d

 private:
  std::stop_source source_;
  std::mutex mu_;                                   // only for the waits below
  std::condition_variable_any ended_;               // notified when source_ stops
  std::stop_callback<std::function<void()>> wake_;  // notifies ended_
  std::jthread timer_;  // CancelAfter's wait; joined first on destruction
};

// What a command runs with: the parsed flags and, on request, the run context.
class Invocation {
 public:
  explicit Invocation(std::string_view command) : flags(command) {}

  // Parses args into flags; a flag error exits with status 2, -h with 0.
  void ParseFlags(std::span<const std::string> args) { flags.set.ParseOrExit(args); }

  // The run context, created on first use and released when runCmd returns.
  RunContext& Context();

  CommonFlags flags;

 private:
  std::unique_ptr<RunContext> ctx_;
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

[[nodiscard]] Result<> cmdImport(Invocation& inv, std::span<const std::string> args);
[[nodiscard]] Result<> cmdStatus(Invocation& inv, std::span<const std::string> args);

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

// The arguments after the program name, as UTF-8 (on Windows read from the
// wide command line, whatever the console's code page).
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// Creates dir and its missing parents, each readable only by its owner (0700;
// on Windows: SYSTEM, Administrators and the owner). Existing folders are left
// as they are.
[[nodiscard]] Result<> MakePrivateDirs(const std::string& dir);

// Replaces path with data, readable only by its owner (0600; on Windows:
// SYSTEM, Administrators and the owner): written to a temporary file in the
// same folder, then renamed over path, so a reader never sees half a file.
[[nodiscard]] Result<> WritePrivateFile(const std::string& path, std::string_view data);

}  // namespace kestrune::client
