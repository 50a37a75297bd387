// files.cc: the portable half of the files: the reader's usual words, private
// folders made parent first, and the private-file writer's choice of a
// temporary name. The system's steps are in os/linux and os/windows.
#include "os/files.h"

#include <atomic>
#include <chrono>

#include "os/file_system.h"

namespace kestrune::os {

namespace fs = std::filesystem;
using namespace file_system;

namespace {

namespace file_limits {
inline constexpr int kTempNameAttempts = 16;  // names the private writer tries before it gives up
}  // namespace file_limits

// A name for a temporary file beside target; unique enough together with an
// exclusive create and a few attempts.
fs::path tempBeside(const fs::path& target, int attempt) {
  static std::atomic<unsigned> counter{0};
  const auto ticks =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string suffix(".");
  suffix += std::to_string(ticks % 1'000'000'007ULL);
  suffix += "-";
  suffix += std::to_string(counter.fetch_add(1));
  suffix += "-";
  suffix += std::to_string(attempt);
  suffix += ".tmp";
  fs::path name = target.filename();
  name += toPath(suffix);
  return target.parent_path() / (toPath(".") += name);
}

Result<> mkdirAll(const fs::path& p) {
  if (isDir(p)) return {};
  if (pathExists(p)) return Fail("mkdir " + fromPath(p) + ": not a directory");
  const fs::path parent = p.parent_path();
  if (!parent.empty() && parent != p) {
    if (auto r = mkdirAll(parent); !r) return r;
  }
  if (auto r = mkdirOne(p); !r) {
    if (isDir(p)) return {};  // made meanwhile by someone else
    return r;
  }
  return {};
}

}  // namespace

Error ReadError(std::string_view path, const ReadFailure& f) {
  switch (f.step) {
    case ReadFailure::Step::Open:
      return Error{"open " + std::string(path) + ": " + f.system};
    case ReadFailure::Step::Read:
      return Error{"read " + std::string(path) + ": " + f.system};
    case ReadFailure::Step::TooLarge:
      break;
  }
  return Error{"read " + std::string(path) + ": file too large"};
}

Result<> MakePrivateDirs(const std::string& dir) {
  if (dir.empty()) return {};
  return mkdirAll(toPath(dir));
}

Result<> WritePrivateFile(const std::string& path, std::string_view data) {
  const fs::path target = toPath(path);
  Result<> r = Fail("open " + path + ": no free temporary name");
  for (int attempt = 0; attempt < file_limits::kTempNameAttempts; ++attempt) {
    bool nameTaken = false;
    r = writeNewFile(tempBeside(target, attempt), target, data, nameTaken);
    if (r || !nameTaken) return r;
  }
  return r;
}

}  // namespace kestrune::os
