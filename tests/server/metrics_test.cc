// metrics_test.cc: the Prometheus text of a snapshot, the metrics address
// check, and a scrape of /metrics over HTTP from a real Server.
#include "server/metrics.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "core/primitives.h"
#include "tests/fakes/fake_clock.h"

namespace kestrune::server {
namespace {

using net::Endpoint;
using net::IPv4;

MetricsSnapshot sample() {
  MetricsSnapshot s;
  s.devices = {"laptop", "the \"old\" phone"};
  SessionDetail laptop;
  laptop.info.device = "laptop";
  laptop.stats.RxBytes = 1000;
  laptop.stats.TxBytes = 2000;
  core::PathStats wifi;
  wifi.ID = 1;
  wifi.RTTms = 20;
  wifi.Loss = 0.01;
  core::PathStats lte;
  lte.ID = 2;
  lte.RTTms = 55.5;
  laptop.stats.Paths = {wifi, lte};
  laptop.queued = 7;
  s.sessions = {laptop};
  s.counters.welcomes = 3;
  s.counters.refusals = 4;
  s.counters.limited = 5;
  s.counters.probes = 6;
  s.counters.queueDropped = 9;
  s.counters.hellos = 40;
  s.helloQueue = 2;
  return s;
}

TEST(Metrics, RenderEverySampleOfASnapshot) {
  const std::string text = RenderMetrics(sample());
  const char* lines[] = {
      "kestrune_server_sessions 1",
      "kestrune_server_device_connected{device=\"laptop\"} 1",
      "kestrune_server_device_connected{device=\"the \\\"old\\\" phone\"} 0",
      "kestrune_server_device_paths{device=\"laptop\"} 2",
      "kestrune_server_device_rx_bytes_total{device=\"laptop\"} 1000",
      "kestrune_server_device_tx_bytes_total{device=\"laptop\"} 2000",
      "kestrune_server_path_rtt_seconds{device=\"laptop\",path=\"1\"} 0.02",
      "kestrune_server_path_rtt_seconds{device=\"laptop\",path=\"2\"} 0.0555",
      "kestrune_server_path_loss_ratio{device=\"laptop\",path=\"1\"} 0.01",
      "kestrune_server_handshakes_total{outcome=\"welcomed\"} 3",
      "kestrune_server_handshakes_total{outcome=\"refused\"} 4",
      "kestrune_server_handshakes_total{outcome=\"rate_limited\"} 5",
      "kestrune_server_handshakes_total{outcome=\"probe\"} 6",
      "kestrune_server_handshakes_total{outcome=\"queue_full\"} 9",
      "kestrune_server_hellos_total 40",
      "kestrune_server_hello_queue 2",
      "kestrune_server_pacer_queue_packets 7",
      "# TYPE kestrune_server_handshakes_total counter",
      "# TYPE kestrune_server_sessions gauge",
  };
  for (const char* line : lines)
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  EXPECT_EQ(text.back(), '\n');
}

TEST(Metrics, AddressOutsideLoopbackNeedsThePublicSwitch) {
  struct addressCase {
    const char* text;
    bool allowPublic;
    bool ok;
  };
  const addressCase cases[] = {
      {"127.0.0.1:9464", false, true},  {"127.0.0.2:9464", false, true},
      {"0.0.0.0:9464", false, false},   {"192.0.2.1:9464", false, false},
      {"192.0.2.1:9464", true, true},   {"0.0.0.0:9464", true, true},
      {"localhost:9464", false, false}, {"127.0.0.1", false, false},
  };
  for (const addressCase& c : cases) {
    const auto r = ParseMetricsAddress(c.text, c.allowPublic);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (c.allowPublic ? " public" : "");
    const bool refusedAsPublic = !r && r.error().text.find("-metrics-public") != std::string::npos;
    EXPECT_EQ(refusedAsPublic, !c.ok && (c.text == std::string("0.0.0.0:9464") ||
                                         c.text == std::string("192.0.2.1:9464")))
        << c.text;
  }
}

// A scrape over HTTP of what a real server (without sockets) shows.
TEST(Metrics, ScrapedOverHttpFromARunningServer) {
  ASSERT_TRUE(core::crypto::Init());
  fakes::FakeClock clock;
  core::Key key;
  key.bytes.fill(7);
  Server srv(ServerConfig{key, *ParseTunnelNet("10.77.0.0/24"), {}, 1400}, {}, nullptr, clock);
  core::Key deviceKey;
  deviceKey.bytes.fill(9);
  srv.SetDevices({Device{"laptop", core::PublicKey(deviceKey), IPv4(10, 77, 0, 2)}});

  MetricsServer m;
  ASSERT_TRUE(m.Start(Endpoint{IPv4(127, 0, 0, 1), 0}, [&srv] {
    return RenderMetrics({srv.DeviceNames(), srv.Details(), srv.Counters(), srv.HelloQueueSize(),
                          srv.KnownSourceCount()});
  }));
  httplib::Client client("127.0.0.1", m.Port());
  const auto res = client.Get(std::string(metrics_limits::kPath));
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), metrics_limits::kContentType);
  EXPECT_NE(res->body.find("\nkestrune_server_sessions 0\n"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("\nkestrune_server_device_connected{device=\"laptop\"} 0\n"),
            std::string::npos);
  EXPECT_EQ(client.Get("/")->status, 404);
  m.Stop();
}

}  // namespace
}  // namespace kestrune::server
