// cli_test.cc: the command line of kestrune-server: exit statuses, where the
// link and the errors go, and the help texts.
#include "server/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"

namespace kestrune::server {
namespace {

namespace fs = std::filesystem;

struct outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readAll(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Standard output goes to out when given (the outcome's out stays empty).
outcome runMain(std::vector<std::string> args, std::FILE* out = nullptr) {
  const bool own = out == nullptr;
  if (own) out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  outcome o;
  o.status = Main(args, out, err);
  if (own) o.out = readAll(out);
  o.err = readAll(err);
  return o;
}

class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    root = fs::temp_directory_path() /
           ("kestrune-cli-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    state = (root / "state").string();
  }
  ~CliTest() override { fs::remove_all(root); }

  fs::path root;
  std::string state;
};

TEST_F(CliTest, AddPrintsOnlyTheLinkOnStandardOutput) {
  ASSERT_EQ(runMain({"init", "-state", state, "-endpoint", "203.0.113.1:4433", "-ports", "5000",
                     "-ports", "5001"})
                .status,
            0);
  const outcome added = runMain({"add", "laptop", "-state", state});  // flags after the name
  ASSERT_EQ(added.status, 0) << added.err;
  auto link = core::ParseLink(added.out);
  ASSERT_TRUE(link) << added.out;
  EXPECT_EQ(link->Ports, (std::vector<int>{5000, 5001}));
  EXPECT_NE(added.err.find("10.77.0.2"), std::string::npos) << added.err;

  const outcome listed = runMain({"list", "-state", state});
  ASSERT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("server key  " + link->ServerKey.String()), std::string::npos);
  EXPECT_NE(listed.out.find(core::PublicKey(link->PrivateKey).String()), std::string::npos);
  EXPECT_EQ(listed.out.find(link->PrivateKey.String()), std::string::npos);
  EXPECT_EQ(runMain({"remove", "-state", state, "laptop"}).status, 0);
}

// The link holds the only copy of the device's private key: a device whose
// link could not be written is not kept.
TEST_F(CliTest, AddWritesTheLinkOrRemovesTheDevice) {
  ASSERT_EQ(runMain({"init", "-state", state, "-endpoint", "203.0.113.1:4433"}).status, 0);
  const std::string file = (root / "laptop.link").string();
  struct addCase {
    const char* name;
    std::vector<std::string> args;
    const char* out;  // standard output: a file name; nullptr: a temporary file
    int status;
    const char* err;      // a part of the error output
    std::size_t devices;  // registered afterwards
  };
  const addCase cases[] = {
      {"standard output is full",
       {"add", "phone", "-state", state},
       "/dev/full",
       1,
       "write: No space left on device; the device was removed again",
       0},
      {"no such folder",
       {"add", "phone", "-state", state, "-out", (root / "no/x.link").string()},
       nullptr,
       1,
       "the device was removed again",
       0},
      {"to a file",
       {"add", "laptop", "-state", state, "-out", file},
       nullptr,
       0,
       "Its link (in ",
       1},
      {"never over an existing file",
       {"add", "phone", "-state", state, "-out", file},
       nullptr,
       1,
       "exists already",
       1},
  };
  for (const addCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* out = c.out != nullptr ? std::fopen(c.out, "w") : nullptr;
    const outcome o = runMain(c.args, out);
    if (out != nullptr) std::fclose(out);
    EXPECT_EQ(o.status, c.status);
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    EXPECT_TRUE(o.out.empty()) << o.out;
    const outcome listed = runMain({"list", "-state", state});
    EXPECT_NE(listed.out.find("devices     " + std::to_string(c.devices)), std::string::npos)
        << listed.out;
  }
  const auto mode = fs::status(file).permissions();
  EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write);
  std::FILE* f = std::fopen(file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  const std::string text = readAll(f);
  auto link = core::ParseLink(text);
  ASSERT_TRUE(link) << text;
  EXPECT_EQ(link->Name, "laptop");
}

TEST_F(CliTest, ExitStatusesTellUsageFromFailure) {
  struct statusCase {
    std::vector<std::string> args;
    int status;
    const char* err;  // a part of the error output
  };
  const statusCase cases[] = {
      {{}, 2, "Usage: kestrune-server COMMAND"},
      {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{"add", "-state", state}, 2, "needs exactly 1 argument"},
      {{"add", "-state", state, "a", "b"}, 2, "needs exactly 1 argument"},
      {{"list", "-nosuch"}, 2, "flag provided but not defined: -nosuch"},
      {{"list", "-state", state}, 1, "kestrune-server: state folder"},
      {{"init", "-state", state}, 1, "kestrune-server: no endpoint"},
      {{"init", "-state", state, "-endpoint", "x.example", "-mtu", "9000"}, 1, "mtu 9000"},
  };
  for (const auto& c : cases) {
    const outcome o = runMain(c.args);
    EXPECT_EQ(o.status, c.status) << c.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
  }
  EXPECT_FALSE(fs::exists(state)) << "a failed first init leaves nothing behind";
}

TEST_F(CliTest, HelpGoesToStandardOutput) {
  const outcome top = runMain({"-h"});
  EXPECT_EQ(top.status, 0);
  for (const char* word : {"init", "add", "list", "remove", "run"})
    EXPECT_NE(top.out.find(std::string("  ") + word), std::string::npos) << word;
  const outcome run = runMain({"run", "-h"});
  EXPECT_EQ(run.status, 0);
  for (const char* flag : {"-listen", "-masquerade", "-state", "-tun"})
    EXPECT_NE(run.out.find(flag), std::string::npos) << flag;
}

}  // namespace
}  // namespace kestrune::server
