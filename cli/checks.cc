// checks.cc: the elevation and loopback checks of the commands.
#include "cli/checks.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "net/addr.h"
#include "os/files.h"
#include "os/process.h"

namespace kestrune::cli {

const CliTexts& TextsFor(bool arabic) { return arabic ? kArabicTexts : kEnglishTexts; }

Result<> RequireElevated(std::string_view command, bool elevated, bool arabic) {
  if (elevated) return {};
  const CliTexts& t = TextsFor(arabic);
  const bool serviceCan = command == "up" || command == "serve";
  const std::string_view way = serviceCan ? t.orUseService : t.useElevatedConsole;
  return Fail("kestrune " + std::string(command) + std::string(t.needsAdmin) + std::string(way));
}

Result<> RequireElevated(std::string_view command) {
  return RequireElevated(command, os::ProcessIsElevated(), os::UILanguageIsArabic());
}

Result<> SecureServiceFolder(const CommonFlags& flags) {
  if (flags.config != configPath()) return {};
  const std::u8string folder =
      std::filesystem::path(std::u8string(flags.config.begin(), flags.config.end()))
          .parent_path()
          .u8string();
  return os::SecurePrivateFolder(std::string(folder.begin(), folder.end()));
}

bool IsLoopbackListen(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  auto ip = net::ParseIPv4(host);
  return ip && ip->IsLoopback();
}

void RequireLoopbackAPI(const CommonFlags& flags) {
  if (flags.api.empty() || IsLoopbackListen(flags.api)) return;
  const std::string text = "invalid value " + Quote(flags.api) +
                           " for flag -api: not a loopback address; the control API must listen "
                           "on 127.0.0.1 (for example 127.0.0.1:7777)\n" +
                           flags.set.Usage();
  (void)os::WriteStderr(text);
  std::exit(2);
}

}  // namespace kestrune::cli
