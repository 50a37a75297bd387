// up.cc: the foreground run: the `up` command, its status API and its
// console line. Both companions only read the client's status or set its
// mode; they keep no state of their own. The status API answers only
// loopback callers, through the control API's Host and Origin checks.
#include "cli/up.h"

#include <httplib.h>  // first: on Windows it must include winsock2.h before windows.h

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "cli/checks.h"
#include "client/manager.h"
#include "core/flags.h"
#include "core/json.h"
#include "core/log.h"
#include "os/platform.h"
#include "os/sockets.h"

namespace kestrune::cli {

using namespace up_limits;

namespace {

// httplib waits with a millisecond count in an int: this is "no limit" for it.
constexpr std::chrono::hours kNoTimeLimit{24 * 20};

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string megabits(double bytesPerSec) { return fixed(bytesPerSec * kMegabitsPerByte, 1); }

// "host:port" or "[host]:port", the port 0 to 65535.
Result<std::pair<std::string, int>> splitListen(std::string_view address) {
  const auto bad = [&](std::string_view why) {
    return Fail("listen tcp " + std::string(address) + ": " + std::string(why));
  };
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  int n = -1;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535)
    return bad("invalid port " + Quote(port));
  return std::pair<std::string, int>(host.empty() ? "0.0.0.0" : std::string(host), n);
}

void postOnly(const httplib::Request&, httplib::Response& res) {
  res.status = 405;
  res.set_content("POST only\n", "text/plain; charset=utf-8");
}

}  // namespace

// ---- Console line -----------------------------------------------------------------

std::string pathLine(const core::PathStats& p) {
  const std::string_view name(p.Name.data(), std::min(p.Name.size(), kPathNameBytes));
  std::string line = std::string(name) + " " + (p.Alive ? "up" : "DOWN") + " " + megabits(p.RxBps) +
                     "/" + megabits(p.TxBps) + " Mb/s " + fixed(p.RTTms, 0) + "ms";
  if (p.Mtu != 0) line += " mtu " + std::to_string(p.Mtu);
  return line;
}

std::optional<std::string> consoleLine(const client::Status& st) {
  if (!st.Session) return std::nullopt;
  std::vector<core::PathStats> paths = st.Session->Paths;
  std::sort(paths.begin(), paths.end(),
            [](const core::PathStats& a, const core::PathStats& b) { return a.ID < b.ID; });
  std::string joined;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) joined += " | ";
    joined += pathLine(paths[i]);
  }
  return "down " + megabits(st.Session->RxBps) + " Mb/s  up " + megabits(st.Session->TxBps) +
         " Mb/s | " + joined;
}

void printLoop(client::Client& client, std::stop_token stop, Duration period) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    cv.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    if (auto line = consoleLine(client.Status())) Log(*line);
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next <= now) next = now + period;
  }
}

// ---- Status API -------------------------------------------------------------------

StatusAPI::StatusAPI(client::Client& client)
    : client_(client), srv_(std::make_unique<httplib::Server>()) {
  // Before routing, so that no path (an unknown one included) answers a
  // request from a foreign host or page.
  srv_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (gate_.CheckHost(req, res) && gate_.CheckOrigin(req, res))
      return httplib::Server::HandlerResponse::Unhandled;
    return httplib::Server::HandlerResponse::Handled;
  });
  const auto status = [this](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(json::Dump(ToJson(client_.Status())) + "\n", "application/json");
  };
  srv_->Get("/api/status", status);
  srv_->Post("/api/status", status);
  srv_->Put("/api/status", status);
  srv_->Patch("/api/status", status);
  srv_->Delete("/api/status", status);
  srv_->Options("/api/status", status);

  srv_->Post("/api/mode", [this](const httplib::Request& req, httplib::Response& res) {
    if (!gate_.CheckGuard(req, res)) return;
    client_.SetMode(core::ParseMode(req.get_param_value("m")));
    res.status = 204;
  });
  srv_->Get("/api/mode", postOnly);
  srv_->Put("/api/mode", postOnly);
  srv_->Patch("/api/mode", postOnly);
  srv_->Delete("/api/mode", postOnly);
  srv_->Options("/api/mode", postOnly);

  // httplib's default adds SO_REUSEPORT, which would let a second program
  // bind the same address and share its requests; an address in use must fail.
  srv_->set_socket_options(
      [](socket_t sock) { os::ListenAlone(static_cast<os::SocketHandle>(sock)); });
  srv_->set_read_timeout(kHeaderReadLimit);
  srv_->set_write_timeout(kNoTimeLimit);
}

StatusAPI::~StatusAPI() { Stop(); }

Result<> StatusAPI::Bind(std::string_view address) {
  auto hp = splitListen(address);
  if (!hp) return std::unexpected(hp.error());
  address_ = std::string(address);
  errno = 0;
  if (hp->second == 0) {
    port_ = srv_->bind_to_any_port(hp->first);
  } else if (srv_->bind_to_port(hp->first, hp->second)) {
    port_ = hp->second;
  }
  if (port_ > 0) {
    gate_ = client::LoopbackGate(std::to_string(port_));
    return {};
  }
  const int err = errno;
  return Fail("listen tcp " + address_ + ": " +
              (err != 0 ? std::string(std::strerror(err)) : std::string("cannot listen")));
}

Result<> StatusAPI::Serve() {
  if (!srv_->listen_after_bind()) return Fail("serving " + address_ + " ended with an error");
  return {};
}

bool StatusAPI::Running() const { return srv_->is_running(); }

void StatusAPI::Stop() { srv_->stop(); }

void serveAPI(client::Client& client, const std::string& address) {
  StatusAPI api(client);
  if (auto r = api.Bind(address); !r) {
    Log("status API: " + r.error().text);
    return;
  }
  if (auto r = api.Serve(); !r) Log("status API: " + r.error().text);
}

// ---- The command --------------------------------------------------------------------

std::optional<bool> pacedSwitch(std::string_view command, std::span<const std::string> args) {
  // Parsed twice with opposite defaults: an absent switch reads as each
  // default, a given one as its own value both times.
  bool low = false;
  bool high = true;
  CommonFlags withLow(command);
  CommonFlags withHigh(command);
  withLow.set.Switch(paced_flag::kName, &low, false, "");
  withHigh.set.Switch(paced_flag::kName, &high, true, "");
  if (!withLow.set.Parse(args) || !withHigh.set.Parse(args) || low != high) return std::nullopt;
  return low;
}

Result<> cmdUp(Invocation& inv, std::span<const std::string> args) {
  bool paced = false;
  inv.flags.set.Switch(paced_flag::kName, &paced, false, paced_flag::kUpHelp);
  inv.ParseFlags(args);
  const CommonFlags& flags = inv.flags;
  RequireLoopbackAPI(flags);
  if (auto r = RequireElevated("up"); !r) return r;
  auto cfg = LoadDeviceConfig(flags);
  if (!cfg) return std::unexpected(cfg.error());

  // Shared with the status API's task, which is not waited for and may
  // outlive this call until the process ends.
  struct running {
    std::unique_ptr<os::Platform> sys;
    std::unique_ptr<client::Client> client;
  };
  auto run = std::make_shared<running>();
  run->sys = os::newPlatform(flags.fullRoute, flags.iface.values);
  run->client = client::NewClient(*run->sys, core::ParseMode(flags.mode), std::move(*cfg));
  run->client->SetSendOptions(client::PacedSending(paced));

  os::RunContext& ctx = inv.Context();
  if (flags.forDuration > Duration::zero()) {
    ctx.CancelAfter(flags.forDuration);
    Log("test run: stops by itself after " + core::FormatDuration(flags.forDuration));
  }
  client::Client& client = *run->client;
  std::jthread timers([&client, stop = ctx.Token()] { client.Timers(stop); });
  std::jthread printer([&client, stop = ctx.Token()] { printLoop(client, stop); });
  if (!flags.api.empty()) {
    std::thread([run, address = flags.api] { serveAPI(*run->client, address); }).detach();
  }
  auto result = client.Run(ctx.Token());
  ctx.Cancel();  // Run may have ended without it (the server cannot be resolved)
  return result;
}

}  // namespace kestrune::cli
