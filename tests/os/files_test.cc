// files_test.cc: the one reader of whole files and the private-file writer
// with its folders, on the real file system.
#include "os/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/support.h"

namespace kestrune::os {
namespace {

namespace fs = std::filesystem;
using support::modeOf;
using support::readAll;
using support::TempDir;

TEST(ReadFile, WholeFilesAndWhyOneCannotBeRead) {
  TempDir dir;
  const fs::path file = dir.path() / "data";
  const std::string data(40000, 'x');  // more than one read's worth
  std::ofstream(file, std::ios::binary) << data;
  fs::create_symlink(file, dir.path() / "link");

  auto whole = ReadFile(file.string());
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, data);
  EXPECT_TRUE(ReadFile(file.string(), {.maxBytes = data.size()}));
  EXPECT_TRUE(ReadFile((dir.path() / "link").string()));

  struct Case {
    const char* name;
    fs::path path;
    ReadOptions options;
    ReadFailure::Step step;
    bool notFound;
    std::string words;  // ReadError's text
  };
  const Case cases[] = {
      {"missing",
       dir.path() / "none",
       {},
       ReadFailure::Step::Open,
       true,
       "open " + (dir.path() / "none").string() + ": No such file or directory"},
      {"too large",
       file,
       {.maxBytes = data.size() - 1},
       ReadFailure::Step::TooLarge,
       false,
       "read " + file.string() + ": file too large"},
      {"a link refused",
       dir.path() / "link",
       {.noFollow = true},
       ReadFailure::Step::Open,
       false,
       "open " + (dir.path() / "link").string() + ": Too many levels of symbolic links"},
      {"a folder",
       dir.path(),
       {},
       ReadFailure::Step::Read,
       false,
       "read " + dir.path().string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    auto r = ReadFile(c.path.string(), c.options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().step, c.step) << c.name;
    EXPECT_EQ(r.error().notFound, c.notFound) << c.name;
    EXPECT_EQ(ReadError(c.path.string(), r.error()).text, c.words) << c.name;
  }
}

TEST(PrivateFiles, ReplacesAtomicallyWithOwnerOnlyModes) {
  TempDir dir;
  const fs::path folder = dir.path() / "a" / "b";
  ASSERT_TRUE(MakePrivateDirs(folder.string()));
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);
  ASSERT_TRUE(MakePrivateDirs(folder.string())) << "an existing folder is fine";

  const fs::path file = folder / "config.json";
  std::ofstream(file) << "old content that is longer";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  ASSERT_TRUE(WritePrivateFile(file.string(), "new"));
  EXPECT_EQ(readAll(file), "new");
  EXPECT_EQ(modeOf(file), 0600u) << "a replaced file must not keep a wider mode";
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1)
      << "no temporary file may be left";

  auto noFolder = WritePrivateFile((dir.path() / "none" / "x.json").string(), "x");
  ASSERT_FALSE(noFolder);
  EXPECT_NE(noFolder.error().text.find("x.json"), std::string::npos) << noFolder.error().text;

  std::ofstream(dir.path() / "plain") << "x";
  auto underFile = MakePrivateDirs((dir.path() / "plain" / "sub").string());
  ASSERT_FALSE(underFile);
}

}  // namespace
}  // namespace kestrune::os
