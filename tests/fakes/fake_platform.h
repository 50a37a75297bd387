// fake_platform.h: the platform for engine tests. Serves scripted networks,
// binds fake sockets joined to a FakeServer, makes FakeTun adapters, records
// every call that changes something (so tests can check the order of set-up
// and teardown) and fails on demand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "os/platform.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/fake_tun.h"

namespace kestrune::fakes {

class FakePlatform final : public os::Platform {
 public:
  // server may be null: sockets then send into the void.
  explicit FakePlatform(FakeServer* server = nullptr);

  // Script.
  void SetNetworks(std::vector<os::Network> nets);
  // The next call of op ("Networks", "Bind", "CreateTUN", "ConfigureTUN",
  // "AddServerRoute") fails with text; FailAlways until ClearFailures.
  void FailNext(const std::string& op, const std::string& text);
  void FailAlways(const std::string& op, const std::string& text);
  void ClearFailures();
  // While blocked, Networks waits (to hold a refresh in the middle).
  void BlockNetworks(bool blocked);
  void SetTunBatch(int packets);  // the batch size of adapters made from now on (default 1)

  // Observations. Calls() lists, in order: "Bind <id>", "CloseSocket <id>",
  // "AddServerRoute <id> <server>", "RemoveServerRoute <id> <server>",
  // "CreateTUN <mtu>", "ConfigureTUN <address> <mtu>", "CloseTUN", "Cleanup".
  std::vector<std::string> Calls();
  int NetworksCalls();
  int MaxConcurrentNetworks();                       // the most Networks calls ever running at once
  bool NetworksBlocked();                            // a Networks call is waiting in BlockNetworks
  FakeTun* Tun();                                    // the adapter made last, or null
  FakeSocket* Socket(const std::string& networkID);  // the socket bound last for it, or null
  int SocketsHeld();  // sockets from Bind that their owner has not freed yet, closed or not
  // Every open socket's inbox is empty and its reader waits, and so does the
  // open adapter's (FakeTun::Idle).
  bool Idle();

  // Platform.
  Result<std::vector<os::Network>> Networks() override;
  Result<std::unique_ptr<net::UdpSocket>> Bind(const os::Network& net) override;
  Result<std::unique_ptr<net::TunDevice>> CreateTUN(int mtu) override;
  Result<> ConfigureTUN(net::TunDevice& dev, const core::WelcomePayload& welcome) override;
  Result<> AddServerRoute(const os::Network& net, net::IPv4 server) override;
  void RemoveServerRoute(const os::Network& net, net::IPv4 server) override;
  void Cleanup() override;

 private:
  Result<> failure(const std::string& op);  // requires mu_
  void record(std::string call);

  FakeServer* const server_;

  std::mutex mu_;
  std::condition_variable unblocked_;
  std::vector<os::Network> nets_;                  // guarded by mu_
  std::map<std::string, std::string> failNext_;    // guarded by mu_
  std::map<std::string, std::string> failAlways_;  // guarded by mu_
  std::vector<std::string> calls_;                 // guarded by mu_
  int tunBatch_ = 1;                               // guarded by mu_
  bool blocked_ = false;                           // guarded by mu_
  bool waiting_ = false;                           // guarded by mu_
  int networksCalls_ = 0;                          // guarded by mu_
  int inNetworks_ = 0;                             // guarded by mu_
  int maxInNetworks_ = 0;                          // guarded by mu_
  FakeTun* tun_ = nullptr;                         // guarded by mu_; owned by the engine
  int tunsMade_ = 0;                               // guarded by mu_
  bool tunOpen_ = false;  // guarded by mu_; tun_ is not closed (so not freed) yet
  std::map<std::string, FakeSocket*> sockets_;  // guarded by mu_; owned by the engine
  std::uint16_t nextPort_ = fake_net_limits::kFirstLocalPort;  // guarded by mu_
  // Shared with the sockets, which may outlive this object.
  const std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace kestrune::fakes
