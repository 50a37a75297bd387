// platform.cc: the Windows platform. Until the adapter, binding and route
// code for Windows lands, every operation reports that it is not available, so
// the commands that need the system end with a clear error instead of acting.
#include "os/platform.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::os {

using net::IPv4;
using net::TunDevice;
using net::UdpSocket;

namespace {

constexpr std::string_view kUnavailable = "not available on Windows in this build";

class winSys final : public Platform {
 public:
  Result<std::vector<Network>> Networks() override { return fail("listing networks"); }
  Result<std::unique_ptr<UdpSocket>> Bind(const Network&) override { return fail("binding"); }
  Result<std::unique_ptr<TunDevice>> CreateTUN(int) override {
    return fail("creating the adapter");
  }
  Result<> ConfigureTUN(TunDevice&, const core::WelcomePayload&) override {
    return fail("configuring the adapter");
  }
  Result<> AddServerRoute(const Network&, IPv4) override { return fail("adding a route"); }
  void RemoveServerRoute(const Network&, IPv4) override {}
  void Cleanup() override {}

 private:
  static std::unexpected<Error> fail(std::string_view what) {
    return Fail(std::string(what) + ": " + std::string(kUnavailable));
  }
};

}  // namespace

std::unique_ptr<Platform> newPlatform(bool, std::vector<std::string>) {
  return std::make_unique<winSys>();
}

}  // namespace kestrune::os
