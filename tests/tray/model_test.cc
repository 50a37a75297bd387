// model_test.cc: the tray's decisions without Win32: reading odd status
// answers, the refresh (state word, icon, tooltip, balloon) over a run of
// polls, the menu for each kind of status, the text choice, the commands and
// the "--open" flag, and texts cut to the notification area's UTF-16 arrays.
#include "tray/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::tray {
namespace {

Status status(std::string state, bool configured = true, std::string lang = "en") {
  Status st;
  st.state = std::move(state);
  st.configured = configured;
  st.lang = std::move(lang);
  return st;
}

// --- reading the status ---

TEST(ReadStatus, ReadsKnownKeysInAnyCaseAndIgnoresTheRest) {
  const auto st = ReadStatus(
      R"({"version":"0.1.0","STATE":"connected","Configured":true,"mode":"bond","LANG":"en",)"
      R"("rxbps":1500000,"TxBps":125000.5,"error":"",)"
      R"("Networks":[{"id":"a","ACTIVE":true,"alive":true,"rttMs":12},null,{"active":true}]})");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, "connected");
  EXPECT_TRUE(st->configured);
  EXPECT_EQ(st->mode, "bond");
  EXPECT_EQ(st->lang, "en");
  EXPECT_EQ(st->rxBps, 1500000);
  EXPECT_EQ(st->txBps, 125000.5);
  ASSERT_EQ(st->networks.size(), 3u);
  EXPECT_TRUE(st->networks[0].active && st->networks[0].alive);
  EXPECT_FALSE(st->networks[1].active || st->networks[1].alive);  // null: an empty entry
  EXPECT_TRUE(st->networks[2].active);
  EXPECT_FALSE(st->networks[2].alive);
}

struct OddBody {
  const char* body;
  bool read;               // a status comes out
  const char* state = "";  // and its state word
};

TEST(ReadStatus, OddBodies) {
  const OddBody cases[] = {
      {"{}", true},
      {"null", true},  // JSON null decodes to an empty status
      {R"({"state":null,"configured":null,"rxBps":null,"networks":null})", true},
      {R"({"state":"connecting","unknown":{"deep":[1,2]}})", true, "connecting"},
      {" {\"state\":\"connected\"}\n", true, "connected"},
      {"", false},
      {"not json", false},
      {"{\"state\":\"connected\"", false},  // cut short
      {"{} {}", false},                     // two values
      {"[]", false},
      {"\"connected\"", false},
      {R"({"state":1})", false},
      {R"({"configured":"yes"})", false},
      {R"({"configured":1})", false},
      {R"({"rxBps":"1500000"})", false},
      {R"({"lang":["en"]})", false},
      {R"({"networks":{"active":true}})", false},
      {R"({"networks":[true]})", false},
      {R"({"networks":[{"alive":"yes"}]})", false},
  };
  for (const OddBody& c : cases) {
    const auto st = ReadStatus(c.body);
    EXPECT_EQ(st.has_value(), c.read) << c.body;
    if (st && c.read) {
      EXPECT_EQ(st->state, c.state) << c.body;
    }
  }
}

TEST(ReadStatus, AbsentKeysKeepTheDefaults) {
  const auto st = ReadStatus(R"({"state":"connected"})");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->configured);
  EXPECT_EQ(st->mode, "");
  EXPECT_EQ(st->lang, "");
  EXPECT_EQ(st->rxBps, 0);
  EXPECT_TRUE(st->networks.empty());
}

// --- texts ---

// The service is down: the Windows display language chooses, so an English
// Windows is not spoken to in Arabic.
TEST(Texts, WithoutAStatusTheDisplayLanguageChooses) {
  EXPECT_EQ(&TextsFor(nullptr, true), &kArabicTexts);
  EXPECT_EQ(&TextsFor(nullptr, false), &kEnglishTexts);
  IconMemory memory;
  EXPECT_EQ(PlanRefresh(memory, nullptr, false).tip, "Kestrune: Service not running");
  EXPECT_FALSE(BuildMenu(nullptr, false).rtl);
  EXPECT_TRUE(BuildMenu(nullptr, true).rtl);
}

TEST(Texts, EnglishOnlyForExactlyEn) {
  struct Case {
    const char* lang;
    bool english;
  } cases[] = {{"en", true},  {"EN", false}, {"en-US", false},
               {"ar", false}, {"", false},   {"en ", false}};
  for (const Case& c : cases) {
    const Status st = status("connected", true, c.lang);
    for (const bool uiArabic : {false, true})  // a status decides whatever the display
      EXPECT_EQ(&TextsFor(&st, uiArabic) == &kEnglishTexts, c.english) << c.lang;
  }
  EXPECT_TRUE(kArabicTexts.rtl);
  EXPECT_FALSE(kEnglishTexts.rtl);
}

// --- refresh ---

struct LookCase {
  const char* name;
  std::optional<Status> st;
  const char* state;
  const char* icon;
  std::string tip;
};

TEST(Refresh, StateIconAndTooltip) {
  Status twoUp = status("connected");
  twoUp.rxBps = 1.5e6;
  twoUp.txBps = 125e3;
  twoUp.networks = {{true, true}, {true, true}};
  Status counted = twoUp;  // only networks both active and alive count
  counted.networks = {{true, true}, {true, false}, {false, true}, {false, false}};
  Status arabic = twoUp;
  arabic.lang = "ar";
  Status noLinkButConnected = status("connected", false);

  const LookCase cases[] = {
      {"no status", std::nullopt, "offline", "error", "Kestrune: الخدمة متوقفة"},
      {"no device link", status("disconnected", false), "disconnected", "off",
       "Kestrune: Add the device link in the window"},
      {"no device link wins over the state", noLinkButConnected, "connected", "off",
       "Kestrune: Add the device link in the window"},
      {"connected", twoUp, "connected", "on",
       "Kestrune: Connected over 2 network(s) | down 12.0, up 1.0 Mbit/s"},
      {"counts active and alive", counted, "connected", "on",
       "Kestrune: Connected over 1 network(s) | down 12.0, up 1.0 Mbit/s"},
      {"connected in Arabic", arabic, "connected", "on",
       "Kestrune: متصل عبر 2 شبكة | تنزيل 12.0، رفع 1.0 ميغابت/ث"},
      {"connecting", status("connecting"), "connecting", "busy", "Kestrune: Connecting"},
      {"reconnecting", status("reconnecting"), "reconnecting", "busy", "Kestrune: Connecting"},
      {"disconnected", status("disconnected"), "disconnected", "off", "Kestrune: Not connected"},
      {"unknown state", status("starting"), "starting", "off", "Kestrune: Not connected"},
  };
  for (const LookCase& c : cases) {
    IconMemory memory;
    const Status* st = c.st ? &*c.st : nullptr;
    const RefreshPlan plan = PlanRefresh(memory, st, true);
    EXPECT_EQ(plan.tip, c.tip) << c.name;
    EXPECT_EQ(plan.icon, std::optional<std::string>(c.icon)) << c.name;
    EXPECT_EQ(memory.lastState, c.state) << c.name;
    EXPECT_FALSE(plan.balloon) << c.name << ": the first refresh never shows one";
  }
}

struct Step {
  const char* what;
  std::optional<Status> st;
  const char* icon;     // sent with this refresh; "" when not sent again
  const char* balloon;  // its title; "" for none
};

TEST(Refresh, IconOnlyWhenItChangesAndBalloonsOnlyOnConnectAndLoss) {
  Status up = status("connected");
  up.networks = {{true, true}};
  up.rxBps = 250e3;
  const char* connected = "Kestrune connected";
  const char* lost = "Lost the Kestrune server";
  const char* lostInArabic = "انقطع الاتصال بخادم Kestrune";
  const Step steps[] = {
      {"first refresh, already up", up, "on", ""},
      {"same state again", up, "", ""},
      {"user disconnects", status("disconnected"), "off", ""},
      {"connect", status("connecting"), "busy", ""},
      {"up", up, "on", connected},
      {"drop", status("reconnecting"), "busy", lost},
      {"back", up, "on", connected},
      {"service gone", std::nullopt, "error", lostInArabic},  // no status: Arabic texts
      {"still gone", std::nullopt, "", ""},
      {"service back, disconnected", status("disconnected"), "off", ""},
      {"up again", up, "on", connected},
      {"drop to connecting", status("connecting"), "busy", lost},
  };
  IconMemory memory;
  for (const Step& s : steps) {
    const RefreshPlan plan = PlanRefresh(memory, s.st ? &*s.st : nullptr, true);
    EXPECT_EQ(plan.icon.value_or(""), s.icon) << s.what;
    EXPECT_EQ(plan.balloon ? plan.balloon->title : "", s.balloon) << s.what;
    EXPECT_FALSE(plan.tip.empty()) << s.what << ": the tooltip goes every time";
  }
}

TEST(Refresh, BalloonTexts) {
  Status up = status("connected");
  up.networks = {{true, true}, {true, true}};
  up.rxBps = 1.5e6;
  up.txBps = 125e3;
  IconMemory memory;
  const Status connecting = status("connecting");
  (void)PlanRefresh(memory, &connecting, true);

  const RefreshPlan on = PlanRefresh(memory, &up, true);
  ASSERT_TRUE(on.balloon);
  EXPECT_EQ(on.balloon->title, "Kestrune connected");
  EXPECT_EQ(on.balloon->text, "Connected over 2 network(s) | down 12.0, up 1.0 Mbit/s");

  Status dropped = status("reconnecting", true, "ar");
  const RefreshPlan off = PlanRefresh(memory, &dropped, true);
  ASSERT_TRUE(off.balloon);
  EXPECT_EQ(off.balloon->title, "انقطع الاتصال بخادم Kestrune");
  EXPECT_EQ(off.balloon->text, "يعيد Kestrune الاتصال تلقائياً.");
}

TEST(Refresh, TaskbarRestartSendsTheIconAgainWithoutABalloon) {
  const Status up = status("connected");
  IconMemory memory;
  (void)PlanRefresh(memory, &up, true);
  memory.shownIcon.clear();  // what the window does on "TaskbarCreated"
  const RefreshPlan plan = PlanRefresh(memory, &up, true);
  EXPECT_EQ(plan.icon, std::optional<std::string>("on"));
  EXPECT_FALSE(plan.balloon);
}

// --- menu ---

// "1* | - | 2g | {10g 11 12c} | - | 20": ids, * default, g greyed, c checked.
std::string layout(const Menu& menu) {
  auto item = [&](const MenuItem& i) {
    std::string s = std::to_string(i.id);
    if (i.id == menu.defaultId) s += '*';
    if (i.grayed) s += 'g';
    if (i.checked) s += 'c';
    return s;
  };
  std::string out;
  for (const MenuItem& i : menu.items) {
    if (!out.empty()) out += " | ";
    if (i.kind == MenuItem::Kind::Separator) {
      out += "-";
    } else if (i.kind == MenuItem::Kind::Submenu) {
      out += "{";
      for (const MenuItem& sub : i.items) out += (out.back() == '{' ? "" : " ") + item(sub);
      out += "}";
    } else {
      out += item(i);
    }
  }
  return out;
}

TEST(Menu, ItemsFollowTheStatus) {
  Status noLink = status("disconnected", false);
  noLink.mode = "bond";
  Status idle = status("disconnected");
  idle.mode = "failover";
  Status up = status("connected");
  up.mode = "auto";
  Status oddMode = status("connecting");
  oddMode.mode = "AUTO";
  struct Case {
    const char* name;
    const Status* st;
    const char* layout;
    bool rtl;
  } cases[] = {
      {"service stopped", nullptr, "1* | - | 2g | {10g 11g 12g} | - | 20", true},
      {"no device link", &noLink, "1* | - | 2g | {10 11c 12} | - | 20", false},
      {"disconnected", &idle, "1* | - | 2 | {10 11 12c} | - | 20", false},
      {"connected", &up, "1* | - | 3 | {10c 11 12} | - | 20", false},
      {"connecting, unknown mode", &oddMode, "1* | - | 3 | {10 11 12} | - | 20", false},
  };
  for (const Case& c : cases) {
    const Menu menu = BuildMenu(c.st, true);
    EXPECT_EQ(layout(menu), c.layout) << c.name;
    EXPECT_EQ(menu.rtl, c.rtl) << c.name;
  }
}

TEST(Menu, TextsInTheChosenLanguage) {
  const Status idle = status("disconnected");
  const Menu en = BuildMenu(&idle, true);
  ASSERT_EQ(en.items.size(), 6u);
  EXPECT_EQ(en.items[0].text, "Open Kestrune");
  EXPECT_EQ(en.items[2].text, "Connect");
  EXPECT_EQ(en.items[3].text, "Bonding mode");
  EXPECT_EQ(en.items[3].items[0].text, "Automatic");
  EXPECT_EQ(en.items[3].items[1].text, "Maximum speed");
  EXPECT_EQ(en.items[3].items[2].text, "Backup only");
  EXPECT_EQ(en.items[5].text, "Close the tray icon");

  const Status up = status("connected", true, "ar");
  const Menu ar = BuildMenu(&up, true);
  EXPECT_EQ(ar.items[0].text, "فتح Kestrune");
  EXPECT_EQ(ar.items[2].text, "قطع الاتصال");
  EXPECT_EQ(ar.items[3].text, "طريقة الدمج");
  EXPECT_EQ(ar.items[5].text, "إغلاق أيقونة الشريط");
}

TEST(Menu, CommandsAndTheirRequests) {
  using K = Action::Kind;
  struct Case {
    unsigned command;
    K kind;
    std::string_view path;
  } cases[] = {
      {0, K::None, ""},
      {1, K::Open, ""},
      {2, K::Post, "/api/connect"},
      {3, K::Post, "/api/disconnect"},
      {10, K::Post, "/api/mode?m=auto"},
      {11, K::Post, "/api/mode?m=bond"},
      {12, K::Post, "/api/mode?m=failover"},
      {20, K::Quit, ""},
      {4, K::None, ""},
  };
  for (const Case& c : cases) {
    const Action a = ActionFor(c.command);
    EXPECT_EQ(a.kind, c.kind) << c.command;
    EXPECT_EQ(a.path, c.path) << c.command;
  }
}

TEST(CommandLine, OpenFlagIsTheFirstArgumentInAnyCase) {
  using Args = std::vector<std::string_view>;
  struct Case {
    Args args;
    bool open;
  } cases[] = {
      {{}, false},
      {{"--open"}, true},
      {{"--OPEN"}, true},
      {{"--Open", "x"}, true},
      {{"x", "--open"}, false},
      {{"-open"}, false},
      {{"--opened"}, false},
      {{"open"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OpenRequested(c.args), c.open) << (c.args.empty() ? "" : c.args[0]);
  }
}

// --- UTF-16 ---

TEST(UTF16, FitsTheArraysWithoutSplittingAPair) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two units
  const std::string alef = "\xD8\xA7";           // U+0627, one unit, two bytes
  struct Case {
    const char* name;
    std::string text;
    std::size_t capacity;
    std::size_t units;
  } cases[] = {
      {"short", "Kestrune", tray_limits::kTipUnits, 8},
      {"exactly full", std::string(127, 'a'), tray_limits::kTipUnits, 127},
      {"one over", std::string(128, 'a'), tray_limits::kTipUnits, 127},
      {"long", std::string(500, 'a'), tray_limits::kTipUnits, 127},
      {"counts units, not bytes",
       [&] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += alef;
         return s;
       }(),
       tray_limits::kTipUnits, 127},
      {"pair fits at the end", std::string(125, 'a') + emoji, tray_limits::kTipUnits, 127},
      {"pair would be split", std::string(126, 'a') + emoji, tray_limits::kTipUnits, 126},
      {"balloon title", std::string(62, 'a') + emoji + "b", tray_limits::kBalloonTitleUnits, 62},
      {"balloon text", std::string(300, 'a'), tray_limits::kBalloonTextUnits, 255},
  };
  for (const Case& c : cases) {
    const std::u16string fit = FitUTF16(c.text, c.capacity);
    EXPECT_EQ(fit.size(), c.units) << c.name;
    EXPECT_EQ(fit, ToUTF16(c.text).substr(0, c.units)) << c.name;
    ASSERT_FALSE(fit.empty()) << c.name;
    EXPECT_FALSE(fit.back() >= 0xD800 && fit.back() <= 0xDBFF) << c.name << ": lone high surrogate";
  }
}

TEST(UTF16, ConvertsBothWaysAndReplacesBadInput) {
  EXPECT_EQ(ToUTF16("a\xD8\xA7\xF0\x9F\x98\x80"), (std::u16string{u'a', 0x0627, 0xD83D, 0xDE00}));
  EXPECT_EQ(FromUTF16(u"a\u0627\U0001F600"), "a\xD8\xA7\xF0\x9F\x98\x80");
  struct Case {
    const char* utf8;
    std::u16string utf16;
  } bad[] = {
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong "/"
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xF0\x9F\x98", u"\uFFFD\uFFFD\uFFFD"},            // cut short
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const Case& c : bad) EXPECT_EQ(ToUTF16(c.utf8), c.utf16);
  EXPECT_EQ(FromUTF16(std::u16string{u'a', 0xD83D}), "a\xEF\xBF\xBD");
  EXPECT_EQ(FromUTF16(std::u16string{0xDE00, u'b'}),
            "\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace kestrune::tray
