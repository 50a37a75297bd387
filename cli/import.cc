// import.cc: the `import` command: parse the link, make the private folder,
// write the private configuration file, say what was saved.
#include "cli/import.h"

#include <filesystem>

#include "cli/checks.h"
#include "os/files.h"
#include "os/process.h"

namespace kestrune::cli {

namespace {

// The folder part of a UTF-8 path, by the standard library's rules.
std::string folderOf(const std::string& path) {
  const std::u8string folder =
      std::filesystem::path(std::u8string(path.begin(), path.end())).parent_path().u8string();
  return std::string(folder.begin(), folder.end());
}

}  // namespace

Result<> cmdImport(Invocation& inv, std::span<const std::string> args) {
  if (args.empty())
    return Fail(
        "usage: kestrune import - < FILE (the link from standard input), or kestrune "
        "import kestrune://...");
  // The link comes first, but help is asked for as with every other command.
  if (args[0] == "-h" || args[0] == "-help" || args[0] == "--help") inv.ParseFlags(args.first(1));
  auto cfg = ParseLinkArg(args[0], stdin);
  if (!cfg) return std::unexpected(cfg.error());
  inv.ParseFlags(args.subspan(1));
  // Before the folder is made: a refused write would leave it behind.
  if (auto r = RequireElevated("import"); !r) return r;

  const std::string& path = inv.flags.config;
  // Made trustworthy before the service's file goes in.
  if (auto r = SecureServiceFolder(inv.flags); !r) return r;
  if (auto r = os::MakePrivateDirs(folderOf(path)); !r) return r;
  if (auto r = os::WritePrivateFile(path, core::EncodeFile(*cfg)); !r) return r;
  return os::WriteStdout("saved device " + Quote(cfg->Name) + " for server " + cfg->Endpoint +
                         " to " + path + "\n");
}

}  // namespace kestrune::cli
