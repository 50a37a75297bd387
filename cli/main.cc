// main.cc: the kestrune console program: picks the command word, runs it and
// turns its result into the exit status (1 for a failed command; the flag
// parser itself exits with 2 on a flag error).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/cli.h"
#include "core/log.h"
#include "os/host.h"
#include "os/process.h"

int main(int argc, char** argv) {
  using namespace kestrune;
  SetLogLocalTime(os::LocalTime);
  SetLogStamp(LogStamp::TimeOfDay);
  // Through the system's console writer: Arabic texts and localised adapter
  // and error names would otherwise be garbled in a Windows console.
  SetLogSink([](std::string_view line) { (void)os::WriteStderr(line); });

  const auto split = cli::SplitArgs(os::CommandLineArgs(argc, argv));
  int status = 0;
  if (auto r = cli::runCmd(split.command, split.args); !r) {
    (void)os::WriteStderr("kestrune: " + r.error().text + "\n");
    status = 1;
  }
  // Background tasks (such as the status API) are not waited for: end the
  // process here without running them into static destructors.
  std::fflush(nullptr);
  std::_Exit(status);
}
