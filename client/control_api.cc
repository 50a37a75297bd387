// control_api.cc: the control API over httplib: the Host and Origin checks
// (shared with the status API of `up`), the POST guard, the routes, the
// embedded dashboard files and Serve. Every connection carries exactly one
// request, so no byte a request leaves unread (a body on a GET, a malformed
// request line) can ever be read as a request of its own.
#include "client/control_api.h"

#include <httplib.h>  // first: on Windows it must include winsock2.h before windows.h

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "client/ui_assets.h"
#include "core/log.h"
#include "os/sockets.h"

namespace kestrune::client {

using namespace api_limits;
using namespace api_texts;

namespace {

// httplib waits with a millisecond count in an int: this is "no limit" for it.
constexpr std::chrono::hours kNoTimeLimit{24 * 20};
constexpr std::chrono::milliseconds kStartPoll{1};  // while the listener task starts

// Every path, newlines included ('.' alone would not match them).
constexpr char kAnyPath[] = "[\\s\\S]*";

struct Header {
  std::string_view name;
  std::string_view value;
};

// Set on every answer to a request whose Host was accepted, before routing.
constexpr Header kSecurityHeaders[] = {
    {"Cache-Control", "no-store"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy",
     "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src "
     "'self'"},
};

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

// The dashboard's files by extension; "nosniff" makes these binding.
constexpr ContentType kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
};
constexpr std::string_view kDefaultContentType = "application/octet-stream";
constexpr std::string_view kIndexFile = "index.html";

std::string param(const httplib::Request& req, const char* name) {
  return req.get_param_value(name);  // the query string's first value, or ""
}

// One route of the API. run is null for the status, which only reads.
struct Route {
  std::string_view path;
  bool guarded;  // a POST with "X-Kestrune: 1" only
  Result<> (*run)(Manager& m, const httplib::Request& req, const Result<std::string>& body);
};

constexpr Route kRoutes[] = {
    {"/api/status", false, nullptr},
    {"/api/connect", true,
     [](Manager& m, const httplib::Request&, const Result<std::string>&) { return m.Connect(); }},
    {"/api/disconnect", true,
     [](Manager& m, const httplib::Request&, const Result<std::string>&) -> Result<> {
       m.Disconnect();
       return {};
     }},
    {"/api/mode", true,
     [](Manager& m, const httplib::Request& req, const Result<std::string>&) {
       return m.SetMode(core::ParseMode(param(req, "m")));
     }},
    {"/api/network", true,
     [](Manager& m, const httplib::Request& req, const Result<std::string>&) {
       return m.SetNetwork(param(req, "id"), param(req, "enabled") == "1");
     }},
    {"/api/autoconnect", true,
     [](Manager& m, const httplib::Request& req, const Result<std::string>&) {
       return m.SetAutoConnect(param(req, "on") == "1");
     }},
    {"/api/lang", true,
     [](Manager& m, const httplib::Request& req, const Result<std::string>&) {
       return m.SetLang(param(req, "l"));
     }},
    {"/api/import", true,
     [](Manager& m, const httplib::Request&, const Result<std::string>& body) -> Result<> {
       if (!body) return std::unexpected(body.error());
       return m.Import(*body);
     }},
};

// A plain-text refusal: the text and a line feed.
void writePlain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  // httplib adds a header again rather than replacing it; refusals after
  // the Host check already carry the security headers.
  if (!res.has_header("X-Content-Type-Options"))
    res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// 400 for a request that cannot be carried out; 500 when it took effect but
// could not be recorded (the settings file could not be written).
void writeError(httplib::Response& res, const Error& e) {
  json::Ordered o = json::Ordered::object();
  o["error"] = e.text;
  res.status = e.kind == ErrorKind::NotSaved ? 500 : 400;
  res.set_content(json::Dump(o) + "\n", "application/json");
}

// A body follows the header: a length (even 0) or chunks. Without either an
// HTTP/1.1 request has none, and reading would wait for the peer to close.
bool hasBody(const httplib::Request& req) {
  if (req.has_header("Content-Length")) return true;
  const std::string te = req.get_header_value("Transfer-Encoding");
  constexpr std::string_view kChunked = "chunked";
  return te.size() == kChunked.size() &&
         std::equal(te.begin(), te.end(), kChunked.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

std::string_view contentTypeOf(std::string_view name) {
  for (const ContentType& t : kContentTypes) {
    if (name.ends_with(t.extension)) return t.type;
  }
  return kDefaultContentType;
}

// "host:port" or "[host]:port"; an empty host listens on every address.
Result<std::pair<std::string, int>> splitListen(std::string_view addr) {
  const auto bad = [&](std::string_view why) {
    return Fail("listen tcp " + std::string(addr) + ": " + std::string(why));
  };
  const std::string port = PortOf(addr);
  if (port.empty()) return bad("missing port in address");
  std::string_view host = addr.substr(0, addr.size() - port.size() - 1);
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  int n = -1;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535)
    return bad("invalid port " + Quote(port));
  return std::pair<std::string, int>(host.empty() ? "0.0.0.0" : std::string(host), n);
}

// The server's tasks: every accepted connection runs on a thread of its own,
// started when no idle one is waiting (up to kConnectionTasks; further
// connections wait in line). Threads without work for kIdleTaskLife end, so
// a quiet server keeps none. httplib's own pool has a fixed few threads, which
// connections that have not yet sent their request would all occupy.
class connectionTasks final : public httplib::TaskQueue {
 public:
  ~connectionTasks() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::list<std::thread> done;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
      if (jobs_.size() > idle_ && threads_.size() < kConnectionTasks) {
        threads_.emplace_back();
        const auto self = std::prev(threads_.end());
        *self = std::thread([this, self] { work(self); });  // waits for mu_ first
      } else {
        ready_.notify_one();
      }
      done.swap(retired_);
    }
    for (std::thread& t : done) t.join();
  }

  // Runs what is queued, then ends every thread.
  void shutdown() override {
    std::unique_lock lock(mu_);
    stopping_ = true;
    ready_.notify_all();
    while (!threads_.empty() || !retired_.empty()) {
      std::list<std::thread> all;
      all.swap(threads_);
      all.splice(all.end(), retired_);
      lock.unlock();
      for (std::thread& t : all) t.join();
      lock.lock();
    }
  }

 private:
  void work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      const bool woken =
          ready_.wait_for(lock, kIdleTaskLife, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!jobs_.empty()) {
        std::function<void()> fn = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        fn();
        lock.lock();
        continue;
      }
      if (stopping_) return;  // shutdown joins it
      if (!woken) {
        retired_.splice(retired_.end(), threads_, self);  // joined by the next caller
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::list<std::thread> threads_;          // guarded by mu_; running or waiting for work
  std::list<std::thread> retired_;          // guarded by mu_; ended, not yet joined
  std::size_t idle_ = 0;                    // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
};

// listenFd receives the listening socket, whose backlog Serve raises.
void configure(httplib::Server& srv, socket_t& listenFd) {
  srv.set_socket_options([&listenFd](socket_t sock) {
    // Only this process may take the port: a second instance fails to listen
    // instead of sharing it.
    os::ListenAlone(static_cast<os::SocketHandle>(sock));
    listenFd = sock;  // the last one offered is the one that got bound
  });
  srv.set_tcp_nodelay(true);
  srv.set_read_timeout(kHeaderReadLimit);
  srv.set_write_timeout(kNoTimeLimit);
  srv.set_keep_alive_max_count(1);
  srv.set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(kIdleConnectionLimit).count());
  srv.new_task_queue = [] { return new connectionTasks; };
}

}  // namespace

std::string PortOf(std::string_view addr) {
  if (addr.starts_with('[')) {
    const std::size_t close = addr.find("]:");
    if (close == std::string_view::npos || addr.find(']') != close) return "";
    return std::string(addr.substr(close + 2));
  }
  const std::size_t colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos)
    return "";  // no port, or an IPv6 address without brackets
  return std::string(addr.substr(colon + 1));
}

void writeJSON(httplib::Response& res, const json::Ordered& v) {
  res.status = 200;
  res.set_content(json::Dump(v) + "\n", "application/json");
}

// ---- Loopback gate -------------------------------------------------------------------

LoopbackGate::LoopbackGate(std::string_view port)
    : hostIP_("127.0.0.1:" + std::string(port)), hostName_("localhost:" + std::string(port)) {}

bool LoopbackGate::HostAccepted(std::string_view host) const {
  return host == hostIP_ || host == hostName_;
}

bool LoopbackGate::OriginAccepted(std::string_view origin) const {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  return HostAccepted(origin.substr(kScheme.size()));
}

bool LoopbackGate::CheckHost(const httplib::Request& req, httplib::Response& res) const {
  if (req.get_header_value_count("Host") == 1 && HostAccepted(req.get_header_value("Host")))
    return true;
  writePlain(res, 403, kForbiddenHost);
  return false;
}

bool LoopbackGate::CheckOrigin(const httplib::Request& req, httplib::Response& res) const {
  const std::size_t origins = req.get_header_value_count("Origin");
  if (req.method == "GET" || req.method == "HEAD" || origins == 0) return true;
  if (origins == 1 && OriginAccepted(req.get_header_value("Origin"))) return true;
  writePlain(res, 403, kForbiddenOrigin);
  return false;
}

bool LoopbackGate::CheckGuard(const httplib::Request& req, httplib::Response& res) const {
  if (req.method == "POST" && req.get_header_value(std::string(kGuardHeader).c_str()) == "1")
    return true;
  writePlain(res, 403, kGuard);
  return false;
}

// ---- Handler -------------------------------------------------------------------------

Handler::Handler(Manager& m, std::string_view addr, ImportCheck importCheck)
    : m_(m), gate_(PortOf(addr)), importCheck_(std::move(importCheck)) {}

bool Handler::importAllowed(const httplib::Request& req, httplib::Response& res) const {
  if (!importCheck_) return true;
  const auto endpoint = [](const std::string& ip, int port) {
    net::Endpoint e;
    if (auto a = net::ParseIPv4(ip)) e.addr = *a;
    e.port = static_cast<std::uint16_t>(port < 0 || port > 65535 ? 0 : port);
    return e;
  };
  auto allowed = importCheck_(endpoint(req.remote_addr, req.remote_port),
                              endpoint(req.local_addr, req.local_port));
  if (allowed && *allowed) return true;
  if (!allowed)
    Log("import refused: the caller could not be checked (" + allowed.error().text + ")");
  writeError(res, Error{std::string(kImportNeedsAdmin)});
  res.status = 403;
  return false;
}

void Handler::Install(httplib::Server& srv) const {
  // Answers are always whole and unencoded: httplib would otherwise compress
  // them by Accept-Encoding and cut them by Range. The request is the
  // library's own mutable object, handed over as const.
  srv.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    auto& own = const_cast<httplib::Request&>(req);
    own.headers.erase("Accept-Encoding");
    own.ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const auto noBody = [this](const httplib::Request& req, httplib::Response& res) {
    Answer(req, std::string(), res);
  };
  // Bodies are read here, never into memory whole: the first kImportBodyBytes
  // are kept, the rest is read and dropped.
  const auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
    Result<std::string> body = std::string();
    if (hasBody(req)) {
      const auto keep = [&body](const char* data, std::size_t n) {
        const std::size_t room = kImportBodyBytes - body->size();
        body->append(data, std::min(n, room));
        return true;
      };
      // httplib splits a multipart body into its parts itself (and needs
      // both callbacks for it): their contents, one after the other, are the body.
      const bool read = req.is_multipart_form_data()
                            ? reader([](const httplib::MultipartFormData&) { return true; }, keep)
                            : reader(keep);
      if (!read) body = Fail(std::string(kBodyRead));
    }
    Answer(req, body, res);
  };
  srv.Get(kAnyPath, noBody);  // and HEAD
  srv.Options(kAnyPath, noBody);
  srv.Post(kAnyPath, withBody);
  srv.Put(kAnyPath, withBody);
  srv.Patch(kAnyPath, withBody);
  srv.Delete(kAnyPath, withBody);
}

void Handler::Answer(const httplib::Request& req, const Result<std::string>& body,
                     httplib::Response& res) const {
  if (!gate_.CheckHost(req, res)) return;
  for (const Header& h : kSecurityHeaders)
    res.set_header(std::string(h.name), std::string(h.value));
  if (!gate_.CheckOrigin(req, res)) return;

  for (const Route& r : kRoutes) {
    if (req.path != r.path) continue;
    if (r.guarded && !gate_.CheckGuard(req, res)) return;
    if (r.path == "/api/import" && !importAllowed(req, res)) return;
    if (r.run != nullptr) {
      if (auto result = r.run(m_, req, body); !result) {
        writeError(res, result.error());
        return;
      }
    }
    writeJSON(res, ToJson(m_.Status()));
    return;
  }
  serveFile(req.path, res);
}

void Handler::serveFile(std::string_view path, httplib::Response& res) const {
  std::string_view name = path == "/" ? kIndexFile : path;
  if (name.starts_with('/')) name.remove_prefix(1);
  for (const UiAsset& a : UiAssets()) {
    if (a.name != name) continue;
    res.status = 200;
    res.set_content(std::string(a.data), std::string(contentTypeOf(a.name)));
    return;
  }
  writePlain(res, 404, kNotFound);
}

// ---- Serve ---------------------------------------------------------------------------

Result<> Serve(Manager& m, std::stop_token stop, std::string_view addr, ImportCheck importCheck) {
  auto hostPort = splitListen(addr);
  if (!hostPort) return std::unexpected(hostPort.error());

  httplib::Server srv;
  socket_t listenFd = INVALID_SOCKET;
  configure(srv, listenFd);
  const Handler handler(m, addr, std::move(importCheck));
  handler.Install(srv);

  Log("dashboard and control API on http://" + std::string(addr) + "/");
  // Bound before the manager may connect: an address in use (another
  // instance serving) must not start a second tunnel beside the first.
  os::ClearSocketError();
  if (!srv.bind_to_port(hostPort->first, hostPort->second))
    return Fail("listen tcp " + std::string(addr) + ": bind: " + os::SocketErrorText());
  // httplib listens with a backlog of 5; every request comes on a connection
  // of its own, so a burst of polls would overflow it and wait for the
  // handshake to be retried. Listening again resizes the queue.
  os::SetListenBacklog(static_cast<os::SocketHandle>(listenFd), kListenBacklog);

  // The listener's final result: a queue of one slot.
  std::mutex mu;
  std::condition_variable_any changed;
  std::optional<Result<>> listenResult;  // guarded by mu

  std::jthread listener([&] {
    Result<> r;
    if (!srv.listen_after_bind()) r = Fail("serving http://" + std::string(addr) + "/ failed");
    {
      std::lock_guard lock(mu);
      listenResult = std::move(r);
    }
    changed.notify_all();
  });
  // stop() does nothing to a server that has not begun to serve: wait for it
  // to begin (or to fail) so a stop that comes at once still ends it.
  {
    std::unique_lock lock(mu);
    while (!srv.is_running() && !listenResult) changed.wait_for(lock, kStartPoll);
  }

  // The manager's run ends with stop, or with the listener.
  std::stop_source runStop;
  std::stop_callback linkStop(stop, [&runStop] { runStop.request_stop(); });
  std::jthread runner([&m, token = runStop.get_token()] { m.Run(token); });

  std::unique_lock lock(mu);
  changed.wait(lock, stop, [&] { return listenResult.has_value(); });
  if (!listenResult) {
    lock.unlock();
    srv.stop();  // refuses new connections; the ones in progress finish
    lock.lock();
    changed.wait_for(lock, kShutdownGrace, [&] { return listenResult.has_value(); });
    lock.unlock();
    runStop.request_stop();
    m.Disconnect();
    runner.join();
    listener.join();  // requests still running end now that the manager has stopped
    return {};
  }
  Result<> result = std::move(*listenResult);
  lock.unlock();
  runStop.request_stop();
  m.Disconnect();
  runner.join();
  listener.join();
  return result;
}

}  // namespace kestrune::client
