// metrics.h: the server's metrics in the Prometheus text format (version
// 0.0.4) on GET /metrics, served by httplib on a thread of its own that
// RunServer starts and stops. Rendering is a pure function of a snapshot.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "net/addr.h"
#include "server/server.h"

namespace httplib {
class Server;
}

namespace kestrune::server {

namespace metrics_limits {
using namespace std::chrono_literals;
inline constexpr std::string_view kPath = "/metrics";
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::chrono::seconds kReadLimit = 5s;  // a scraper sends its request at once
}  // namespace metrics_limits

// What one scrape shows.
struct MetricsSnapshot {
  std::vector<std::string> devices;  // registered
  std::vector<SessionDetail> sessions;
  ServerCounters counters;
  std::size_t helloQueue = 0;
  std::size_t knownSources = 0;
};

std::string RenderMetrics(const MetricsSnapshot& s);

// The -metrics address, IPv4:port. One that is not a loopback address needs
// allowPublic (-metrics-public): the metrics name every device.
[[nodiscard]] Result<net::Endpoint> ParseMetricsAddress(std::string_view text, bool allowPublic);

class MetricsServer {
 public:
  using RenderFn = std::function<std::string()>;
  MetricsServer();
  ~MetricsServer();  // stops
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds at (port 0: one the system picks) and starts serving render's text.
  [[nodiscard]] Result<> Start(const net::Endpoint& at, RenderFn render);
  // The port it listens on, after Start.
  std::uint16_t Port() const { return port_; }
  void Stop();

 private:
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;  // runs the listen loop between Start and Stop
  std::uint16_t port_ = 0;
};

}  // namespace kestrune::server
