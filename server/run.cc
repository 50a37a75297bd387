// run.cc: the run command. Set-up in this order: state, sockets, TUN,
// forwarding, masquerade, server; the server task runs beside a loop that
// follows devices.json; the set-up is undone in the reverse order.
#include "server/run.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/primitives.h"
#include "os/server_host.h"
#include "server/metrics.h"
#include "server/server.h"
#include "server/status.h"

namespace kestrune::server {

namespace {

// Undoes the host changes of the run on destruction.
struct hostChanges {
  std::string table;          // the TUN whose nftables table we made; empty: none
  bool forwardingOn = false;  // we turned forwarding on

  hostChanges() = default;
  // A copy would undo the same changes a second time when destroyed.
  hostChanges(const hostChanges&) = delete;
  hostChanges& operator=(const hostChanges&) = delete;
  // Each field is set only after its change succeeded, so an early return from RunServer undoes
  // exactly what was done. The table goes first because it was made last.
  ~hostChanges() {
    if (!table.empty()) host::RemoveMasquerade(table);
    if (forwardingOn && !os::SetForwarding(false))
      Log("IPv4 forwarding could not be turned off again");
  }
};

std::int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The counts need not add up to hellos: late copies, displaced hellos and dropped datagrams are
// counted by the server but left out here.
std::string summary(const ServerCounters& c) {
  return "hellos " + std::to_string(c.hellos) + ", welcomes " + std::to_string(c.welcomes) +
         ", probes " + std::to_string(c.probes) + ", refusals " + std::to_string(c.refusals) +
         ", copies " + std::to_string(c.copies) + ", rate-limited hellos " +
         std::to_string(c.limited) + ", hellos dropped at the full queue " +
         std::to_string(c.queueDropped) + ", unreadable hellos " + std::to_string(c.badHellos) +
         ", packets for no session " + std::to_string(c.unknownSession) + ", rejected packets " +
         std::to_string(c.rejected) + ", packets with a foreign source " +
         std::to_string(c.spoofed) + ", TUN packets without a device " + std::to_string(c.noRoute) +
         ", TUN queue drops " + std::to_string(c.tunQueueFull);
}

}  // namespace

// Every check that needs no host change comes before the first socket is opened. After that an
// error simply returns, and the locals' destructors undo the set-up, so their order of declaration
// matters.
Result<> RunServer(const RunOptions& o, std::stop_token stop) {
  const Store store(o.stateDir);
  if (auto r = store.Check(); !r) return r;
  auto settings = store.LoadSettings();
  if (!settings) return std::unexpected(settings.error());
  if (auto r = CheckSettings(*settings); !r) return Wrap("settings", r.error());
  FileStamp stamp = store.DevicesStamp();  // before reading: a change in between is seen later
  auto devices = store.LoadDevices();
  if (!devices) return std::unexpected(devices.error());
  const auto net = ParseTunnelNet(settings->Prefix);  // checked with the settings
  auto listen = net::ParseIPv4(o.listen);
  if (!listen) return Wrap("listen", listen.error());
  if (auto r = os::CheckInterfaceName(o.tun); !r) return Wrap("tun", r.error());
  if (!o.masquerade.empty()) {
    if (auto r = os::CheckInterfaceName(o.masquerade); !r) return Wrap("masquerade", r.error());
    if (o.masquerade == o.tun) return Fail("masquerade: the outside interface is the TUN itself");
  }
  std::optional<net::Endpoint> metricsAt;
  if (!o.metrics.empty()) {
    auto m = ParseMetricsAddress(o.metrics, o.metricsPublic);
    if (!m) return std::unexpected(m.error());
    metricsAt = *m;
  }
  auto key = store.LoadKey();
  if (!key) return std::unexpected(key.error());
  // Derived now because the private key is wiped below; only the start-up log line needs it.
  const core::Key publicKey = core::PublicKey(*key);

  std::vector<std::unique_ptr<net::UdpSocket>> sockets;
  // The server borrows these pointers while sockets keeps ownership, so sockets must outlive srv.
  // A socket's position here is the index the server uses to answer on the socket a packet came in
  // on.
  std::vector<net::UdpSocket*> socketPtrs;
  std::string listening;
  for (std::uint16_t port : ListenPorts(*settings)) {
    auto s = os::ListenUdp(*listen, port);
    if (!s) return Wrap("listening", s.error());
    socketPtrs.push_back(s->get());
    sockets.push_back(std::move(*s));
    listening += (listening.empty() ? "" : ", ") + net::Endpoint{*listen, port}.String();
  }
  auto tun = os::CreateServerTun(o.tun, {net->Gateway(), net->bits}, settings->MTU);
  if (!tun) return Wrap("creating the TUN", tun.error());

  // Declared after tun, so it is destroyed first: the masquerade and forwarding are undone while
  // the TUN still exists.
  hostChanges changes;
  // A failure to read this stops the run only when masquerading; otherwise the value just decides
  // whether to log the hint below.
  auto forwarding = os::Forwarding();
  if (!o.masquerade.empty()) {
    if (!forwarding) return Wrap("IPv4 forwarding", forwarding.error());
    // A host that already forwarded is left alone, and keeps forwarding after exit.
    if (!*forwarding) {
      if (auto r = os::SetForwarding(true); !r) return Wrap("enabling IPv4 forwarding", r.error());
      changes.forwardingOn = true;
      Log("IPv4 forwarding turned on (and off again at exit)");
    }
    if (auto r = host::ApplyMasquerade(o.tun, o.masquerade, *net); !r)
      return Wrap("masquerade", r.error());
    changes.table = o.tun;
    Log("masquerading " + net->String() + " out through " + o.masquerade + " (nftables table " +
        host::TableName(o.tun) + ")");
  } else if (forwarding && !*forwarding) {
    Log("IPv4 forwarding is off: devices reach only this server (see -masquerade)");
  }

  ServerConfig cfg{*key, *net, settings->DNS, settings->MTU, o.send};
  // cfg has its copy by now, so this one can go; the server wipes its own in its destructor.
  core::crypto::Wipe(key->bytes);
  const SteadyClock clock;
  Server srv(std::move(cfg), socketPtrs, tun->get(), clock);
  core::crypto::Wipe(cfg.privateKey.bytes);  // the moved-from copy
  // Must come before the runner starts, or known devices would be refused as unknown.
  srv.SetDevices(*devices);
  Log("kestrune-server " + std::string(core::kVersion) + ": listening on " + listening +
      "; tunnel " + o.tun + " " + net->Gateway().String() + "/" + std::to_string(net->bits) +
      ", mtu " + std::to_string(settings->MTU) + "; " + std::to_string(devices->size()) +
      " devices; server key " + publicKey.String() + "; send queue " +
      (o.send.queue ? "on" : "off") + ", delay evening " + (o.send.evenDelays ? "on" : "off"));

  // Declared after srv because the render callback holds a reference to it: on any return the
  // metrics thread ends before the server is destroyed.
  MetricsServer metrics;
  if (metricsAt) {
    // Runs on the metrics thread. Each call takes its own look at the server, so the parts of one
    // scrape can be moments apart.
    auto r = metrics.Start(*metricsAt, [&srv] {
      return RenderMetrics({srv.DeviceNames(), srv.Details(), srv.Counters(), srv.HelloQueueSize(),
                            srv.KnownSourceCount()});
    });
    if (!r) return r;
    Log("metrics on http://" + metricsAt->addr.String() + ":" + std::to_string(metrics.Port()) +
        std::string(metrics_limits::kPath));
  }

  // What the last run knew of the devices that are not connected now.
  ServerStatus status;
  // A missing or unreadable status does not stop the run; it starts from an empty one.
  if (auto prev = LoadStatus(store); prev && *prev) status = std::move(**prev);
  // devices is captured by reference, so a reloaded list shows in the next write. With running
  // false no session is passed, so every device is recorded as not connected. A failed save is
  // only logged.
  const auto writeStatus = [&](bool running) {
    status = NextStatus(status, *devices, running ? srv.Sessions() : std::vector<SessionInfo>{},
                        clock.Now(), wallSeconds());
    status.Running = running;
    if (auto r = SaveStatus(store, status); !r) Log("status: " + r.error().text);
  };

  std::jthread runner([&srv](std::stop_token st) { srv.Run(st); });
  // The runner has a stop source of its own, so the caller's stop must be passed on. Declared
  // after runner, the callback is gone before the thread object it refers to.
  std::stop_callback relay(stop, [&runner] { runner.request_stop(); });
  (void)os::NotifyService("READY=1\nSTATUS=listening on " + listening);
  std::mutex waitMu;
  std::condition_variable_any wake;
  for (;;) {
    {
      std::unique_lock lock(waitMu);
      // Nothing notifies wake and the predicate stays false, so only the period or a stop ends the
      // wait.
      wake.wait_for(lock, stop, run_limits::kReloadPeriod, [] { return false; });
    }
    if (stop.stop_requested()) break;
    // With a last tick 6 s old, over the 5 s limit, the watchdog is not fed, although this loop
    // still turns.
    if (clock.Now() - srv.LastTick() < run_limits::kTimerStale)
      (void)os::NotifyService("WATCHDOG=1");
    // Written before the reload below, so a device added to the list appears in the status one
    // round, about 2 s, later.
    writeStatus(true);
    const FileStamp now = store.DevicesStamp();
    if (now == stamp) continue;
    // Moved on before loading: a broken file is reported once and not read again until it changes,
    // and a write during the load gives a new stamp next round.
    stamp = now;
    auto fresh = store.LoadDevices();
    if (!fresh) {
      Log("device list: " + fresh.error().text + " (keeping the previous one)");
      continue;
    }
    // Also closes the sessions of devices that were removed or got another address.
    srv.SetDevices(*fresh);
    devices = std::move(fresh);
    Log("device list reloaded: " + std::to_string(devices->size()) + " devices");
  }
  (void)os::NotifyService("STOPPING=1");
  metrics.Stop();
  runner.request_stop();
  // Once joined, the server has closed its sessions and its tasks have ended, so the status and
  // the counters below are final.
  runner.join();
  writeStatus(false);
  Log("stopped: " + summary(srv.Counters()));
  return {};
}

}  // namespace kestrune::server
