// process.h: this process's surroundings: its arguments as UTF-8 text, its
// environment and its standard output. Portable: no system headers here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kestrune::os {

// The arguments after the program name, as UTF-8 (on Windows read from the
// wide command line, whatever the console's code page).
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// An environment variable's value as UTF-8; "" when it is not set.
std::string Getenv(std::string_view name);

// Writes data to standard output and flushes it; "write to standard output: ..." on failure.
[[nodiscard]] Result<> WriteStdout(std::string_view data);

// Writes data to standard error. To a Windows console the UTF-8 text goes as
// UTF-16, so that any script shows whatever the console's code page;
// redirected to a file or pipe, the bytes go unchanged (so for standard output too).
[[nodiscard]] Result<> WriteStderr(std::string_view data);

// Whether this process holds an elevated token (Windows); true where the
// system has no such notion or the token cannot be read, so that the system's
// own refusal is then what the user sees.
bool ProcessIsElevated();

// Whether the user's display language is Arabic (Windows: the UI language;
// elsewhere the LANG variable).
bool UILanguageIsArabic();

// Standard output passes every byte unchanged from now on (Windows would
// otherwise turn line feeds into CR LF).
void SetStdoutBinary();

}  // namespace kestrune::os
