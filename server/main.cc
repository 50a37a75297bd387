// main.cc: the kestrune-server program: logs to standard error with the time
// of day, runs the command line and exits with its status.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log.h"
#include "os/host.h"
#include "server/cli.h"

int main(int argc, char** argv) {
  using namespace kestrune;
  SetLogLocalTime(os::LocalTime);
  SetLogStamp(LogStamp::TimeOfDay);
  SetLogFile(stderr);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = server::Main(args, stdout, stderr);
  std::fflush(nullptr);
  return status;
}
