// cleanup_test.cc: `service cleanup` against a fake Wintun: which calls it
// makes in which situation, and what it tells the user; and the command where
// there is no Wintun at all.
#include "service/cleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace kestrune::service {
namespace {

using ::testing::ElementsAreArray;

class FakeWintun final : public os::windows::WintunDriver {
 public:
  std::string loadError;                         // not empty: Load fails with it
  bool adapterThere = false;                     // a running program holds the adapter
  std::optional<os::windows::SysError> deleted;  // DeleteDriver's failure, if any
  std::vector<std::string> calls;

  Result<> Load() override {
    calls.push_back("Load");
    if (!loadError.empty()) return Fail(loadError);
    return {};
  }
  bool AdapterExists(std::string_view name) override {
    calls.push_back("AdapterExists " + std::string(name));
    return adapterThere;
  }
  os::windows::SysResult<> DeleteDriver() override {
    calls.push_back("DeleteDriver");
    if (deleted) return std::unexpected(*deleted);
    return {};
  }
};

TEST(Cleanup, RemovesTheDriverOnlyWhenTheAdapterIsGone) {
  struct Case {
    const char* name;
    std::string loadError;
    bool adapterThere;
    std::optional<os::windows::SysError> deleteFails;
    std::vector<std::string> calls;
    const char* error;  // null: success
    const char* printed;
  };
  const Case cases[] = {
      {"nothing in use",
       "",
       false,
       std::nullopt,
       {"Load", "AdapterExists Kestrune", "DeleteDriver"},
       nullptr,
       "Wintun driver removed (it stays while another program's adapter uses it)\n"},
      {"no wintun.dll",
       "Unable to load library: The specified module could not be found.",
       false,
       std::nullopt,
       {"Load"},
       "loading wintun.dll: Unable to load library: The specified module could not be found.: "
       "put wintun.dll beside kestrune.exe and run `kestrune service cleanup` again",
       ""},
      {"adapter held by a running kestrune",
       "",
       true,
       std::nullopt,
       {"Load", "AdapterExists Kestrune"},
       "the Kestrune adapter is still in use (by the service or by `kestrune up`): stop it, then "
       "run `kestrune service cleanup` again",
       ""},
      {"driver removal refused",
       "",
       false,
       os::windows::SysError{"WintunDeleteDriver", 5, "Access is denied."},
       {"Load", "AdapterExists Kestrune", "DeleteDriver"},
       "removing the Wintun driver: WintunDeleteDriver: Access is denied.: run `kestrune service "
       "cleanup` again from an administrator console",
       ""},
  };
  for (const Case& c : cases) {
    FakeWintun wintun;
    wintun.loadError = c.loadError;
    wintun.adapterThere = c.adapterThere;
    wintun.deleted = c.deleteFails;
    std::string printed;
    auto r = cleanupCmd(wintun, [&](std::string_view s) { printed += s; });
    EXPECT_THAT(wintun.calls, ElementsAreArray(c.calls)) << c.name;
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, c.error) << c.name;
    }
    EXPECT_EQ(printed, c.printed) << c.name;
  }
}

// The command line's `service cleanup` on this system, which has no Wintun.
TEST(Cleanup, SaysWhyWhereThereIsNoWintun) {
  auto r = cli::runCmd("service", std::vector<std::string>{"cleanup"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "service cleanup: Windows services are not available on this system");
}

}  // namespace
}  // namespace kestrune::service
