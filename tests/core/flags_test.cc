// flags_test.cc: the flag parser of both programs and the duration syntax of
// its duration flags.
#include "core/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::core {
namespace {

using namespace std::chrono_literals;

// ---- Durations ------------------------------------------------------------

TEST(Durations, Parse) {
  const std::pair<std::string_view, Duration> good[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"90s", 90s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"-1.5h", -90min},
      {"+5s", 5s},
      {"300ms", 300ms},
      {"10us", 10us},
      {"10\xc2\xb5s", 10us},
      {"10\xce\xbcs", 10us},
      {"7ns", 7ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.000000001s", 1ns},
      {"100.00000000000000000000001s", 100s},
      {"9223372036854775807ns", Duration{INT64_MAX}},
      {"-9223372036854775808ns", Duration{INT64_MIN}},
  };
  for (const auto& [text, want] : good) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d) << text << ": " << d.error().text;
    EXPECT_EQ(*d, want) << text;
  }
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"90", R"(time: missing unit in duration "90")"},
      {"1m30", R"(time: missing unit in duration "1m30")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& [text, error] : bad) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().text, error);
  }
}

TEST(Durations, Format) {
  const std::pair<Duration, std::string_view> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {90s, "1m30s"},
      {1500ms, "1.5s"},
      {1h, "1h0m0s"},
      {-90min, "-1h30m0s"},
      {100ms, "100ms"},
      {Duration{INT64_MIN}, "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

// ---- The flag parser ------------------------------------------------------

struct TestFlags {
  std::string text;
  bool sw = false;
  Duration dur{};
  multiFlag multi;
  FlagSet set{"test"};
  TestFlags() {
    set.Text("text", &text, "dflt", "a text");
    set.Switch("sw", &sw, false, "a switch");
    set.DurationFlag("dur", &dur, 0ns, "a duration");
    set.Multi("multi", &multi, "a list");
  }
};

struct ParseCase {
  std::vector<std::string> args;
  std::string text;
  bool sw;
  Duration dur;
  std::string multi;
  std::vector<std::string> rest;
};

TEST(FlagSet, ParsesGoodArguments) {
  const ParseCase cases[] = {
      {{}, "dflt", false, 0ns, "", {}},
      {{"-text", "v"}, "v", false, 0ns, "", {}},
      {{"-text=v=w"}, "v=w", false, 0ns, "", {}},
      {{"--text", "v"}, "v", false, 0ns, "", {}},
      {{"-text", "-sw"}, "-sw", false, 0ns, "", {}},  // a value may begin with a dash
      {{"-text="}, "", false, 0ns, "", {}},
      {{"-sw"}, "dflt", true, 0ns, "", {}},
      {{"-sw", "false"}, "dflt", true, 0ns, "", {"false"}},  // a switch takes no separate value
      {{"-sw=false"}, "dflt", false, 0ns, "", {}},
      {{"-sw=1", "-sw=F"}, "dflt", false, 0ns, "", {}},
      {{"-dur", "1m30s"}, "dflt", false, 90s, "", {}},
      {{"-multi", "a", "-multi=b=1.2.3.4:5", "--multi", "c"},
       "dflt",
       false,
       0ns,
       "a,b=1.2.3.4:5,c",
       {}},
      {{"-text", "a", "-text", "b"}, "b", false, 0ns, "", {}},
      {{"word", "-sw"}, "dflt", false, 0ns, "", {"word", "-sw"}},  // stops at the first non-flag
      {{"-sw", "--", "-text", "x"}, "dflt", true, 0ns, "", {"-text", "x"}},
      {{"-", "-sw"}, "dflt", false, 0ns, "", {"-", "-sw"}},
      {{"", "-sw"}, "dflt", false, 0ns, "", {"", "-sw"}},
  };
  for (const auto& c : cases) {
    TestFlags f;
    auto r = f.set.Parse(c.args);
    ASSERT_TRUE(r) << ::testing::PrintToString(c.args) << ": " << r.error().text;
    EXPECT_EQ(*r, FlagSet::Parsed::Ok);
    EXPECT_EQ(f.text, c.text) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.sw, c.sw) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.dur, c.dur) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.multi.String(), c.multi) << ::testing::PrintToString(c.args);
    EXPECT_EQ(std::vector<std::string>(f.set.Args().begin(), f.set.Args().end()), c.rest)
        << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSet, ErrorsAndHelp) {
  const std::pair<std::vector<std::string>, std::string> errors[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-Text", "x"}, "flag provided but not defined: -Text"},
      {{"-text"}, "flag needs an argument: -text"},
      {{"-dur", "90"}, R"(invalid value "90" for flag -dur: time: missing unit in duration "90")"},
      {{"-sw=yes"}, R"(invalid boolean value "yes" for -sw: parse error)"},
      {{"---sw"}, "bad flag syntax: ---sw"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, error] : errors) {
    TestFlags f;
    auto r = f.set.Parse(args);
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error().text, error);
  }
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, {"-help"}, {"--help"}, {"-sw", "-h", "-nope"}}) {
    TestFlags f;
    auto r = f.set.Parse(args);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, FlagSet::Parsed::Help);
  }
}

}  // namespace
}  // namespace kestrune::core
