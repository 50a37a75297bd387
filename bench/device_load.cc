// device_load.cc: many simulated devices against a real kestrune-server over
// real UDP sockets, for bench/many_devices.sh. Each device is the core's
// client side: a hello (Noise IK), a client-role Session with one path, its
// own socket bound to its own source address, and the session's timers
// (pings every 200 ms). The first SENDERS devices then send tunnelled UDP
// packets at a fixed rate. Linux only; one thread with epoll.
//
//   device_load LINKS SERVER_IP SOURCE_BASE N SENDERS IDLE_S TRAFFIC_S PPS
//
// LINKS: a file with one device link a line (kestrune-server add), at least
// N. SOURCE_BASE: the first of N consecutive source addresses (the lab makes
// them local). Prints "connected N in S s", then "idle", "traffic" and "done"
// as each phase starts, flushed, so the script can measure the server at
// each; a phase ends after its seconds whatever happens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/crypto.h"
#include "core/primitives.h"
#include "core/session.h"
#include "core/wire.h"
#include "net/addr.h"

namespace {

using namespace kestrune;
using namespace std::chrono_literals;

constexpr auto kTimerPeriod = 5ms;    // sessions' timers, as the engine's tick
constexpr auto kHelloRetry = 1s;      // a hello without an answer is sent again
constexpr auto kConnectLimit = 120s;  // the connect phase ends here in any case
constexpr std::size_t kPacketBytes = 1200;
constexpr std::uint16_t kSinkPort = 9;  // discard: the server's TUN side drops them

struct udpPath final : core::Transport {
  int fd = -1;
  sockaddr_in to{};
  Result<> Send(core::ByteView d) override {
    if (::sendto(fd, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) < 0)
      return Fail(std::string("sendto: ") + std::strerror(errno));
    return {};
  }
};

struct device {
  core::ClientConfig cfg;
  udpPath path;
  core::ClientHandshake hs;
  bool asked = false;
  TimePoint askedAt;
  std::unique_ptr<core::Session> session;
  net::IPv4 tunnelIP;
  std::uint64_t received = 0;
};

// A UDP packet from the device's tunnel address to the gateway's discard port.
core::Bytes udpPacket(net::IPv4 src, net::IPv4 dst) {
  core::Bytes p(kPacketBytes, 0);
  p[0] = 0x45;
  core::PutU16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 17;
  const auto s = src.Bytes(), d = dst.Bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  core::PutU16(p.data() + 20, 40000);
  core::PutU16(p.data() + 22, kSinkPort);
  core::PutU16(p.data() + 24, static_cast<std::uint16_t>(p.size() - 20));
  return p;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: device_load LINKS SERVER_IP SOURCE_BASE N SENDERS IDLE_S TRAFFIC_S PPS\n");
    return 2;
  }
  if (!core::crypto::Init()) return 1;
  const auto server = net::ParseIPv4(argv[2]);
  const auto base = net::ParseIPv4(argv[3]);
  const std::size_t n = std::stoul(argv[4]);
  const std::size_t senders = std::stoul(argv[5]);
  const auto idle = std::chrono::seconds(std::stoi(argv[6]));
  const auto traffic = std::chrono::seconds(std::stoi(argv[7]));
  const double pps = std::stod(argv[8]);
  if (!server || !base) {
    std::fprintf(stderr, "device_load: bad address\n");
    return 2;
  }

  std::vector<std::unique_ptr<device>> devs;
  std::ifstream links(argv[1]);
  for (std::string line; devs.size() < n && std::getline(links, line);) {
    auto cfg = core::ParseLink(line);
    if (!cfg) {
      std::fprintf(stderr, "device_load: %s\n", cfg.error().text.c_str());
      return 1;
    }
    auto d = std::make_unique<device>();
    d->cfg = std::move(*cfg);
    devs.push_back(std::move(d));
  }
  if (devs.size() < n) {
    std::fprintf(stderr, "device_load: only %zu links\n", devs.size());
    return 1;
  }

  const int ep = epoll_create1(0);
  for (std::size_t i = 0; i < n; ++i) {
    device& d = *devs[i];
    d.path.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(base->Uint() + static_cast<std::uint32_t>(i));
    if (d.path.fd < 0 ||
        ::bind(d.path.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      std::fprintf(stderr, "device_load: socket %zu: %s\n", i, std::strerror(errno));
      return 1;
    }
    const auto colon = d.cfg.Endpoint.rfind(':');
    d.path.to.sin_family = AF_INET;
    d.path.to.sin_addr.s_addr = htonl(server->Uint());
    d.path.to.sin_port =
        htons(static_cast<std::uint16_t>(std::stoi(d.cfg.Endpoint.substr(colon + 1))));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, d.path.fd, &ev);
  }

  const SteadyClock clock;
  const TimePoint start = clock.Now();
  std::size_t connected = 0;
  enum class phase { Connect, Idle, Traffic } ph = phase::Connect;
  TimePoint phaseEnd = start + kConnectLimit;
  TimePoint nextTimer = start;
  double sendCredit = 0;
  TimePoint lastSend = start;
  std::uint64_t sent = 0;
  std::vector<std::uint8_t> buf(core::wire::kMaxDatagramBytes);
  std::vector<epoll_event> events(256);
  std::optional<net::IPv4> sink;  // the gateway, from the first welcome
  std::size_t nextSender = 0;

  for (;;) {
    TimePoint now = clock.Now();
    if (ph == phase::Connect && (connected == n || now >= phaseEnd)) {
      say("connected " + std::to_string(connected) + " in " + std::to_string(Seconds(now - start)) +
          " s");
      say("idle");
      ph = phase::Idle;
      phaseEnd = now + idle;
    } else if (ph == phase::Idle && now >= phaseEnd) {
      say("traffic");
      ph = phase::Traffic;
      phaseEnd = now + traffic;
      lastSend = now;
    } else if (ph == phase::Traffic && now >= phaseEnd) {
      break;
    }

    for (auto& dp : devs) {  // hellos, sent again while unanswered
      device& d = *dp;
      if (d.session || (d.asked && now - d.askedAt < kHelloRetry)) continue;
      const std::string hello =
          core::Encode(core::MakeHello("load", std::chrono::system_clock::now()));
      auto st = core::NewClientHandshake(
          {reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()}, d.cfg.PrivateKey,
          d.cfg.ServerKey);
      if (!st) continue;
      d.hs = std::move(st->handshake);
      core::Bytes frame{core::TypeHello, 1};
      frame.insert(frame.end(), st->message.begin(), st->message.end());
      (void)d.path.Send(frame);
      d.asked = true;
      d.askedAt = now;
    }

    const int got = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1);
    for (int e = 0; e < got; ++e) {
      device& d = *devs[events[static_cast<std::size_t>(e)].data.u64];
      for (;;) {
        const ssize_t len = ::recv(d.path.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (len <= 0) break;
        const std::span<std::uint8_t> dg(buf.data(), static_cast<std::size_t>(len));
        if (dg[0] == core::TypeWelcome && !d.session && dg.size() > 2) {
          auto fin = d.hs.Finish(core::ByteView(dg).subspan(2));
          if (!fin) continue;
          auto w = core::DecodeWelcome(std::string_view(
              reinterpret_cast<const char*>(fin->payload.data()), fin->payload.size()));
          if (!w || !w->Error.empty()) continue;
          auto s = core::NewSession(
              w->Session, false, [&d](core::ByteView p) { d.received += p.size(); }, fin->keys,
              clock);
          if (!s) continue;
          d.session = std::move(*s);
          d.session->AddPath(1, "load", &d.path);
          d.tunnelIP = *net::ParseIPv4(w->Address.substr(0, w->Address.find('/')));
          if (!sink) {
            if (auto g = net::ParseIPv4(w->Gateway)) sink = *g;
          }
          ++connected;
        } else if (dg[0] == core::TypeSealed && d.session) {
          if (auto h = core::ParseHeader(dg))
            (void)d.session->Receive(dg, h->session, h->path, h->counter, nullptr);
        }
      }
    }

    now = clock.Now();
    if (now >= nextTimer) {
      for (auto& dp : devs) {
        if (dp->session) dp->session->Tick(now);
      }
      nextTimer = now + kTimerPeriod;
    }
    if (ph == phase::Traffic && senders > 0 && sink) {
      sendCredit += Seconds(now - lastSend) * pps * static_cast<double>(senders);
      lastSend = now;
      for (; sendCredit >= 1; sendCredit -= 1, nextSender = (nextSender + 1) % senders) {
        device& d = *devs[nextSender];
        if (!d.session) continue;
        d.session->SendIP(udpPacket(d.tunnelIP, *sink));
        ++sent;
      }
    }
  }
  say("done: sent " + std::to_string(sent) + " packets of " + std::to_string(kPacketBytes) +
      " bytes");
  for (auto& dp : devs) {
    if (dp->session) dp->session->Close();
  }
  return 0;
}
