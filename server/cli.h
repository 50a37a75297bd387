// cli.h: the command line of kestrune-server: init, add, list, remove and run,
// their flags and help texts. Output and errors go to the given streams, so
// the commands can be run in tests.
#pragma once

#include <cstdio>
#include <span>
#include <string>

namespace kestrune::server {

// Runs the command in args (the arguments after the program name) and
// returns the exit status: 0, 1 for a failed command ("kestrune-server: "
// and the error on err), 2 for a usage error.
int Main(std::span<const std::string> args, std::FILE* out, std::FILE* err);

}  // namespace kestrune::server
