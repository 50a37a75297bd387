// metrics.cc: the Prometheus text, the address check and the HTTP endpoint.
#include "server/metrics.h"

#include <httplib.h>

#include <cstdio>

namespace kestrune::server {

namespace {

// A label value: backslash, double quote and line feed escaped.
std::string label(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (const char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// Writes the HELP and TYPE lines of one metric family.
struct family {
  std::string& out;
  void head(std::string_view name, std::string_view type, std::string_view help) {
    out += "# HELP " + std::string(name) + " " + std::string(help) + "\n# TYPE " +
           std::string(name) + " " + std::string(type) + "\n";
  }
  void sample(std::string_view name, std::string_view labels, double v) {
    out += std::string(name) + (labels.empty() ? "" : "{" + std::string(labels) + "}") + " " +
           number(v) + "\n";
  }
  void sample(std::string_view name, std::string_view labels, std::uint64_t v) {
    out += std::string(name) + (labels.empty() ? "" : "{" + std::string(labels) + "}") + " " +
           std::to_string(v) + "\n";
  }
};

}  // namespace

std::string RenderMetrics(const MetricsSnapshot& s) {
  std::string out;
  family f{out};
  const ServerCounters& c = s.counters;
  f.head("kestrune_server_sessions", "gauge", "Sessions open now.");
  f.sample("kestrune_server_sessions", "", std::uint64_t{s.sessions.size()});

  f.head("kestrune_server_device_connected", "gauge",
         "1 while the registered device has a session.");
  for (const std::string& d : s.devices) {
    bool on = false;
    for (const SessionDetail& x : s.sessions) on = on || x.info.device == d;
    f.sample("kestrune_server_device_connected", "device=\"" + label(d) + "\"",
             std::uint64_t{on ? 1u : 0u});
  }
  const auto perDevice = [&](std::string_view name, std::string_view type, std::string_view help,
                             auto value) {
    f.head(name, type, help);
    for (const SessionDetail& x : s.sessions)
      f.sample(name, "device=\"" + label(x.info.device) + "\"", value(x));
  };
  perDevice("kestrune_server_device_paths", "gauge", "Paths of the device's session.",
            [](const SessionDetail& x) { return std::uint64_t{x.stats.Paths.size()}; });
  perDevice("kestrune_server_device_rx_bytes_total", "counter",
            "Bytes received from the device in its session.",
            [](const SessionDetail& x) { return x.stats.RxBytes; });
  perDevice("kestrune_server_device_tx_bytes_total", "counter",
            "Bytes sent to the device in its session.",
            [](const SessionDetail& x) { return x.stats.TxBytes; });
  const auto perPath = [&](std::string_view name, std::string_view help, auto value) {
    f.head(name, "gauge", help);
    for (const SessionDetail& x : s.sessions) {
      for (const core::PathStats& p : x.stats.Paths)
        f.sample(name,
                 "device=\"" + label(x.info.device) + "\",path=\"" + std::to_string(p.ID) + "\"",
                 value(p));
    }
  };
  perPath("kestrune_server_path_rtt_seconds", "Smoothed round-trip time of the path.",
          [](const core::PathStats& p) { return p.RTTms / 1000.0; });
  perPath("kestrune_server_path_loss_ratio", "Loss estimate of the path, 0 to 1.",
          [](const core::PathStats& p) { return p.Loss; });

  f.head("kestrune_server_handshakes_total", "counter", "Hellos by what became of them.");
  const std::pair<const char*, std::uint64_t> outcomes[] = {
      {"welcomed", c.welcomes},    {"refused", c.refusals},
      {"rate_limited", c.limited}, {"probe", c.probes},
      {"copy", c.copies},          {"late_copy", c.lateCopies},
      {"unreadable", c.badHellos}, {"queue_full", c.queueDropped},
  };
  for (const auto& [outcome, n] : outcomes)
    f.sample("kestrune_server_handshakes_total", std::string("outcome=\"") + outcome + "\"", n);
  f.head("kestrune_server_hellos_total", "counter", "Hello datagrams received.");
  f.sample("kestrune_server_hellos_total", "", c.hellos);
  f.head("kestrune_server_hellos_displaced_total", "counter",
         "Hellos of unknown sources dropped from the full queue for a known source's.");
  f.sample("kestrune_server_hellos_displaced_total", "", c.displaced);
  f.head("kestrune_server_hello_queue", "gauge", "Hellos waiting for the handshake worker.");
  f.sample("kestrune_server_hello_queue", "", std::uint64_t{s.helloQueue});
  f.head("kestrune_server_known_sources", "gauge",
         "Source addresses welcomed within the last hour.");
  f.sample("kestrune_server_known_sources", "", std::uint64_t{s.knownSources});

  std::uint64_t queued = 0;
  for (const SessionDetail& x : s.sessions) queued += x.queued;
  f.head("kestrune_server_pacer_queue_packets", "gauge",
         "Packets waiting in the paced send queues of all sessions.");
  f.sample("kestrune_server_pacer_queue_packets", "", queued);

  const std::pair<const char*, std::uint64_t> drops[] = {
      {"unknown_session", c.unknownSession},
      {"rejected", c.rejected},
      {"malformed", c.dropped},
      {"foreign_source", c.spoofed},
      {"no_route", c.noRoute},
      {"tun_queue_full", c.tunQueueFull},
  };
  f.head("kestrune_server_packets_dropped_total", "counter", "Packets dropped, by reason.");
  for (const auto& [reason, n] : drops)
    f.sample("kestrune_server_packets_dropped_total", std::string("reason=\"") + reason + "\"", n);
  return out;
}

Result<net::Endpoint> ParseMetricsAddress(std::string_view text, bool allowPublic) {
  auto e = net::ParseEndpoint(text);
  if (!e) return Wrap("metrics address", e.error());
  if (!e->addr.IsLoopback() && !allowPublic)
    return Fail("metrics address " + e->String() +
                " is not a loopback address: the metrics name every device, so serving them "
                "there needs -metrics-public as well (or use 127.0.0.1:PORT)");
  return *e;
}

MetricsServer::MetricsServer() : http_(std::make_unique<httplib::Server>()) {}

MetricsServer::~MetricsServer() { Stop(); }

Result<> MetricsServer::Start(const net::Endpoint& at, RenderFn render) {
  http_->set_read_timeout(metrics_limits::kReadLimit);
  http_->set_keep_alive_max_count(1);
  http_->Get(std::string(metrics_limits::kPath),
             [render = std::move(render)](const httplib::Request&, httplib::Response& res) {
               res.set_content(render(), std::string(metrics_limits::kContentType));
             });
  const std::string host = at.addr.String();
  if (at.port == 0) {
    const int port = http_->bind_to_any_port(host);
    if (port <= 0) return Fail("metrics: cannot listen on " + host + " (any port)");
    port_ = static_cast<std::uint16_t>(port);
  } else {
    if (!http_->bind_to_port(host, at.port))
      return Fail("metrics: cannot listen on " + at.String() +
                  " (is the port in use? pick another with -metrics)");
    port_ = at.port;
  }
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  return {};
}

void MetricsServer::Stop() {
  if (!thread_.joinable()) return;
  http_->stop();
  thread_.join();
}

}  // namespace kestrune::server
