// fake_platform.cc: the scripted platform of the engine tests.
#include "tests/fakes/fake_platform.h"

#include <algorithm>
#include <utility>

namespace kestrune::fakes {

using net::IPv4;
using os::Network;

FakePlatform::FakePlatform(FakeServer* server) : server_(server) {}

void FakePlatform::SetTunBatch(int packets) {
  std::lock_guard lock(mu_);
  tunBatch_ = packets;
}

void FakePlatform::SetNetworks(std::vector<Network> nets) {
  std::lock_guard lock(mu_);
  nets_ = std::move(nets);
}

void FakePlatform::FailNext(const std::string& op, const std::string& text) {
  std::lock_guard lock(mu_);
  failNext_[op] = text;
}

void FakePlatform::FailAlways(const std::string& op, const std::string& text) {
  std::lock_guard lock(mu_);
  failAlways_[op] = text;
}

void FakePlatform::ClearFailures() {
  std::lock_guard lock(mu_);
  failNext_.clear();
  failAlways_.clear();
}

void FakePlatform::BlockNetworks(bool blocked) {
  {
    std::lock_guard lock(mu_);
    blocked_ = blocked;
  }
  unblocked_.notify_all();
}

std::vector<std::string> FakePlatform::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakePlatform::NetworksCalls() {
  std::lock_guard lock(mu_);
  return networksCalls_;
}

int FakePlatform::MaxConcurrentNetworks() {
  std::lock_guard lock(mu_);
  return maxInNetworks_;
}

bool FakePlatform::NetworksBlocked() {
  std::lock_guard lock(mu_);
  return waiting_;
}

FakeTun* FakePlatform::Tun() {
  std::lock_guard lock(mu_);
  return tun_;
}

FakeSocket* FakePlatform::Socket(const std::string& networkID) {
  std::lock_guard lock(mu_);
  const auto it = sockets_.find(networkID);
  return it == sockets_.end() ? nullptr : it->second;
}

int FakePlatform::SocketsHeld() { return held_->load(); }

bool FakePlatform::Idle() {
  std::lock_guard lock(mu_);
  return std::all_of(sockets_.begin(), sockets_.end(),
                     [](const auto& s) { return s.second->Idle(); }) &&
         (!tunOpen_ || tun_->Idle());
}

Result<> FakePlatform::failure(const std::string& op) {
  if (auto it = failNext_.find(op); it != failNext_.end()) {
    std::string text = std::move(it->second);
    failNext_.erase(it);
    return Fail(std::move(text));
  }
  if (auto it = failAlways_.find(op); it != failAlways_.end()) return Fail(it->second);
  return {};
}

void FakePlatform::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

Result<std::vector<Network>> FakePlatform::Networks() {
  std::unique_lock lock(mu_);
  ++networksCalls_;
  ++inNetworks_;
  maxInNetworks_ = std::max(maxInNetworks_, inNetworks_);
  waiting_ = blocked_;
  unblocked_.wait(lock, [this] { return !blocked_; });
  waiting_ = false;
  --inNetworks_;
  if (auto r = failure("Networks"); !r) return std::unexpected(r.error());
  return nets_;
}

Result<std::unique_ptr<net::UdpSocket>> FakePlatform::Bind(const Network& net) {
  std::lock_guard lock(mu_);
  if (auto r = failure("Bind"); !r) return std::unexpected(r.error());
  calls_.push_back("Bind " + net.ID);
  const net::Endpoint local{net.IP, nextPort_++};
  // The platform forgets a socket when it closes: the engine frees it later.
  held_->fetch_add(1);
  auto socket = std::make_unique<FakeSocket>(
      server_, net, local,
      [this](FakeSocket* closed) {
        std::lock_guard l(mu_);
        calls_.push_back("CloseSocket " + closed->Net().ID);
        if (auto it = sockets_.find(closed->Net().ID); it != sockets_.end() && it->second == closed)
          sockets_.erase(it);
      },
      [held = held_] { held->fetch_sub(1); });
  sockets_[net.ID] = socket.get();
  return std::unique_ptr<net::UdpSocket>(std::move(socket));
}

Result<std::unique_ptr<net::TunDevice>> FakePlatform::CreateTUN(int mtu) {
  std::lock_guard lock(mu_);
  if (auto r = failure("CreateTUN"); !r) return std::unexpected(r.error());
  calls_.push_back("CreateTUN " + std::to_string(mtu));
  const int made = ++tunsMade_;
  auto dev = std::make_unique<FakeTun>(tunBatch_, [this, made] {
    std::lock_guard l(mu_);
    calls_.push_back("CloseTUN");
    if (tunsMade_ == made) tunOpen_ = false;
  });
  tun_ = dev.get();
  tunOpen_ = true;
  return std::unique_ptr<net::TunDevice>(std::move(dev));
}

Result<> FakePlatform::ConfigureTUN(net::TunDevice&, const core::WelcomePayload& welcome) {
  std::lock_guard lock(mu_);
  if (auto r = failure("ConfigureTUN"); !r) return r;
  calls_.push_back("ConfigureTUN " + welcome.Address + " " + std::to_string(welcome.MTU));
  return {};
}

Result<> FakePlatform::AddServerRoute(const Network& net, IPv4 server) {
  std::lock_guard lock(mu_);
  if (auto r = failure("AddServerRoute"); !r) return r;
  calls_.push_back("AddServerRoute " + net.ID + " " + server.String());
  return {};
}

void FakePlatform::RemoveServerRoute(const Network& net, IPv4 server) {
  record("RemoveServerRoute " + net.ID + " " + server.String());
}

void FakePlatform::Cleanup() { record("Cleanup"); }

}  // namespace kestrune::fakes
