// windows_caller_test.cc: who may import a device link into the service: the
// decision on a loopback caller, against a table of connection owners and
// their tokens.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "os/windows/caller.h"

namespace kestrune::os::windows {
namespace {

class FakeLookup final : public CallerLookup {
 public:
  std::map<std::uint16_t, std::uint32_t> owners;  // the peer's port: its process
  std::map<std::uint32_t, TokenFacts> tokens;

  Result<std::uint32_t> OwnerOf(const net::Endpoint& peer, const net::Endpoint&) override {
    auto it = owners.find(peer.port);
    if (it == owners.end()) return Fail("no process owns the connection from " + peer.String());
    return it->second;
  }
  Result<TokenFacts> TokenOf(std::uint32_t pid) override {
    auto it = tokens.find(pid);
    if (it == tokens.end()) return Fail("OpenProcess: Access is denied.");
    return it->second;
  }
};

TEST(CallerIsElevatedAdmin, OnlyAnElevatedTokenOfTheAdministratorsGroup) {
  FakeLookup lookup;
  lookup.owners = {{50001, 10}, {50002, 20}, {50003, 30}, {50004, 40}, {50005, 50}};
  lookup.tokens = {{10, {true, true}},    // elevated administrator
                   {20, {false, true}},   // administrator, not elevated (UAC's filtered token)
                   {30, {false, false}},  // standard user
                   {40, {true, false}}};  // elevated without the group: not an administrator
  struct Case {
    net::Endpoint peer;
    std::optional<bool> admin;  // nullopt: cannot be told
  };
  const net::IPv4 loopback(127, 0, 0, 1);
  const Case cases[] = {
      {{loopback, 50001}, true},
      {{loopback, 50002}, false},
      {{loopback, 50003}, false},
      {{loopback, 50004}, false},
      {{loopback, 50005}, std::nullopt},         // its process is gone or closed to us
      {{loopback, 50009}, std::nullopt},         // no row in the table
      {{net::IPv4(10, 0, 0, 2), 50001}, false},  // not this machine at all
  };
  const net::Endpoint local{loopback, 7777};
  for (const Case& c : cases) {
    auto r = CallerIsElevatedAdmin(lookup, c.peer, local);
    if (!c.admin) {
      EXPECT_FALSE(r) << c.peer.String();
      continue;
    }
    ASSERT_TRUE(r) << c.peer.String() << ": " << r.error().text;
    EXPECT_EQ(*r, *c.admin) << c.peer.String();
  }
}

}  // namespace
}  // namespace kestrune::os::windows
