// run_loop_test.cc: Server::Run with its tasks on real loopback sockets while
// a device exchanges traffic with it, the TUN side pushes packets at the
// device and the device list is replaced, all at once; then a clean stop.
// Once with every packet sent at once, once with the run command's sending
// (the send queue and delay evening, bulk packets through the pacer's
// thread). Meant to be run under the thread sanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/primitives.h"
#include "core/session.h"
#include "os/server_host.h"
#include "server/server.h"

namespace kestrune::server {
namespace {

using namespace std::chrono_literals;
using core::Bytes;
using core::ByteView;
using net::Endpoint;
using net::IPv4;

constexpr int kPackets = 2000;  // each way
constexpr auto kSettle = 5s;    // longest wait for traffic to arrive

const IPv4 kLoopback(127, 0, 0, 1);

// A small UDP packet (interactive), or a TCP segment with payload (bulk).
Bytes ipPacket(IPv4 src, IPv4 dst, std::uint16_t n, bool bulk) {
  Bytes p(bulk ? 1200 : 100, 0);
  p[0] = 0x45;
  core::PutU16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
  core::PutU16(p.data() + 4, n);
  p[8] = 64;
  p[9] = bulk ? 6 : 17;
  if (bulk) p[20 + 12] = 5 << 4;
  const auto s = src.Bytes(), d = dst.Bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  return p;
}

struct loopPath final : core::Transport {
  std::unique_ptr<net::UdpSocket> sock;
  Endpoint remote;
  Result<> Send(ByteView d) override { return sock->SendTo(d, remote); }
};

struct Sending {
  const char* name;
  core::SendOptions send;
  bool bulk;
};

class RunLoop : public ::testing::TestWithParam<Sending> {};

TEST_P(RunLoop, CarriesTrafficBothWaysWhileTheDeviceListChanges) {
  const Sending& c = GetParam();
  ASSERT_TRUE(core::crypto::Init());
  SetLogSink([](std::string_view) {});
  const core::Key serverKey = NewPrivateKey(), deviceKey = NewPrivateKey();
  const TunnelNet net = *ParseTunnelNet("10.90.0.0/24");
  const IPv4 me(10, 90, 0, 2), far(192, 0, 2, 1);
  const std::vector<Device> devices = {{"d", core::PublicKey(deviceKey), me}};

  std::vector<std::unique_ptr<net::UdpSocket>> owned;
  std::vector<net::UdpSocket*> sockets;
  for (int i = 0; i < 2; ++i) {
    auto s = os::ListenUdp(kLoopback, 0);
    ASSERT_TRUE(s) << s.error().text;
    sockets.push_back(s->get());
    owned.push_back(std::move(*s));
  }
  const SteadyClock clock;
  Server srv(ServerConfig{serverKey, net, {}, 1420, c.send}, sockets, nullptr, clock);
  srv.SetDevices(devices);
  std::jthread runner([&](std::stop_token st) { srv.Run(st); });

  // The device: one path per server socket, the hello on both.
  std::vector<std::unique_ptr<loopPath>> paths;
  for (int i = 0; i < 2; ++i) {
    auto p = std::make_unique<loopPath>();
    auto s = os::ListenUdp(kLoopback, 0);
    ASSERT_TRUE(s);
    p->sock = std::move(*s);
    p->remote = sockets[static_cast<std::size_t>(i)]->LocalAddr();
    paths.push_back(std::move(p));
  }
  const std::string hello = core::Encode(core::MakeHello("loop", std::chrono::system_clock::now()));
  auto start = core::NewClientHandshake(
      ByteView(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()), deviceKey,
      core::PublicKey(serverKey));
  ASSERT_TRUE(start);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    Bytes d{core::TypeHello, static_cast<std::uint8_t>(i + 1)};
    d.insert(d.end(), start->message.begin(), start->message.end());
    ASSERT_TRUE(paths[i]->Send(d));
  }
  std::vector<std::uint8_t> buf(core::wire::kMaxDatagramBytes);
  Endpoint from;
  auto n = paths[0]->sock->RecvFrom(buf, from);
  ASSERT_TRUE(n && *n > 2 && buf[0] == core::TypeWelcome);
  auto done = start->handshake.Finish(ByteView(buf.data(), *n).subspan(2));
  ASSERT_TRUE(done);
  auto welcome = core::DecodeWelcome(
      std::string_view(reinterpret_cast<const char*>(done->payload.data()), done->payload.size()));
  ASSERT_TRUE(welcome && welcome->Error.empty());

  std::atomic<int> received{0};
  auto session = core::NewSession(
      welcome->Session, false, [&](ByteView) { received.fetch_add(1); }, done->keys, clock);
  ASSERT_TRUE(session);
  core::Session& s = **session;
  core::Pacer pacer(clock);
  s.SetPacer(&pacer);
  s.SetSendOptions(c.send);
  for (std::size_t i = 0; i < paths.size(); ++i)
    s.AddPath(static_cast<std::uint8_t>(i + 1), "p", paths[i].get());

  std::atomic<bool> stop{false};
  std::vector<std::thread> tasks;
  for (auto& p : paths) {
    tasks.emplace_back([&, path = p.get()] {
      std::vector<std::uint8_t> b(core::wire::kMaxDatagramBytes);
      while (!stop.load()) {
        Endpoint f;
        auto got = path->sock->RecvFrom(b, f);
        if (!got) {
          if (net::IsClosed(got.error())) return;
          continue;
        }
        auto h = core::ParseHeader(ByteView(b.data(), *got));
        if (b[0] == core::TypeSealed && h && h->session == s.ID)
          (void)s.Receive(std::span(b.data(), *got), h->session, h->path, h->counter, path);
      }
    });
  }
  tasks.emplace_back([&] {
    while (!stop.load()) {
      s.Tick(clock.Now());
      std::this_thread::sleep_for(5ms);
    }
  });

  // Traffic both ways and device list changes, all at once.
  std::thread up([&] {
    for (int i = 0; i < kPackets; ++i) {
      s.SendIP(ipPacket(me, far, static_cast<std::uint16_t>(i), c.bulk));
      if (i % 100 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::thread down([&] {
    for (int i = 0; i < kPackets; ++i) {
      srv.HandleTunPacket(ipPacket(far, me, static_cast<std::uint16_t>(i), c.bulk));
      if (i % 100 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::thread admin([&] {
    for (int i = 0; i < 50; ++i) {
      srv.SetDevices(devices);
      (void)srv.Sessions();
      (void)srv.Counters();
      std::this_thread::sleep_for(1ms);
    }
  });
  up.join();
  down.join();
  admin.join();

  std::size_t atTun = 0;
  const auto deadline = std::chrono::steady_clock::now() + kSettle;
  while (std::chrono::steady_clock::now() < deadline &&
         (atTun < kPackets / 2 || received.load() < kPackets / 2)) {
    atTun += srv.TakeTunQueue().size();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(atTun, static_cast<std::size_t>(kPackets / 2));
  EXPECT_GE(received.load(), kPackets / 2);
  EXPECT_EQ(srv.Sessions().size(), 1u) << "an unchanged device list keeps the session";

  runner.request_stop();
  runner.join();
  EXPECT_TRUE(srv.Sessions().empty()) << "Run closes the sessions when it ends";
  s.Close();
  stop.store(true);
  for (auto& p : paths) p->sock->Close();
  for (auto& t : tasks) t.join();
  SetLogSink(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Sending, RunLoop,
    ::testing::Values(Sending{"AtOnce", {}, false},
                      Sending{"QueuedAndEvened", {.queue = true, .evenDelays = true}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::server
