// probe.cc: the reachability probe. For each network one socket; for each port
// one fresh handshake, sent once, answered within the wait or not at all. A
// reader task per socket queues what arrives, so an attempt stops waiting at
// its deadline; the session keys of an answer are wiped, never used.
#include "client/probe.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "client/engine.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/primitives.h"
#include "core/wire.h"
#include "os/host.h"
#include "os/process.h"

namespace kestrune::client {

namespace {

using namespace probe_limits;

// A receive error other than the closed one (on Windows an ICMP "port
// unreachable" surfaces as one) is retried after this pause.
constexpr Duration kReadRetryPause = std::chrono::milliseconds(1);

// ---- Text ----------------------------------------------------------------------

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters of UTF-8 text (bytes that do not continue a character).
std::size_t characters(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return !isContinuationByte(c); }));
}

std::string padRight(std::string_view s, int width) {
  std::string out(s);
  const std::size_t n = characters(s);
  if (n < static_cast<std::size_t>(width)) out.append(static_cast<std::size_t>(width) - n, ' ');
  return out;
}

// At most maxBytes of s, ending on a character boundary.
std::string_view cutBytes(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  std::size_t n = maxBytes;
  while (n > 0 && isContinuationByte(s[n])) --n;
  return s.substr(0, n);
}

std::string portsText(const std::vector<int>& ports) {
  std::string s = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) s += ' ';
    s += std::to_string(ports[i]);
  }
  return s + "]";
}

void writeLine(std::FILE* out, const std::string& line) {
  // Standard output goes through the system's writer: adapter names are
  // often localised, and a Windows console would garble their UTF-8.
  if (out == stdout) {
    (void)os::WriteStdout(line + "\n");
    return;
  }
  std::fputs(line.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);  // each line is progress the user waits for
}

// ---- Name lookup -----------------------------------------------------------------

// The server's address: the first IPv4 address of the host's lookup.
Result<IPv4> resolveServer(const std::string& host, const ProbeLookupFn& lookup) {
  auto found = lookup(host);
  if (!found) return Fail("resolve " + host + ": " + found.error().text);
  for (const auto& addr : *found) {
    if (addr) return *addr;
  }
  return Fail(host + " has no IPv4 address");
}

// ---- Datagrams of one socket -----------------------------------------------------

struct datagram {
  Endpoint from;
  std::vector<std::uint8_t> bytes;
};

// What reaches one network's socket, read by a task of its own. Closing the
// socket is this object's last act: the destructor closes it, which ends the
// reader, and joins the reader.
class socketInbox {
 public:
  explicit socketInbox(UdpSocket& sock) : sock_(sock), reader_([this] { readLoop(); }) {}
  ~socketInbox() {
    sock_.Close();
    reader_.join();
  }
  socketInbox(const socketInbox&) = delete;
  socketInbox& operator=(const socketInbox&) = delete;

  // Drops what is queued: answers to an earlier attempt are no answer to the next.
  void Discard() {
    std::lock_guard lock(mu_);
    queue_.clear();
  }

  // The next datagram, waiting for it until deadline; none once the deadline
  // passed or the socket can no longer receive.
  std::optional<datagram> Next(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    arrived_.wait_until(lock, deadline, [this] { return !queue_.empty() || ended_; });
    if (queue_.empty()) return std::nullopt;
    datagram d = std::move(queue_.front());
    queue_.pop_front();
    return d;
  }

 private:
  void readLoop() {
    std::vector<std::uint8_t> buf(kReplyBufferBytes);
    for (;;) {
      Endpoint from;
      auto got = sock_.RecvFrom(buf, from);
      if (!got) {
        if (IsClosed(got.error())) break;
        std::this_thread::sleep_for(kReadRetryPause);
        continue;
      }
      const std::size_t n = std::min(*got, buf.size());
      {
        std::lock_guard lock(mu_);
        if (queue_.size() < kQueuedDatagrams)
          queue_.push_back(datagram{from, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)});
      }
      arrived_.notify_one();
    }
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    arrived_.notify_all();
  }

  UdpSocket& sock_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<datagram> queue_;  // guarded by mu_; at most kQueuedDatagrams
  bool ended_ = false;          // guarded by mu_: the reader has returned
  std::thread reader_;          // last: starts once the members above exist
};

// ---- One attempt -----------------------------------------------------------------

struct outcome {
  std::string result;
  bool ok = false;
};

// The answer to this attempt: a welcome-type datagram from the server's
// address (from any port: the server may answer from another) that carries
// at least one byte of a handshake message. Everything else is skipped.
bool isAnswer(const datagram& d, IPv4 server) {
  return d.from.addr == server && d.bytes.size() > core::wire::kHandshakeFrameBytes &&
         d.bytes[0] == core::TypeWelcome;
}

// One handshake with the server on port; fails only when the handshake cannot begin.
Result<outcome> attempt(UdpSocket& sock, socketInbox& inbox, IPv4 server, int port,
                        const core::ClientConfig& cfg, const ProbeOptions& opts,
                        const Clock& clock) {
  // Marked as a probe: the server answers it as it would the device's own
  // hello, but leaves the device's running session alone.
  core::HelloPayload asked =
      core::MakeHello(std::string(kDevice), std::chrono::system_clock::now());
  asked.Probe = true;
  const std::string hello = core::Encode(asked);
  const auto* helloBytes = reinterpret_cast<const std::uint8_t*>(hello.data());
  auto start = core::NewClientHandshake(core::ByteView(helloBytes, hello.size()), cfg.PrivateKey,
                                        cfg.ServerKey);
  if (!start) return std::unexpected(start.error());

  core::Bytes frame{core::TypeHello, kPathID};
  frame.insert(frame.end(), start->message.begin(), start->message.end());
  inbox.Discard();
  const TimePoint sentAt = clock.Now();
  // A port no datagram can be sent to is an attempt without an answer, like a failed send.
  if (port >= 0 && port <= 65535)
    (void)sock.SendTo(frame, Endpoint{server, static_cast<std::uint16_t>(port)});
  const auto deadline = std::chrono::steady_clock::now() + opts.answerWait;

  std::optional<datagram> answer = inbox.Next(deadline);
  while (answer && !isAnswer(*answer, server)) answer = inbox.Next(deadline);
  if (!answer) return outcome{std::string(probe_texts::kNoAnswer)};
  const TimePoint answeredAt = clock.Now();

  auto done = start->handshake.Finish(
      core::ByteView(answer->bytes).subspan(core::wire::kHandshakeFrameBytes));
  if (!done) return outcome{std::string(probe_texts::kBadReply) + done.error().text};
  core::crypto::Wipe(done->keys);

  const std::string_view payload(reinterpret_cast<const char*>(done->payload.data()),
                                 done->payload.size());
  core::WelcomePayload welcome;
  if (auto v = json::Parse(payload)) {
    // A field that does not decode is passed over, and never hides a refusal.
    (void)core::FromJson(*v, welcome);
    (void)json::Get(*v, "err", welcome.Error);
  }
  if (!welcome.Error.empty()) return outcome{std::string(probe_texts::kRefused) + welcome.Error};
  return outcome{okResult(answeredAt - sentAt, welcome.Address), true};
}

}  // namespace

std::string attemptLine(const Network& net, int port, std::string_view result) {
  const std::string label =
      std::string(cutBytes(net.Name, kLabelNameBytes)) + " (" + net.Kind + ")";
  return padRight(label, kLabelWidth) + " " + padRight(net.IP.String(), kAddressWidth) +
         " -> udp/" + std::to_string(port) + "  " + std::string(result);
}

std::string okResult(Duration elapsed, std::string_view tunnelAddress) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  char ms[32];
  std::snprintf(ms, sizeof ms, "%4.0f", static_cast<double>(micros) / 1000);
  return "OK " + std::string(ms) + " ms  tunnel address " + std::string(tunnelAddress);
}

Result<> probe(Platform& sys, std::string_view endpoint, const core::ClientConfig& cfg,
               std::FILE* out, const ProbeOptions& opts) {
  static const SteadyClock steady;
  const Clock& clock = opts.clock != nullptr ? *opts.clock : steady;

  const ServerPorts sp = splitEndpoint(endpoint.empty() ? cfg.Endpoint : endpoint, cfg.Ports);
  auto server = resolveServer(sp.host, opts.lookup ? opts.lookup : ProbeLookupFn(os::LookupAll));
  if (!server) return std::unexpected(server.error());
  auto nets = sys.Networks();
  if (!nets) return std::unexpected(nets.error());
  if (nets->empty()) return Fail(std::string(probe_texts::kNoNetwork));
  writeLine(out, "server " + sp.host + " (" + server->String() + "), ports " + portsText(sp.ports));

  bool answered = false;
  for (const Network& net : *nets) {
    auto sock = sys.Bind(net);
    if (!sock) {
      writeLine(out, padRight(net.Name, kLabelWidth) + " cannot bind: " + sock.error().text);
      continue;
    }
    socketInbox inbox(**sock);
    for (int port : sp.ports) {
      auto r = attempt(**sock, inbox, *server, port, cfg, opts, clock);
      if (!r) return std::unexpected(r.error());  // the inbox closes the socket
      answered = answered || r->ok;
      writeLine(out, attemptLine(net, port, r->result));
      std::this_thread::sleep_for(opts.attemptPause);
    }
  }
  if (!answered) return Fail(std::string(probe_texts::kNoSuccess));
  return {};
}

}  // namespace kestrune::client
