// checks.h: what a command checks before it touches the system: an elevated
// token where changing adapters, routes and the program's folder needs one
// (Windows), and a control API that listens on the loopback interface only.
// The refusals say what to do, in the user's language.
#pragma once

#include <string>
#include <string_view>

#include "cli/cli.h"
#include "core/result.h"

namespace kestrune::cli {

// The console program's own texts that a user must act on, in English and
// Arabic. The language follows the system's display language.
struct CliTexts {
  // "kestrune " + command + needsAdmin + one of the two ways on.
  std::string_view needsAdmin;
  std::string_view useElevatedConsole;  // import and service: only this way
  std::string_view orUseService;        // up and serve: or the running service
};
inline constexpr CliTexts kEnglishTexts = {
    " needs administrator rights.",
    " Open a console with \"Run as administrator\" and run it there.",
    " Open a console with \"Run as administrator\" and run it there, or use the installed "
    "Kestrune service: its tray icon, or http://127.0.0.1:7777/ in a browser.",
};
inline constexpr CliTexts kArabicTexts = {
    " يحتاج إلى صلاحيات المسؤول.",
    " افتح موجه الأوامر بخيار «تشغيل كمسؤول» وشغّله هناك.",
    " افتح موجه الأوامر بخيار «تشغيل كمسؤول» وشغّله هناك، أو استخدم خدمة Kestrune المثبتة: "
    "أيقونتها في شريط المهام، أو http://127.0.0.1:7777/ في المتصفح.",
};
const CliTexts& TextsFor(bool arabic);

// The refusal of command (for example "up" or "service install") without an
// elevated token; nothing when elevated.
[[nodiscard]] Result<> RequireElevated(std::string_view command, bool elevated, bool arabic);
// The same for this process, where the system asks for it (Windows).
[[nodiscard]] Result<> RequireElevated(std::string_view command);

// The service's folder (the default configuration's) made one that the
// service, which runs as SYSTEM and loads what it holds, may trust
// (os::SecurePrivateFolder); another folder given with -config is the
// user's business and left as it is.
[[nodiscard]] Result<> SecureServiceFolder(const CommonFlags& flags);

// Whether a control API on address ("host:port") is reachable from this
// machine only: 127.0.0.0/8, localhost or ::1. An empty host means every address.
bool IsLoopbackListen(std::string_view address);

// A flag error (the usage, exit status 2) unless the api flag is empty or
// IsLoopbackListen: a remote caller would choose its own Host header.
void RequireLoopbackAPI(const CommonFlags& flags);

}  // namespace kestrune::cli
