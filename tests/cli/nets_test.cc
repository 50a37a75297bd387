// nets_test.cc: the `nets` command's output against a platform that serves a
// fixed listing.
#include "cli/nets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/crypto.h"

namespace kestrune::cli {
namespace {

using net::IPv4;
using net::TunDevice;
using net::UdpSocket;
using os::Network;
using os::Platform;

class ListingPlatform final : public Platform {
 public:
  Result<std::vector<Network>> listing;

  Result<std::vector<Network>> Networks() override { return listing; }
  Result<std::unique_ptr<UdpSocket>> Bind(const Network&) override { return Fail("unused"); }
  Result<std::unique_ptr<TunDevice>> CreateTUN(int) override { return Fail("unused"); }
  Result<> ConfigureTUN(TunDevice&, const core::WelcomePayload&) override { return Fail("unused"); }
  Result<> AddServerRoute(const Network&, IPv4) override { return Fail("unused"); }
  void RemoveServerRoute(const Network&, IPv4) override {}
  void Cleanup() override {}
};

// Runs the command into a memory stream; returns what it printed.
std::string run(ListingPlatform& sys, Result<>& result) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  result = runNets(sys, out);
  std::fclose(out);
  std::string text(data, size);
  std::free(data);
  return text;
}

TEST(Nets, PrintsOneAlignedLinePerNetworkInOrder) {
  ListingPlatform sys;
  Network wifi;
  wifi.Kind = "wifi";
  wifi.Name = "wlp2s0";
  wifi.IP = IPv4(192, 168, 1, 23);
  wifi.Gateway = IPv4(192, 168, 1, 1);
  wifi.Desc = "iwlwifi";
  Network longName;
  longName.Kind = "usb";
  longName.Name = "a-name-that-is-longer-than-28-chars";
  longName.IP = IPv4(10, 120, 7, 200);
  longName.Gateway = IPv4(10, 120, 7, 1);
  longName.Desc = "rndis_host";
  sys.listing = std::vector<Network>{wifi, longName};

  Result<> r;
  EXPECT_EQ(run(sys, r),
            "wifi       wlp2s0                       192.168.1.23     gw 192.168.1.1      iwlwifi\n"
            "usb        a-name-that-is-longer-than-28-chars 10.120.7.200     gw 10.120.7.1       "
            "rndis_host\n");
  EXPECT_TRUE(r);
}

TEST(Nets, EmptyListingPrintsTheNoNetworkLine) {
  ListingPlatform sys;
  sys.listing = std::vector<Network>{};
  Result<> r;
  EXPECT_EQ(run(sys, r), "no network with an internet gateway found\n");
  EXPECT_TRUE(r);
}

TEST(Nets, ListingErrorIsReturnedAndNothingPrinted) {
  ListingPlatform sys;
  sys.listing = Fail("listing links: Permission denied");
  Result<> r;
  EXPECT_EQ(run(sys, r), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "listing links: Permission denied");
}

}  // namespace
}  // namespace kestrune::cli
