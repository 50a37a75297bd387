// import_stdin_test.cc: `kestrune import -` takes the link from standard
// input (as the installer passes it, so it never shows in a command line):
// the program itself, with its input from a file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/config.h"
#include "tests/support/support.h"

namespace kestrune::cli {
namespace {

namespace fs = std::filesystem;
using support::readAll;
using support::TempDir;

constexpr std::string_view kLink =
    "kestrune://"
    "eyJuIjoibGFwdG9wIiwiZSI6InZwbi5leGFtcGxlLm5ldDo0NDMzIiwicCI6WzQ0MzQsNDQzNV0sInMiOiIzcDdiZlh0OX"
    "diVFRX"
    "MkhDN09RMU56K0RROGhiZUdkTnJmeCtGRytJSzA4PSIsImsiOiJkd2R0Q25NWXBYMDhGc0Z5VWJKbVJkOU1MNGZyd0prcX"
    "NYZjdwUjI1TENvPSJ9";

struct Outcome {
  int status = -1;
  std::string out, err;
};

// kestrune import - -config x.json in dir, with input on its standard input.
Outcome importFromStdin(const fs::path& dir, const std::string& input) {
  std::ofstream(dir / "in", std::ios::binary) << input;
  const std::string command = "cd '" + dir.string() +
                              "' && '" KESTRUNE_BIN_DIR
                              "/cli/kestrune' import - -config x.json <in >out 2>err";
  const int raw = std::system(command.c_str());
  Outcome r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = readAll(dir / "out");
  r.err = readAll(dir / "err");
  return r;
}

TEST(ImportFromStdin, ReadsTheLinkWithoutItsLineEnds) {
  for (const std::string& input :
       {std::string(kLink), std::string(kLink) + "\r\n", "  " + std::string(kLink) + "\n\n"}) {
    TempDir dir;
    const Outcome r = importFromStdin(dir.path(), input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "saved device \"laptop\" for server vpn.example.net:4433 to x.json\n");
    auto want = core::ParseLink(std::string(kLink));
    ASSERT_TRUE(want);
    EXPECT_EQ(readAll(dir.path() / "x.json"), core::EncodeFile(*want));
  }
}

TEST(ImportFromStdin, NothingOrNoLinkIsTheLinkError) {
  for (const std::string input : {"", "\r\n", "-"}) {
    TempDir dir;
    const Outcome r = importFromStdin(dir.path(), input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrune: not a kestrune:// link\n");
    EXPECT_FALSE(fs::exists(dir.path() / "x.json"));
  }
}

}  // namespace
}  // namespace kestrune::cli
