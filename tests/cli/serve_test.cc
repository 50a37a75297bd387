// serve_test.cc: the device switch of up and serve: telling a paced switch
// that was given from one left out, and serve recording only a given one in
// the manager's settings file.
#include "cli/serve.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cli/up.h"
#include "tests/fakes/fake_platform.h"
#include "tests/support/support.h"

namespace kestrune::cli {
namespace {

using support::readAll;
using support::TempDir;

TEST(PacedSwitch, OnlyASwitchThatIsGivenCounts) {
  struct Case {
    std::vector<std::string> args;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"-mode", "bond", "-full-route"}, std::nullopt},
      {{"-paced"}, true},
      {{"--paced", "-mode", "bond"}, true},
      {{"-paced=true"}, true},
      {{"-paced=false"}, false},
      {{"-paced", "-paced=false"}, false},    // the last one counts
      {{"-config", "-paced"}, std::nullopt},  // the config flag's value
      {{"extra", "-paced"}, std::nullopt},    // flags end at the first other argument
      {{"--", "-paced"}, std::nullopt},
      {{"-paced=maybe"}, std::nullopt},  // does not parse
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(pacedSwitch("serve", c.args), c.want) << joined;
  }
}

// A switch given to serve is saved; serve without one keeps what was saved,
// and a file written before the switch existed reads as off.
TEST(ServeCommand, RecordsAGivenPacedSwitchAndKeepsTheSavedOneOtherwise) {
  TempDir dir;
  const std::string cfgPath = (dir.path() / "Kestrune" / "config.json").string();
  const std::filesystem::path settings = dir.path() / "Kestrune" / "settings.json";
  std::filesystem::create_directories(settings.parent_path());
  { std::ofstream(settings) << R"({"mode":"bond","autoConnect":false})"; }
  struct Step {
    std::vector<std::string> args;
    bool paced;  // in the settings file afterwards
  };
  const Step steps[] = {
      {{"-api", "127.0.0.1:0"}, false},      {{"-paced"}, true},
      {{"-mode", "failover"}, true},         {{"-paced=false"}, false},
      {{"-paced=true", "-for", "1s"}, true},
  };
  fakes::FakePlatform platform;
  for (const Step& s : steps) {
    auto mgr = client::NewManager(cfgPath, platform);
    recordPaced(*mgr, s.args);
    const client::Settings saved = client::DecodeSettings(readAll(settings));
    std::string joined;
    for (const std::string& a : s.args) joined += a + " ";
    EXPECT_EQ(saved.Paced, s.paced) << joined;
    EXPECT_EQ(saved.Mode, "bond") << joined;  // the rest stays as it was
    EXPECT_FALSE(saved.AutoConnect) << joined;
  }
}

}  // namespace
}  // namespace kestrune::cli
