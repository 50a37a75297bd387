// engine_os.cc: the engine's defaults for what it asks of the system outside
// the platform interface: the host name sent in the hello, the server's name
// lookup with a time limit, and this machine's own addresses (no server
// routes to itself). The system calls themselves are in os/host.h.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "client/engine.h"
#include "os/host.h"

namespace kestrune::client {

std::string systemHostName() { return os::HostName(); }

// The system resolver cannot be interrupted, so the lookup runs on a thread
// of its own that is left to finish by itself when the limit or stop comes
// first; it touches nothing but its shared state.
Result<std::vector<IPv4>> systemLookupIPv4(const std::string& host, Duration limit,
                                           std::stop_token stop) {
  struct shared {
    std::mutex mu;
    std::condition_variable_any done;
    bool finished = false;                                   // guarded by mu
    Result<std::vector<IPv4>> result = std::vector<IPv4>{};  // guarded by mu
  };
  auto st = std::make_shared<shared>();
  std::thread([st, host] {
    auto r = os::LookupIPv4(host);
    {
      std::lock_guard lock(st->mu);
      st->result = std::move(r);
      st->finished = true;
    }
    st->done.notify_all();
  }).detach();

  std::unique_lock lock(st->mu);
  if (st->done.wait_for(lock, stop, limit, [&] { return st->finished; })) return st->result;
  if (stop.stop_requested()) return Fail(std::string(engine_errors::kCanceled));
  return Fail(ErrorKind::Timeout, "lookup timed out");
}

std::vector<IPv4> systemInterfaceAddrs() { return os::InterfaceAddrs(); }

}  // namespace kestrune::client
