// api.cc: the control API requests over cpp-httplib. The library limits each
// step (connecting, each read, each write) on its own; a watchdog per request
// makes the limit hold for the whole request, so a server that answers slowly
// cannot hold the poll task longer than that.
#include "tray/api.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrune::tray {

namespace {

constexpr char kStatusPath[] = "/api/status";

// A client for one request: each step limited to the whole request's time.
std::unique_ptr<httplib::Client> newClient(const ApiEndpoint& api) {
  auto cli = std::make_unique<httplib::Client>(api.host, api.port);
  cli->set_connection_timeout(api.limit);
  cli->set_read_timeout(api.limit);
  cli->set_write_timeout(api.limit);
  return cli;
}

// Runs request on cli; when it has not ended after limit, stops the client,
// which shuts its socket down and so ends the request with an error.
template <class Request>
httplib::Result withinLimit(httplib::Client& cli, std::chrono::milliseconds limit,
                            Request request) {
  std::mutex mu;
  std::condition_variable ended;
  bool finished = false;  // guarded by mu
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!ended.wait_for(lock, limit, [&] { return finished; })) cli.stop();
  });
  httplib::Result res = request();
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  ended.notify_one();
  watchdog.join();
  return res;
}

}  // namespace

std::optional<Status> FetchStatus(const ApiEndpoint& api) {
  auto cli = newClient(api);
  httplib::Result res = withinLimit(*cli, api.limit, [&] { return cli->Get(kStatusPath); });
  if (!res || res->status != 200) return std::nullopt;
  return ReadStatus(res->body);
}

void PostCommand(const ApiEndpoint& api, std::string_view path) {
  auto cli = newClient(api);
  const httplib::Headers guard = {{"X-Kestrune", "1"}};
  (void)withinLimit(*cli, api.limit, [&] { return cli->Post(std::string(path), guard); });
}

}  // namespace kestrune::tray
