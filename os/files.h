// files.h: files as the programs keep them: one reader for whole files, one
// writer for private files (owner only, replaced whole), private folders, and
// the path conventions of this system. Paths are UTF-8 text. Portable: no
// system headers here.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kestrune::os {

// Why ReadFile failed. Each caller words it; ReadError gives the usual words.
struct ReadFailure {
  enum class Step { Open, Read, TooLarge };
  Step step = Step::Open;
  bool notFound = false;  // the open found no such file or folder
  std::string system;     // the system's text for the failure; empty for TooLarge
};

struct ReadOptions {
  std::size_t maxBytes = 0;  // a larger file fails with TooLarge; 0: no limit
  bool noFollow = false;     // a symbolic link in the last place fails to open (Linux)
};

// The whole file.
[[nodiscard]] std::expected<std::string, ReadFailure> ReadFile(const std::string& path,
                                                               ReadOptions options = {});
// "open PATH: <system>", "read PATH: <system>" or "read PATH: file too large".
Error ReadError(std::string_view path, const ReadFailure& f);

// Creates dir and its missing parents, each readable only by its owner (0700;
// on Windows: SYSTEM and Administrators only). Existing folders are left
// as they are.
[[nodiscard]] Result<> MakePrivateDirs(const std::string& dir);

// Makes the program's own folder one that a service running as SYSTEM may
// trust (Windows): the folder and every file in it owned by SYSTEM or
// Administrators, with the private access list and nothing inherited, and
// none of them a link to another place (a reparse point), which is never
// followed. A wrong owner or list is reset; a link, or a reset that fails, is
// an error that says what to do. A folder not made yet is no error (it is
// made private). Elsewhere there is nothing to check.
[[nodiscard]] Result<> SecurePrivateFolder(const std::string& dir);

// Replaces path with data, readable only by its owner (0600; on Windows:
// SYSTEM and Administrators only): written to a temporary file in the
// same folder, then renamed over path, so a reader never sees half a file.
[[nodiscard]] Result<> WritePrivateFile(const std::string& path, std::string_view data);

// The separator this system writes between path parts ('\\' on Windows, '/'
// elsewhere), and every one it reads ("/\\" on Windows, "/" elsewhere).
char PathSeparator();
std::string_view PathSeparators();

// The folder for machine-wide program data when the ProgramData variable is
// empty: C:\ProgramData on Windows; elsewhere, where there is no such variable
// as a rule, the usual place for state (/var/lib).
std::string_view ProgramDataFallback();

}  // namespace kestrune::os
