// cli.cc: the commands of kestrune-server. Each command has its own flag set
// (every one takes -state); flags may stand before or after the arguments.
#include "server/cli.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/flags.h"
#include "core/primitives.h"
#include "os/files.h"
#include "os/run_context.h"
#include "os/server_host.h"
#include "server/qr.h"
#include "server/run.h"
#include "server/status.h"
#include "server/store.h"

namespace kestrune::server {

namespace {

constexpr std::string_view kProgram = "kestrune-server";

struct command;
using commandFn = int (*)(const command& c, std::span<const std::string> args, std::FILE* out,
                          std::FILE* err);

struct command {
  std::string_view name;
  std::string_view synopsis;  // after the program and command names
  std::string_view summary;   // one line for the command list
  std::string_view details;   // the command's help text
  commandFn run;
};

void print(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Writes all of text to f and flushes it; a full disk or a closed pipe is an error.
Result<> writeAll(std::FILE* f, std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0) return {};
  return Fail(std::string("write: ") + std::strerror(errno != 0 ? errno : EIO));
}

int failed(std::FILE* err, const Error& e) {
  print(err, std::string(kProgram) + ": " + e.text + "\n");
  return 1;
}

std::string commandHelp(const command& c, const core::FlagSet& set) {
  std::string flags = set.Usage();
  flags.erase(0, flags.find('\n') + 1);  // its own "Usage of" line
  return "Usage: " + std::string(kProgram) + " " + std::string(c.name) + " " +
         std::string(c.synopsis) + "\n\n" + std::string(c.details) + "\n\nFlags:\n" + flags;
}

// Parses the flags wherever they stand among args and collects the other
// arguments in positional. Returns an exit status when the command must not
// run: 0 after -h, 2 after a flag error.
std::optional<int> parseArgs(const command& c, core::FlagSet& set,
                             std::span<const std::string> args, std::size_t wantPositional,
                             std::vector<std::string>& positional, std::FILE* out, std::FILE* err) {
  std::vector<std::string> rest(args.begin(), args.end());
  for (;;) {
    auto r = set.Parse(rest);
    if (!r) {
      print(err, std::string(kProgram) + " " + std::string(c.name) + ": " + r.error().text + "\n" +
                     commandHelp(c, set));
      return 2;
    }
    if (*r == core::FlagSet::Parsed::Help) {
      print(out, commandHelp(c, set));
      return 0;
    }
    const auto left = set.Args();
    if (left.empty()) break;
    positional.push_back(left.front());
    rest.assign(left.begin() + 1, left.end());
  }
  if (positional.size() != wantPositional) {
    print(err, std::string(kProgram) + " " + std::string(c.name) + ": " +
                   (wantPositional == 0
                        ? "takes no arguments"
                        : "needs exactly " + std::to_string(wantPositional) + " argument") +
                   "\n" + commandHelp(c, set));
    return 2;
  }
  return std::nullopt;
}

void stateFlag(core::FlagSet& set, std::string* dir) {
  set.Text("state", dir, std::string(store_defaults::kStateDir),
           "folder of the server key, settings and devices (mode 0700)");
}

std::string joinValues(const core::multiFlag& f) {
  std::string s;
  for (const std::string& v : f.values) s += (s.empty() ? "" : ",") + v;
  return s;
}

std::string portsText(const std::vector<int>& ports) {
  std::string s;
  for (int p : ports) {
    if (!s.empty()) s += ' ';
    s += std::to_string(p);
  }
  return s.empty() ? "none" : s;
}

std::string dnsText(const std::vector<std::string>& dns) {
  std::string s;
  for (const std::string& d : dns) s += (s.empty() ? "" : " ") + d;
  return s.empty() ? "none" : s;
}

std::string settingsText(const Settings& s) {
  const auto net = ParseTunnelNet(s.Prefix);
  return "endpoint    " + s.Endpoint + " (extra ports: " + portsText(s.Ports) + ")\n" +
         "tunnel      " + s.Prefix +
         (net ? ", gateway " + net->Gateway().String() : std::string()) + ", mtu " +
         std::to_string(s.MTU) + ", dns " + dnsText(s.DNS) + "\n";
}

// "2026-12-18 06:30:12 UTC".
std::string utcText(std::int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Whether a server runs on this state folder, as its status file tells.
std::string runningText(const std::optional<ServerStatus>& s, std::int64_t now) {
  if (!s) return "has not run yet (CONNECTED and SINCE come from a running server)";
  if (!s->Running) return "stopped at " + utcText(s->Updated);
  if (now - s->Updated > status_limits::kStaleAfter.count())
    return "not running: its last status is from " + utcText(s->Updated) +
           " (it ended without a clean stop; see its log)";
  return "running";
}

// ---- Commands ------------------------------------------------------------------

int cmdInit(const command& c, std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  core::FlagSet set(std::string(kProgram) + " " + std::string(c.name));
  std::string dir, endpoint, prefix, mtu;
  core::multiFlag ports, dns;
  stateFlag(set, &dir);
  set.Text("endpoint", &endpoint, "",
           "HOST[:PORT] devices connect to (a DNS name or IPv4 address; port 4433 when left out);\n"
           "the server listens on PORT");
  set.Multi("ports", &ports,
            "extra UDP ports, comma-separated (\"5000,5001\"); devices spread their paths over\n"
            "the endpoint's port and these; \"\" clears them");
  set.Text("prefix", &prefix, "",
           "tunnel network A.B.C.D/LEN (LEN 8 to 30); the server takes its first address,\n"
           "devices the ones after it (first init: " +
               std::string(store_defaults::kPrefix) + ")");
  set.Multi("dns", &dns, "DNS servers handed to devices, comma-separated; \"\" clears them");
  set.Text("mtu", &mtu, "",
           "tunnel MTU on both sides, " + std::to_string(store_defaults::kMinMTU) + " to " +
               std::to_string(store_defaults::kMaxMTU) +
               " (first init: " + std::to_string(store_defaults::kMTU) + ")");
  std::vector<std::string> positional;
  if (auto code = parseArgs(c, set, args, 0, positional, out, err)) return *code;

  SettingsChange change;
  if (!endpoint.empty()) change.endpoint = endpoint;
  if (!ports.values.empty()) change.ports = joinValues(ports);
  if (!prefix.empty()) change.prefix = prefix;
  if (!dns.values.empty()) change.dns = joinValues(dns);
  if (!mtu.empty()) change.mtu = mtu;
  auto r = InitServer(Store(dir), change);
  if (!r) return failed(err, r.error());
  print(out, std::string(r->keyCreated ? "server key created in " : "server key kept in ") + dir +
                 "\n" + "server key  " + r->publicKey.String() + "\n" + settingsText(r->settings));
  if (r->renumbered > 0)
    print(out, std::to_string(r->renumbered) +
                   " devices got new tunnel addresses (a running server must be restarted)\n");
  return 0;
}

void wipeText(std::string& s) {
  core::crypto::Wipe(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
}

// The link on standard output, or in a new private file.
Result<> writeLink(std::FILE* out, const std::string& file, const std::string& link) {
  if (file.empty()) {
    if (auto r = writeAll(out, link); !r) return Wrap("standard output", r.error());
    if (auto r = writeAll(out, "\n"); !r) return Wrap("standard output", r.error());
    return {};
  }
  std::string text = link + "\n";
  auto r = os::WritePrivateFile(file, text);
  wipeText(text);
  return r;
}

int cmdAdd(const command& c, std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  core::FlagSet set(std::string(kProgram) + " " + std::string(c.name));
  std::string dir, file;
  bool qr = false;
  stateFlag(set, &dir);
  set.Text("out", &file, "",
           "write the link to FILE, a new file readable only by its owner (mode 0600),\n"
           "instead of standard output");
  set.Switch("qr", &qr, false,
             "also print the link as a QR code for the terminal (it holds the private key too)");
  std::vector<std::string> positional;
  if (auto code = parseArgs(c, set, args, 1, positional, out, err)) return *code;
  // An existing file may hold another device's link, the only copy of its key.
  if (!file.empty()) {
    if (auto st = os::Stat(file, false); !st || st->exists)
      return failed(err, Error{"-out " + file +
                               (st ? " exists already: give a new file name, or move the old "
                                     "file away first"
                                   : ": " + st.error().text)});
  }
  auto r = AddDevice(Store(dir), positional[0]);
  if (!r) return failed(err, r.error());
  const std::string& name = r->device.Name;
  auto written = writeLink(out, file, r->link);
  if (!written) {
    wipeText(r->link);
    // The link holds the only copy of the device's private key: without it
    // the registration is of no use.
    const std::string what = "writing the link of " + Quote(name) + ": " + written.error().text;
    if (auto removed = RemoveDevice(Store(dir), name); !removed)
      return failed(err,
                    Error{what + "; removing the device again failed too (" + removed.error().text +
                          "): run kestrune-server remove " + name + ", then add it again"});
    return failed(err, Error{what + "; the device was removed again. Add it again with the link "
                                    "going to a place that can take it (-out FILE)"});
  }
  print(err, "device " + Quote(name) + " added with tunnel address " + r->device.IP.String() +
                 ". Its link (" + (file.empty() ? "on standard output" : "in " + file) +
                 ") holds the device's private key, is shown only this once and must reach "
                 "the device by a private way.\n");
  if (qr) {
    auto code = TerminalQR(r->link);
    if (!code) {
      print(err, std::string(kProgram) + ": " + code.error().text +
                     "; the link is complete without it, pass it on as text\n");
    } else {
      print(err,
            "\nThe same link as a QR code. It holds the device's private key: show it only "
            "to the device's own camera, where nobody else can see or photograph the "
            "screen, and clear the screen afterwards.\n\n");
      print(out, *code);
      wipeText(*code);
    }
  }
  wipeText(r->link);
  return 0;
}

int cmdList(const command& c, std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  core::FlagSet set(std::string(kProgram) + " " + std::string(c.name));
  std::string dir;
  stateFlag(set, &dir);
  std::vector<std::string> positional;
  if (auto code = parseArgs(c, set, args, 0, positional, out, err)) return *code;
  const Store store(dir);
  if (auto r = store.Check(); !r) return failed(err, r.error());
  auto key = store.LoadKey();
  if (!key) return failed(err, key.error());
  const core::Key pub = core::PublicKey(*key);
  core::crypto::Wipe(key->bytes);
  auto settings = store.LoadSettings();
  if (!settings) return failed(err, settings.error());
  auto devices = store.LoadDevices();
  if (!devices) return failed(err, devices.error());

  auto status = LoadStatus(store);
  if (!status) return failed(err, status.error());

  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::string text = "server key  " + pub.String() + "\n" + settingsText(*settings) +
                     "devices     " + std::to_string(devices->size()) + "\n" + "server      " +
                     runningText(*status, now) + "\n";
  const bool live = *status && (*status)->Running &&
                    now - (*status)->Updated <= status_limits::kStaleAfter.count();
  std::size_t width = 4;
  for (const Device& d : *devices) width = std::max(width, d.Name.size());
  const auto pad = [](std::string s, std::size_t w) {
    s.resize(std::max(s.size(), w), ' ');
    return s;
  };
  if (!devices->empty()) {
    text += "\n" + pad("NAME", width) + "  " + pad("ADDRESS", 15) + "  " + pad("CONNECTED", 9) +
            "  " + pad("SINCE", 23) + "  " + pad("LAST ADDRESS", 21) + "  KEY\n";
    for (const Device& d : *devices) {
      const DeviceStatus* st = nullptr;
      if (*status) {
        for (const DeviceStatus& x : (*status)->Devices) {
          if (x.Name == d.Name) st = &x;
        }
      }
      const bool connected = live && st != nullptr && st->Connected;
      const std::string since = st == nullptr || st->Since == 0 ? "-" : utcText(st->Since);
      const std::string last = st == nullptr || st->Address.empty() ? "-" : st->Address;
      text += pad(d.Name, width) + "  " + pad(d.IP.String(), 15) + "  " +
              pad(connected ? "yes" : "no", 9) + "  " + pad(since, 23) + "  " + pad(last, 21) +
              "  " + d.Key.String() + "\n";
    }
  }
  print(out, text);
  return 0;
}

int cmdRemove(const command& c, std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  core::FlagSet set(std::string(kProgram) + " " + std::string(c.name));
  std::string dir;
  stateFlag(set, &dir);
  std::vector<std::string> positional;
  if (auto code = parseArgs(c, set, args, 1, positional, out, err)) return *code;
  if (auto r = RemoveDevice(Store(dir), positional[0]); !r) return failed(err, r.error());
  print(out, "device " + Quote(positional[0]) +
                 " removed; a running server closes its session within 2 seconds\n");
  return 0;
}

int cmdRun(const command& c, std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  core::FlagSet set(std::string(kProgram) + " " + std::string(c.name));
  RunOptions o;
  stateFlag(set, &o.stateDir);
  set.Text("listen", &o.listen, o.listen,
           "local IPv4 address to listen on; on a host with several addresses give the one\n"
           "the endpoint leads to, so that answers leave from it");
  set.Text("tun", &o.tun, o.tun, "name of the tunnel interface the server creates");
  set.Text("masquerade", &o.masquerade, "",
           "outside interface: turn on IPv4 forwarding and masquerade the tunnel network out\n"
           "through it (an nftables table, removed at exit)");
  bool noQueue = false, noEven = false;
  set.Switch("no-send-queue", &noQueue, false,
             "send each packet at once, without the paced queue per path (for comparison);\n"
             "delay evening needs the queue, so it is off too");
  set.Switch("no-even-delays", &noEven, false,
             "do not hold bulk flows' packets on faster paths to even out the paths' delays\n"
             "(for comparison)");
  set.Text("metrics", &o.metrics, "",
           "IPv4:PORT to serve Prometheus metrics on (GET /metrics), e.g. 127.0.0.1:9464");
  set.Switch("metrics-public", &o.metricsPublic, false,
             "allow a -metrics address that is not a loopback one (the metrics name every\n"
             "device; keep them behind a firewall)");
  std::vector<std::string> positional;
  if (auto code = parseArgs(c, set, args, 0, positional, out, err)) return *code;
  o.send.queue = !noQueue;
  o.send.evenDelays = !noQueue && !noEven;
  os::RunContext ctx;
  if (auto r = RunServer(o, ctx.Token()); !r) return failed(err, r.error());
  return 0;
}

int cmdVersion(const command& c, std::span<const std::string> args, std::FILE* out,
               std::FILE* err) {
  core::FlagSet set(std::string(kProgram) + " " + std::string(c.name));
  std::vector<std::string> positional;
  if (auto code = parseArgs(c, set, args, 0, positional, out, err)) return *code;
  print(out, std::string(kProgram) + " " + std::string(core::kVersion) + "\n");
  return 0;
}

constexpr command kCommands[] = {
    {"init", "[flags]", "create the server key (once) and store the settings",
     "Creates the state folder and the server's key pair when they do not exist yet, and\n"
     "stores the settings. The first init needs -endpoint; later ones change only the\n"
     "settings they are given. Devices keep their tunnel addresses unless -prefix moves\n"
     "the network away from them.",
     cmdInit},
    {"add", "[flags] NAME", "register a device and print its device link",
     "Makes a key pair for the device NAME, records its public key with a free tunnel\n"
     "address, and prints the device link (kestrune://...) on standard output, or writes\n"
     "it to a new file of mode 0600 with -out FILE. The link holds the device's private\n"
     "key: it is shown once and kept nowhere. When it cannot be written, the device is\n"
     "removed again. -qr prints it as a QR code as well, which holds the\n"
     "private key just the same.",
     cmdAdd},
    {"list", "[flags]", "show the server key, the settings and the devices",
     "Shows the server's public key, its settings and every registered device with its\n"
     "tunnel address and public key, whether it is connected now, since when (or when it\n"
     "was last connected) and the address its packets came from last. The running server\n"
     "writes what it knows to status.json in the state folder every 2 seconds.",
     cmdList},
    {"remove", "[flags] NAME", "delete a device",
     "Deletes the device NAME. A running server closes its session within 2 seconds and\n"
     "refuses its hellos from then on.",
     cmdRemove},
    {"run", "[flags]", "run the server in the foreground",
     "Listens on the endpoint's port and the extra ports, creates the tunnel interface with\n"
     "the gateway address, answers the devices' hellos and forwards their traffic. Follows\n"
     "add and remove while it runs. Needs root (or CAP_NET_ADMIN). Stops on SIGINT or\n"
     "SIGTERM and undoes what it set up. Logs to standard error. Sends to the devices from\n"
     "a paced queue per path and evens out the paths' delays for bulk flows\n"
     "(-no-send-queue and -no-even-delays turn them off for comparison). Under systemd\n"
     "(Type=notify) it reports readiness and feeds the watchdog. -metrics serves\n"
     "Prometheus metrics.",
     cmdRun},
    {"version", "", "print the version", "Prints the program's version.", cmdVersion},
};

std::string usage() {
  std::string s = "Usage: " + std::string(kProgram) +
                  " COMMAND [flags] [arguments]\n\n"
                  "The bonding server: the peer at the other end of every device's tunnel.\n\n"
                  "Commands:\n";
  for (const command& c : kCommands) {
    std::string head = "  " + std::string(c.name);
    head.resize(12, ' ');
    s += head + std::string(c.summary) + "\n";
  }
  s += "\nEvery command but version takes -state DIR (default " +
       std::string(store_defaults::kStateDir) + ").\n" + "Run \"" + std::string(kProgram) +
       " COMMAND -h\" for a command's flags.\n";
  return s;
}

}  // namespace

int Main(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    print(err, usage());
    return 2;
  }
  const std::string& word = args[0];
  if (word == "-h" || word == "-help" || word == "--help" || word == "help") {
    print(out, usage());
    return 0;
  }
  const auto* c = std::find_if(std::begin(kCommands), std::end(kCommands),
                               [&](const command& k) { return k.name == word; });
  if (c == std::end(kCommands)) {
    print(err, std::string(kProgram) + ": unknown command " + Quote(word) + "\n\n" + usage());
    return 2;
  }
  if (auto r = core::crypto::Init(); !r) return failed(err, r.error());
  return c->run(*c, args.subspan(1), out, err);
}

}  // namespace kestrune::server
