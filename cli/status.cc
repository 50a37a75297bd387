// status.cc: the `status` command: one GET of /api/status on the api flag's
// address, its body copied to standard output whatever the answer's status.
#include "cli/status.h"

#include <httplib.h>  // first: on Windows it must include winsock2.h before windows.h

#include <chrono>

#include "os/process.h"

namespace kestrune::cli {

namespace {

namespace status_limits {
// The status request has no time limit of its own. httplib waits with a
// millisecond count in an int, which holds up to about 24.8 days.
inline constexpr std::chrono::hours kNoTimeLimit{24 * 20};
}  // namespace status_limits

struct HttpErrorText {
  httplib::Error error;
  std::string_view text;
};

constexpr HttpErrorText kHttpErrors[] = {
    {httplib::Error::Connection, "cannot connect"},
    {httplib::Error::ConnectionTimeout, "connection timed out"},
    {httplib::Error::Read, "connection closed before the answer"},
    {httplib::Error::Write, "sending the request failed"},
    {httplib::Error::Canceled, "request canceled"},
};

std::string httpErrorText(httplib::Error e) {
  for (const auto& t : kHttpErrors) {
    if (t.error == e) return std::string(t.text);
  }
  return "request failed (" + httplib::to_string(e) + ")";
}

// GET of an http:// URL; the body, whatever the answer's status.
Result<std::string> httpGet(const std::string& url) {
  auto fail = [&](std::string_view why) {
    return Fail("Get " + Quote(url) + ": " + std::string(why));
  };
  constexpr std::string_view kScheme = "http://";
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  std::string path =
      authorityEnd == std::string_view::npos ? "/" : std::string(rest.substr(authorityEnd));
  if (path.front() != '/') path.insert(path.begin(), '/');

  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(':')) return fail("invalid host " + Quote(authority));
    if (!port.empty()) port.remove_prefix(1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty() || (host.find(':') != std::string_view::npos && !authority.starts_with('[')))
    return fail("invalid host " + Quote(authority));
  int portNumber = 80;
  if (!port.empty()) {
    portNumber = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || portNumber > 65535) return fail("invalid port " + Quote(port));
      portNumber = portNumber * 10 + (c - '0');
    }
    if (portNumber > 65535) return fail("invalid port " + Quote(port));
  }

  httplib::Client client(std::string(host), portNumber);
  client.set_read_timeout(status_limits::kNoTimeLimit);
  client.set_write_timeout(status_limits::kNoTimeLimit);
  auto res = client.Get(path);
  if (!res) return fail(httpErrorText(res.error()));
  return std::move(res->body);
}

}  // namespace

Result<> cmdStatus(Invocation& inv, std::span<const std::string> args) {
  inv.ParseFlags(args);
  auto body = httpGet("http://" + inv.flags.api + "/api/status");
  if (!body) return Fail("the client is not running (" + body.error().text + ")");
  os::SetStdoutBinary();  // the body goes out byte for byte
  return os::WriteStdout(*body);
}

}  // namespace kestrune::cli
