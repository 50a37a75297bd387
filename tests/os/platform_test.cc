// platform_test.cc: the portable part of the platform interface: a
// Network's JSON.
#include "os/platform.h"

#include <gtest/gtest.h>

namespace kestrune::os {
namespace {

using net::Endpoint;
using net::IPv4;

TEST(NetworkJson, HasExactlyTheEightKeysInOrder) {
  Network n;
  n.ID = "wlan0/3";
  n.Name = "wlan0";
  n.Desc = "iwlwifi <5GHz> & more";
  n.Kind = "wifi";
  n.IP = IPv4(192, 168, 1, 23);
  n.IfIndex = 3;
  n.LUID = 3;
  n.Speed = 866'700'000;
  n.Remote = Endpoint{IPv4(203, 0, 113, 5), 5000};
  EXPECT_EQ(
      json::Dump(ToJson(n)),
      R"({"id":"wlan0/3","name":"wlan0","description":"iwlwifi \u003c5GHz\u003e \u0026 more","kind":"wifi",)"
      R"("ip":"192.168.1.23","gateway":"","ifIndex":3,"linkSpeed":866700000})");
}

}  // namespace
}  // namespace kestrune::os
