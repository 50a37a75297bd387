// checks_test.cc: what a command refuses before it touches the system: a
// token without elevation, with a way on in the user's language, and a
// control API address other than loopback.
#include "cli/checks.h"

#include <gtest/gtest.h>

namespace kestrune::cli {
namespace {

TEST(RequireElevated, NamesTheCommandAndTheWayOnInTheUsersLanguage) {
  struct Case {
    const char* command;
    bool arabic;
    const char* text;
  };
  const Case cases[] = {
      {"up", false,
       "kestrune up needs administrator rights. Open a console with \"Run as administrator\" and "
       "run it there, or use the installed Kestrune service: its tray icon, or "
       "http://127.0.0.1:7777/ in a browser."},
      {"import", false,
       "kestrune import needs administrator rights. Open a console with \"Run as administrator\" "
       "and run it there."},
      {"service install", false,
       "kestrune service install needs administrator rights. Open a console with \"Run as "
       "administrator\" and run it there."},
      {"serve", true,
       "kestrune serve يحتاج إلى صلاحيات المسؤول. افتح موجه الأوامر بخيار «تشغيل كمسؤول» وشغّله "
       "هناك، أو استخدم خدمة Kestrune المثبتة: أيقونتها في شريط المهام، أو http://127.0.0.1:7777/ "
       "في المتصفح."},
      {"import", true,
       "kestrune import يحتاج إلى صلاحيات المسؤول. افتح موجه الأوامر بخيار «تشغيل كمسؤول» وشغّله "
       "هناك."},
  };
  for (const Case& k : cases) {
    auto r = RequireElevated(k.command, false, k.arabic);
    ASSERT_FALSE(r) << k.command;
    EXPECT_EQ(r.error().text, k.text);
    EXPECT_TRUE(RequireElevated(k.command, true, k.arabic)) << k.command;
  }
}

TEST(IsLoopbackListen, OnlyAddressesOfThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:7777", true}, {"localhost:7777", true}, {"127.0.0.2:80", true},
      {"[::1]:7777", true},     {"0.0.0.0:7777", false},  {":7777", false},
      {"[::]:7777", false},     {"10.0.0.1:7777", false}, {"example.com:7777", false},
      {"127.0.0.1", false},  // no port: no address at all
  };
  for (const auto& [addr, loopback] : cases) EXPECT_EQ(IsLoopbackListen(addr), loopback) << addr;
}

}  // namespace
}  // namespace kestrune::cli
