// control_api.h: the manager's HTTP/1.1 API on the loopback interface and the
// dashboard files it serves. No user authentication: every request must name
// the loopback host, every state change must be a POST carrying
// "X-Kestrune: 1" and no other page's Origin, and every accepted answer
// forbids framing, sniffing and caching. The Host and Origin checks also
// guard the status API of `up`.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "client/manager.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "net/addr.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kestrune::client {

namespace api_limits {
using namespace std::chrono_literals;
inline constexpr std::size_t kImportBodyBytes = 8192;  // the rest of a link body is ignored
inline constexpr Duration kHeaderReadLimit = 5s;       // per read, while a request arrives
// A connection that sends nothing for this long is closed; idle ones thus end
// soon after a shutdown begins.
inline constexpr Duration kIdleConnectionLimit = 2s;
inline constexpr Duration kShutdownGrace = 3s;  // for requests in progress when Serve stops
// Connections served at once, each on a task of its own; more wait for a
// free one. Tasks start as connections arrive and end when idle this long.
inline constexpr std::size_t kConnectionTasks = 256;
inline constexpr Duration kIdleTaskLife = 10s;
inline constexpr int kListenBacklog = 1024;  // connections waiting to be accepted
}  // namespace api_limits

namespace api_texts {
inline constexpr std::string_view kForbiddenHost = "forbidden host";
inline constexpr std::string_view kForbiddenOrigin = "forbidden origin";
inline constexpr std::string_view kGuard = "POST with X-Kestrune: 1";
inline constexpr std::string_view kGuardHeader = "X-Kestrune";
inline constexpr std::string_view kBodyRead = "reading the request body failed";
inline constexpr std::string_view kNotFound = "404 page not found";
// The service changes every user's traffic: only an administrator may give it
// another server. The dashboard shows its own words for this refusal (403).
inline constexpr std::string_view kImportNeedsAdmin =
    "only an administrator can give the Kestrune service a device link: run \"kestrune import "
    "kestrune://...\" in a console opened with \"Run as administrator\"; the service picks it "
    "up without a restart";
}  // namespace api_texts

// Who may speak to an API on the loopback interface at one port. The Host
// must be exactly "127.0.0.1:<port>" or "localhost:<port>": a page whose own
// name was rebound to 127.0.0.1 still sends its name, and is refused. A
// request other than GET or HEAD that carries an Origin must come from a page
// of one of those same hosts ("http://127.0.0.1:<port>", as browsers write
// it): browsers send another site's cross-origin POST without asking first,
// and add the Origin to every request that is not a GET or HEAD. Programs
// that send no Origin (curl, `kestrune status`) are not affected.
class LoopbackGate {
 public:
  explicit LoopbackGate(std::string_view port = "");

  bool HostAccepted(std::string_view host) const;
  bool OriginAccepted(std::string_view origin) const;

  // Each answers 403 with its plain-text refusal and returns false when the
  // request may not pass; a request that does is left alone.
  bool CheckHost(const httplib::Request& req, httplib::Response& res) const;
  bool CheckOrigin(const httplib::Request& req, httplib::Response& res) const;
  // A state change: a POST with "X-Kestrune: 1", which a page can send only
  // after the browser asked the API whether it may (it never answers yes).
  bool CheckGuard(const httplib::Request& req, httplib::Response& res) const;

 private:
  std::string hostIP_;    // "127.0.0.1:" + port
  std::string hostName_;  // "localhost:" + port
};

// Whether the caller at peer (connected to local) may import a device link;
// an error counts as no. Empty: everyone on loopback may, as in `serve`.
using ImportCheck =
    std::function<Result<bool>(const net::Endpoint& peer, const net::Endpoint& local)>;

// The request handling of an API that listens on addr ("host:port"): the Host
// check, the security headers, the routes and the dashboard's files.
class Handler {
 public:
  Handler(Manager& m, std::string_view addr, ImportCheck importCheck = {});

  // Makes this handler answer every request srv receives, whatever its method
  // and path, reading request bodies itself (at most kImportBodyBytes kept).
  // The handler must outlive srv's serving.
  void Install(httplib::Server& srv) const;

  // Answers one request; body is the kept part of the request body, or why
  // it could not be read.
  void Answer(const httplib::Request& req, const Result<std::string>& body,
              httplib::Response& res) const;

  // Exactly "127.0.0.1:<port>" or "localhost:<port>", as written.
  bool HostAccepted(std::string_view host) const { return gate_.HostAccepted(host); }

 private:
  void serveFile(std::string_view path, httplib::Response& res) const;

  // Answers 403 with kImportNeedsAdmin and returns false when req's caller may not import.
  bool importAllowed(const httplib::Request& req, httplib::Response& res) const;

  Manager& m_;
  const LoopbackGate gate_;
  const ImportCheck importCheck_;
};

// Status 200, "application/json", v as compact JSON and one line feed.
void writeJSON(httplib::Response& res, const json::Ordered& v);

// The port of a "host:port" or "[host]:port" pair; empty for anything else.
std::string PortOf(std::string_view addr);

// Serves the API on addr and runs the manager beside it until stop: then the
// server stops (requests in progress get kShutdownGrace) and the manager
// disconnects. A listener that cannot start or fails ends Serve with its error;
// the manager is disconnected whenever Serve returns.
[[nodiscard]] Result<> Serve(Manager& m, std::stop_token stop, std::string_view addr,
                             ImportCheck importCheck = {});

}  // namespace kestrune::client
