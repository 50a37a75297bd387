// file_system.h: the per-system file steps that os/files.cc builds the
// private-file writer and folders on (os/linux/files.cc, os/windows/files.cc).
// For os/ only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kestrune::os::file_system {

// UTF-8 text to a path and back (Windows paths are wide).
std::filesystem::path toPath(std::string_view utf8);
std::string fromPath(const std::filesystem::path& p);

bool isDir(const std::filesystem::path& p);
bool pathExists(const std::filesystem::path& p);  // a link counts, whatever it points at
// One folder, private to its owner: "mkdir PATH: ..." on failure.
[[nodiscard]] Result<> mkdirOne(const std::filesystem::path& p);

// Writes data to the new private file tmp (failing when tmp exists, and then
// setting nameTaken), makes it durable and renames it over target. Errors
// name target: "open PATH: ...", "write PATH: ...", "rename PATH: ...".
[[nodiscard]] Result<> writeNewFile(const std::filesystem::path& tmp,
                                    const std::filesystem::path& target, std::string_view data,
                                    bool& nameTaken);

}  // namespace kestrune::os::file_system
