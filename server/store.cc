// store.cc: the state folder on disk (checks of ownership and modes, whole-file
// reads and writes through os/files.h, the folder lock), the
// settings and device records with their JSON, address assignment, and the
// operations init, add and remove.
#include "server/store.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>

#include "core/primitives.h"
#include "os/files.h"

namespace kestrune::server {

using net::IPv4;

namespace {

// Applies to each read through readSmallFile, so the key and the settings are bound by the same 4
// MiB limit.
constexpr std::size_t kMaxFileBytes = 4 << 20;  // devices.json of many thousand devices fits

// The mask keeps at most four octal digits, which with the terminator fit the 8 bytes: a mode of
// 0100644 gives "0644".
std::string octalMode(unsigned m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", m & 07777);
  return buf;
}

// Zero bits is a case of its own because shifting a 32-bit value by 32 is undefined. For 24 bits
// the shift is 8 and the mask 0xffffff00.
std::uint32_t maskOf(int bits) { return bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits); }

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The comma-separated fields of text, trimmed; empty fields are left out.
std::vector<std::string_view> splitList(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "5000, ,5001," gives 5000 and
  // 5001: the blank field and the one after the last comma are dropped, so an empty text gives an
  // empty list.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view field = trim(text.substr(0, comma));
    if (!field.empty()) out.push_back(field);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// A decimal number without sign in [lo, hi].
std::optional<int> parseInt(std::string_view s, int lo, int hi) {
  // Nine digits at most keep the value below 2^31, so it cannot overflow an int.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "80x". from_chars itself takes a minus sign, so
  // negative numbers are kept out by the range: callers pass a lo of 0 or 1.
  if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

// Stricter than plain UTF-8, since C1 controls fail too. The lead byte gives the number n of
// continuation bytes, each of which adds six bits to cp. For C3 A9, n is 1 and cp goes from 3 to
// (3 << 6) | 0x29 = 0xE9, which is accepted.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // A sequence cut off by the end of the text is refused before the byte past it is read.
      if (i + k >= s.size()) return false;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the number of continuation bytes. C0 AF decodes to 0x2F, below the 0x80
    // that a two-byte form must reach, and is refused.
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    if (cp >= 0x80 && cp <= 0x9f) return false;  // C1 controls
    i += n + 1;
  }
  return true;
}

Result<std::string> readSmallFile(const std::string& path, bool& notFound) {
  auto data = os::ReadFile(path, {.maxBytes = kMaxFileBytes, .noFollow = true});
  // Set on every call, so that callers can tell a missing file from a failed read: LoadDevices
  // turns it into an empty list, LoadSettings into a request to run init.
  notFound = !data && data.error().notFound;
  if (!data) return std::unexpected(os::ReadError(path, data.error()));
  return std::move(*data);
}

// Overwrites a text that held a secret before it is freed.
void wipeText(std::string& s) {
  // Must come before clear(), which sets the size to 0 and would leave nothing to overwrite.
  core::crypto::Wipe(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  s.clear();
}

json::Ordered deviceJson(const Device& d) {
  json::Ordered o = json::Ordered::object();
  o["name"] = d.Name;
  o["key"] = d.Key.String();
  o["ip"] = d.IP.String();
  return o;
}

// Checks one entry on its own; duplicates between entries are found by LoadDevices. The name is
// checked before the key and the address, so their errors can quote it to show which entry is bad.
Result<Device> deviceFromJson(const json::Value& v) {
  if (auto r = json::RequireObject(v, "device"); !r) return std::unexpected(r.error());
  Device d;
  std::string key, ip;
  if (auto r = json::Get(v, "name", d.Name); !r) return std::unexpected(r.error());
  if (auto r = json::Get(v, "key", key); !r) return std::unexpected(r.error());
  if (auto r = json::Get(v, "ip", ip); !r) return std::unexpected(r.error());
  if (auto r = CheckDeviceName(d.Name); !r) return std::unexpected(r.error());
  auto k = core::ParseKey(key);
  if (!k) return Wrap("device " + Quote(d.Name), k.error());
  if (k->IsZero()) return Fail("device " + Quote(d.Name) + ": no key");
  d.Key = *k;
  auto a = net::ParseIPv4(ip);
  if (!a) return Wrap("device " + Quote(d.Name), a.error());
  d.IP = *a;
  return d;
}

}  // namespace

// ---- Tunnel network and endpoint -------------------------------------------

IPv4 TunnelNet::Gateway() const { return IPv4::FromUint(network.Uint() + 1); }
// Network + 1 is the gateway, so devices start at + 2. In a /30 the last device address is
// (network | 3) - 1, again + 2: exactly one device fits.
IPv4 TunnelNet::FirstDevice() const { return IPv4::FromUint(network.Uint() + 2); }
IPv4 TunnelNet::LastDevice() const { return IPv4::FromUint((network.Uint() | ~maskOf(bits)) - 1); }
bool TunnelNet::HoldsDevice(IPv4 a) const {
  // The mask test alone would let in the network address, the gateway and the broadcast address;
  // the bounds shut them out. It relies on network having no host bits, which ParseTunnelNet
  // ensures.
  return a.IsValid() && (a.Uint() & maskOf(bits)) == network.Uint() &&
         a.Uint() >= FirstDevice().Uint() && a.Uint() <= LastDevice().Uint();
}
std::string TunnelNet::String() const { return network.String() + "/" + std::to_string(bits); }

Result<TunnelNet> ParseTunnelNet(std::string_view text) {
  auto p = net::ParsePrefix4(text);
  if (!p) return Wrap("prefix", p.error());
  // The lower limit keeps the shift in maskOf defined, and the upper one keeps LastDevice from
  // falling below FirstDevice.
  if (p->bits < store_defaults::kMinPrefixBits || p->bits > store_defaults::kMaxPrefixBits)
    return Fail("prefix " + Quote(text) + ": the length must be from " +
                std::to_string(store_defaults::kMinPrefixBits) + " to " +
                std::to_string(store_defaults::kMaxPrefixBits));
  const std::uint32_t net = p->addr.Uint() & maskOf(p->bits);
  if (net != p->addr.Uint())
    return Fail("prefix " + Quote(text) + " has host bits set (the network is " +
                IPv4::FromUint(net).String() + "/" + std::to_string(p->bits) + ")");
  return TunnelNet{p->addr, p->bits};
}

Result<ServerEndpoint> ParseServerEndpoint(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return Fail("endpoint " + Quote(text) + ": " + std::string(why));
  };
  ServerEndpoint e;
  std::string_view host = text;
  // Without a colon the port keeps its default of 4433. With one, a port is required: "host:"
  // leaves an empty number, which parseInt refuses.
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    const auto port = parseInt(text.substr(colon + 1), 1, 65535);
    if (!port) return bad("the port must be a number from 1 to 65535");
    e.port = static_cast<std::uint16_t>(*port);
  }
  if (host.empty() || host.size() > 253) return bad("no host");
  // Since the split is at the last colon, an IPv6 address leaves colons in the host part and is
  // refused here.
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-';
    if (!ok) return bad("the host must be a DNS name or an IPv4 address");
  }
  e.host = std::string(host);
  return e;
}

// ---- Settings --------------------------------------------------------------

json::Ordered ToJson(const Settings& s) {
  json::Ordered o = json::Ordered::object();
  o["endpoint"] = s.Endpoint;
  o["ports"] = s.Ports;
  o["prefix"] = s.Prefix;
  o["dns"] = s.DNS;
  o["mtu"] = s.MTU;
  return o;
}

// Reads the values without judging them; ranges and duplicates are left to CheckSettings. After an
// error s may hold some of the new fields, so the caller must drop it, as LoadSettings does.
Result<> FromJson(const json::Value& v, Settings& s) {
  if (auto r = json::RequireObject(v, "settings"); !r) return r;
  if (auto r = json::Get(v, "endpoint", s.Endpoint); !r) return r;
  if (auto r = json::Get(v, "ports", s.Ports); !r) return r;
  if (auto r = json::Get(v, "prefix", s.Prefix); !r) return r;
  if (auto r = json::Get(v, "dns", s.DNS); !r) return r;
  return json::Get(v, "mtu", s.MTU);
}

Result<std::vector<int>> ParsePortList(std::string_view text) {
  std::vector<int> ports;
  for (std::string_view f : splitList(text)) {
    const auto p = parseInt(f, 1, 65535);
    if (!p) return Fail("port " + Quote(f) + ": must be a number from 1 to 65535");
    ports.push_back(*p);
  }
  return ports;
}

Result<std::vector<std::string>> ParseDNSList(std::string_view text) {
  std::vector<std::string> dns;
  for (std::string_view f : splitList(text)) {
    auto a = net::ParseIPv4(f);
    if (!a) return Wrap("dns", a.error());
    // Stored in the form that String() gives, not as typed.
    dns.push_back(a->String());
  }
  return dns;
}

// Run on settings after a change and on those AddDevice loads, so it must not assume that the flag
// parsers have seen the values: server.json may hold any number as a port.
Result<> CheckSettings(const Settings& s) {
  if (s.Endpoint.empty())
    return Fail("no endpoint: give -endpoint HOST:PORT, the address devices connect to");
  auto e = ParseServerEndpoint(s.Endpoint);
  if (!e) return std::unexpected(e.error());
  if (s.Ports.size() > store_defaults::kMaxPorts)
    return Fail("ports: at most " + std::to_string(store_defaults::kMaxPorts) + " extra ports");
  // Starting with the endpoint's port makes an extra port equal to it a duplicate: an endpoint on
  // 5000 with ports 5000 fails.
  std::set<int> seen{e->port};
  for (int p : s.Ports) {
    if (p < 1 || p > 65535) return Fail("ports: " + std::to_string(p) + " is no UDP port");
    if (!seen.insert(p).second)
      return Fail("ports: " + std::to_string(p) + " is given twice (the endpoint's port counts)");
  }
  if (auto n = ParseTunnelNet(s.Prefix); !n) return std::unexpected(n.error());
  if (s.DNS.size() > store_defaults::kMaxDNS)
    return Fail("dns: at most " + std::to_string(store_defaults::kMaxDNS) + " servers");
  for (const std::string& d : s.DNS) {
    if (auto a = net::ParseIPv4(d); !a) return Wrap("dns", a.error());
  }
  if (s.MTU < store_defaults::kMinMTU || s.MTU > store_defaults::kMaxMTU)
    return Fail("mtu " + std::to_string(s.MTU) + ": must be from " +
                std::to_string(store_defaults::kMinMTU) + " to " +
                std::to_string(store_defaults::kMaxMTU));
  return {};
}

// Expects settings that passed CheckSettings. An endpoint that does not parse is left out without
// an error, and the cast would turn a port of 70000 into 4464.
std::vector<std::uint16_t> ListenPorts(const Settings& s) {
  std::vector<std::uint16_t> ports;
  if (auto e = ParseServerEndpoint(s.Endpoint)) ports.push_back(e->port);
  for (int p : s.Ports) ports.push_back(static_cast<std::uint16_t>(p));
  return ports;
}

// ---- Devices -----------------------------------------------------------------

Result<> CheckDeviceName(std::string_view name) {
  if (name.empty()) return Fail("a device needs a name");
  // The limit counts bytes, not characters: a letter such as "é" takes two.
  if (name.size() > store_defaults::kMaxNameBytes)
    return Fail("device name " + Quote(name) + " is longer than " +
                std::to_string(store_defaults::kMaxNameBytes) + " bytes");
  if (!validUtf8(name)) return Fail("device name " + Quote(name) + " is not UTF-8 text");
  // C1 controls were refused by validUtf8, so only the ASCII ones are left. The cast matters where
  // char is signed: bytes from 0x80 up would be negative there and count as below 0x20.
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Fail("device name " + Quote(name) + " holds a control character");
  }
  if (name.front() == '-' || name.front() == ' ' || name.back() == ' ')
    return Fail("device name " + Quote(name) + " starts with \"-\" or a space, or ends with one");
  return {};
}

Result<IPv4> FreeAddress(const TunnelNet& net, const std::vector<Device>& devices) {
  // Takes the lowest gap, so the address of a removed device is given out again: with .2 and .4 in
  // use the result is .3. Addresses outside net may be in the set, where they have no effect.
  std::set<std::uint32_t> used;
  for (const Device& d : devices) used.insert(d.IP.Uint());
  for (std::uint32_t a = net.FirstDevice().Uint(); a <= net.LastDevice().Uint(); ++a) {
    if (!used.contains(a)) return IPv4::FromUint(a);
  }
  return Fail("no free address left in " + net.String());
}

// Works in two passes so that devices that may stay claim their addresses before a free one is
// given out. If the first device is outside net and the second holds its .2, the second stays and
// the first gets .3. The order of the list does not change, which InitServer relies on. On failure
// some devices may already have moved, so the caller must drop the list.
Result<> Renumber(const TunnelNet& net, std::vector<Device>& devices) {
  std::set<std::uint32_t> used;
  std::vector<Device*> moving;
  for (Device& d : devices) {
    // The insert runs only for addresses within net, and it fails when an earlier device has the
    // same one; the later device then moves.
    if (net.HoldsDevice(d.IP) && used.insert(d.IP.Uint()).second) continue;
    // The pointers stay valid because the vector is not resized in this function.
    moving.push_back(&d);
  }
  // One rising cursor serves all moving devices: every address it has passed is in use, so there
  // is no need to search again from the start.
  std::uint32_t next = net.FirstDevice().Uint();
  for (Device* d : moving) {
    while (next <= net.LastDevice().Uint() && used.contains(next)) ++next;
    if (next > net.LastDevice().Uint())
      return Fail(net.String() + " has room for fewer than " + std::to_string(devices.size()) +
                  " devices");
    d->IP = IPv4::FromUint(next);
    used.insert(next);
  }
  return {};
}

core::Key NewPrivateKey() {
  core::Key k;
  core::crypto::RandomBytes(k.bytes);
  // X25519 clamping: clearing the low three bits makes the scalar a multiple of 8. In the last
  // byte bit 7 is cleared and bit 6 set, so 0xff becomes 0x7f and 0x00 becomes 0x40.
  k.bytes[0] &= 248;
  k.bytes[31] &= 127;
  k.bytes[31] |= 64;
  return k;
}

// ---- Store -------------------------------------------------------------------

std::string Store::PathOf(std::string_view file) const {
  std::string p = dir_;
  // An empty folder name gets no slash, which would otherwise turn the result into a path under
  // the root.
  if (!p.empty() && p.back() != '/') p += '/';
  return p + std::string(file);
}

Result<> Store::Create() const {
  if (auto r = os::MakePrivateDirs(dir_); !r) return r;
  // Checks the folder even when it was there before, since its owner and mode may then be wrong.
  return Check();
}

Result<> Store::Check() const {
  auto st = os::Stat(dir_, true);
  if (!st) return Wrap("state folder " + dir_, st.error());
  if (!st->exists)
    return Fail("state folder " + dir_ + " does not exist (run kestrune-server init first)");
  if (!st->isDir) return Fail("state folder " + dir_ + " is not a folder");
  if (!st->ownedByUs) return Fail("state folder " + dir_ + " belongs to another user");
  // Any group or other bit is enough to fail: 0750 & 077 is 050, while 0700 & 077 is 0.
  if ((st->mode & 077) != 0)
    return Fail("state folder " + dir_ + " is open to other users (mode " + octalMode(st->mode) +
                "): run chmod 700 " + dir_);
  return {};
}

Result<StoreLock> Store::Lock() const { return os::LockFile(PathOf(store_defaults::kLockFile)); }

bool Store::HasKey() const {
  auto st = os::Stat(PathOf(store_defaults::kKeyFile), false);
  return st && st->exists;
}

Result<core::Key> Store::LoadKey() const {
  const std::string path = PathOf(store_defaults::kKeyFile);
  auto st = os::Stat(path, false);
  if (!st) return Wrap("server key " + path, st.error());
  if (!st->exists) return Fail("no server key in " + dir_ + " (run kestrune-server init)");
  if (!st->isRegular) return Fail("server key " + path + " is not a plain file");
  if ((st->mode & 077) != 0)
    return Fail("server key " + path + " is open to other users (mode " + octalMode(st->mode) +
                "): run chmod 600 " + path);
  bool notFound = false;
  auto text = readSmallFile(path, notFound);
  if (!text) return std::unexpected(text.error());
  // The text is a secret: the parser's error would quote it, so it is not passed on.
  auto key = core::ParseKey(trim(*text));
  // Wiped before the result is looked at, so that a damaged key file also leaves no text behind.
  wipeText(*text);
  if (!key || key->IsZero()) return Fail("server key " + path + " is damaged (no valid key in it)");
  return *key;
}

Result<> Store::SaveKey(const core::Key& privateKey) const {
  // LoadKey trims the newline off again before parsing.
  std::string text = privateKey.String() + "\n";
  auto r = os::WritePrivateFile(PathOf(store_defaults::kKeyFile), text);
  wipeText(text);
  return r;
}

bool Store::HasSettings() const {
  auto st = os::Stat(PathOf(store_defaults::kSettingsFile), false);
  return st && st->exists;
}

namespace {

bool exists(const std::string& path) {
  auto st = os::Stat(path, false);
  return st && st->exists;
}

std::string pending(std::string path) { return path + std::string(store_defaults::kPendingSuffix); }

}  // namespace

Result<Settings> Store::LoadSettings() const {
  // The pending settings count only when they stand alone. With both .next files present, or only
  // the one for devices, nothing was committed and server.json is still in force.
  std::string path = PathOf(store_defaults::kSettingsFile);
  // Committed but not yet in place (see SaveSettingsAndDevices).
  if (exists(pending(path)) && !exists(pending(PathOf(store_defaults::kDevicesFile))))
    path = pending(path);
  bool notFound = false;
  auto text = readSmallFile(path, notFound);
  if (!text) {
    if (notFound)
      return Fail("the server is not set up in " + dir_ +
                  " (run kestrune-server init -endpoint HOST:PORT)");
    return std::unexpected(text.error());
  }
  auto v = json::Parse(*text);
  if (!v) return Wrap(path, v.error());
  // Starts from the defaults of Settings. The values are not range-checked here; AddDevice and
  // InitServer run CheckSettings on them.
  Settings s;
  if (auto r = FromJson(*v, s); !r) return Wrap(path, r.error());
  return s;
}

Result<> Store::SaveSettings(const Settings& s) const {
  return os::WritePrivateFile(PathOf(store_defaults::kSettingsFile),
                              json::Dump(ToJson(s), 2) + "\n");
}

// Never looks at devices.json.next, because the device list takes effect only when it is renamed
// into place. One bad or duplicate entry fails the whole load, so callers never work on part of
// the list and then save it.
Result<std::vector<Device>> Store::LoadDevices() const {
  const std::string path = PathOf(store_defaults::kDevicesFile);
  bool notFound = false;
  auto text = readSmallFile(path, notFound);
  if (!text) {
    if (notFound) return std::vector<Device>{};
    return std::unexpected(text.error());
  }
  auto v = json::Parse(*text);
  if (!v) return Wrap(path, v.error());
  if (auto r = json::RequireObject(*v, "the device list"); !r) return Wrap(path, r.error());
  std::vector<Device> devices;
  const json::Value* list = json::Find(*v, "devices");
  // A missing or null "devices" counts as an empty list; any other type that is not an array is an
  // error.
  if (list == nullptr || list->is_null()) return devices;
  if (!list->is_array()) return Fail(path + ": \"devices\" is not a list");
  std::set<std::string> names;
  std::set<std::array<std::uint8_t, 32>> keys;
  std::set<std::uint32_t> ips;
  for (const json::Value& item : *list) {
    auto d = deviceFromJson(item);
    if (!d) return Wrap(path, d.error());
    if (!names.insert(d->Name).second) return Fail(path + ": name " + Quote(d->Name) + " twice");
    if (!keys.insert(d->Key.bytes).second)
      return Fail(path + ": the key of " + Quote(d->Name) + " twice");
    if (!ips.insert(d->IP.Uint()).second)
      return Fail(path + ": address " + d->IP.String() + " twice");
    devices.push_back(std::move(*d));
  }
  return devices;
}

namespace {

std::string devicesText(const std::vector<Device>& devices) {
  json::Ordered list = json::Ordered::array();
  for (const Device& d : devices) list.push_back(deviceJson(d));
  json::Ordered o = json::Ordered::object();
  o["devices"] = std::move(list);
  return json::Dump(o, 2) + "\n";
}

}  // namespace

Result<> Store::SaveDevices(const std::vector<Device>& devices) const {
  return os::WritePrivateFile(PathOf(store_defaults::kDevicesFile), devicesText(devices));
}

// The order is what makes it safe: a crash before the commit leaves
// devices.json.next behind (FinishPending removes both pending files), one
// after it leaves only server.json.next (which LoadSettings reads and
// FinishPending renames into place). Each step is on the disk before the next.
Result<> Store::SaveSettingsAndDevices(const Settings& s,
                                       const std::vector<Device>& devices) const {
  const std::string settings = PathOf(store_defaults::kSettingsFile);
  const std::string devicesPath = PathOf(store_defaults::kDevicesFile);
  // Each step runs only if the one before it succeeded, so the rename that commits is reached only
  // with both pending files written.
  Result<> r = os::WritePrivateFile(pending(devicesPath), devicesText(devices));
  if (r) r = os::WritePrivateFile(pending(settings), json::Dump(ToJson(s), 2) + "\n");
  if (r) r = os::RenameDurably(pending(devicesPath), devicesPath);
  if (!r) {
    (void)FinishPending();  // nothing was committed: both pending files go
    // Returns the error of the step that failed; the outcome of the cleanup is dropped.
    return r;
  }
  // The change is already committed here. If this rename does not take place, the caller gets an
  // error, yet LoadSettings reads the pending file and the next FinishPending tries the rename
  // again.
  return os::RenameDurably(pending(settings), settings);
}

Result<> Store::FinishPending() const {
  const std::string settings = PathOf(store_defaults::kSettingsFile);
  const std::string devicesPath = PathOf(store_defaults::kDevicesFile);
  if (exists(pending(devicesPath))) {
    // The settings first: a pending server.json.next alone means committed.
    if (auto r = os::RemoveFile(pending(settings)); !r) return r;
    // An interruption between the two removals leaves this file alone, which the next call still
    // takes as uncommitted. In the other order server.json.next would be left alone, and new
    // settings would be paired with the old devices.
    return os::RemoveFile(pending(devicesPath));
  }
  if (exists(pending(settings))) return os::RenameDurably(pending(settings), settings);
  return {};
}

FileStamp Store::DevicesStamp() const {
  auto st = os::Stat(PathOf(store_defaults::kDevicesFile), true);
  // The default stamp has size -1, which no real file has, so an absent list compares equal to
  // itself and differs even from an empty file.
  if (!st || !st->exists) return {};
  return FileStamp{st->inode, st->mtimeNs, st->size};
}

// ---- Operations ----------------------------------------------------------------

namespace {

// Applies the given settings to s and checks the result.
Result<> applyChange(Settings& s, const SettingsChange& change) {
  // Each field is parsed and stored in normal form; an absent one keeps its value. A field that is
  // given but empty is not absent: an empty ports or dns text clears that list. After an error s
  // may be partly changed, and the callers drop it.
  if (change.endpoint) {
    auto e = ParseServerEndpoint(*change.endpoint);
    if (!e) return std::unexpected(e.error());
    // Writes the port out even if it was not given: "host" is stored as "host:4433".
    s.Endpoint = e->String();
  }
  if (change.ports) {
    auto p = ParsePortList(*change.ports);
    if (!p) return std::unexpected(p.error());
    s.Ports = std::move(*p);
  }
  if (change.prefix) {
    auto n = ParseTunnelNet(*change.prefix);
    if (!n) return std::unexpected(n.error());
    s.Prefix = n->String();
  }
  if (change.dns) {
    auto d = ParseDNSList(*change.dns);
    if (!d) return std::unexpected(d.error());
    s.DNS = std::move(*d);
  }
  if (change.mtu) {
    // This wide range only tells numbers from other text. An MTU of 100 passes here and is refused
    // by CheckSettings, whose error names the real limits.
    const auto m = parseInt(*change.mtu, 0, 1 << 20);
    if (!m) return Fail("mtu " + Quote(*change.mtu) + ": not a number");
    s.MTU = *m;
  }
  // Checks the whole result, since a new value can clash with a stored one, such as a new endpoint
  // port that is already among the extra ports.
  return CheckSettings(s);
}

}  // namespace

Result<InitResult> InitServer(const Store& store, const SettingsChange& change) {
  // A first init that cannot succeed leaves no folder behind.
  if (auto st = os::Stat(store.Dir(), true); !st || !st->exists) {
    // A trial run on default settings; the result is dropped, and the change is applied again
    // below under the lock.
    Settings fresh;
    if (auto r = applyChange(fresh, change); !r) return std::unexpected(r.error());
  }
  // The folder must exist before Lock, because the lock file lives in it.
  if (auto r = store.Create(); !r) return std::unexpected(r.error());
  auto lock = store.Lock();
  if (!lock) return std::unexpected(lock.error());
  // Must come before the files are read: HasSettings looks at server.json alone, and the saves
  // below expect no leftovers of an earlier change.
  if (auto r = store.FinishPending(); !r) return Wrap("completing an earlier change", r.error());

  InitResult out;
  Settings s;
  if (store.HasSettings()) {
    auto loaded = store.LoadSettings();
    if (!loaded) return std::unexpected(loaded.error());
    s = std::move(*loaded);
  }
  // On a first init this is the default prefix, so leaving the prefix out counts as no change.
  // Comparing text is enough because applyChange stores a given prefix in normal form.
  const std::string oldPrefix = s.Prefix;
  if (auto r = applyChange(s, change); !r) return std::unexpected(r.error());

  auto devices = store.LoadDevices();
  if (!devices) return std::unexpected(devices.error());
  // Renumber changes the list in place, so this copy is what the new addresses are compared with,
  // entry by entry.
  const std::vector<Device> before = *devices;
  if (s.Prefix != oldPrefix) {
    const auto net = ParseTunnelNet(s.Prefix);  // checked above
    if (auto r = Renumber(*net, *devices); !r) return std::unexpected(r.error());
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (before[i].IP != (*devices)[i].IP) ++out.renumbered;
    }
  }

  core::Key privateKey;
  if (store.HasKey()) {
    auto k = store.LoadKey();
    if (!k) return std::unexpected(k.error());
    privateKey = *k;
    // privateKey is a copy, so both it and the loaded key have to be wiped.
    core::crypto::Wipe(k->bytes);
  } else {
    privateKey = NewPrivateKey();
    // The key is saved before the settings. If a later step fails, the next init finds this key
    // and keeps it, and then reports keyCreated as false.
    if (auto r = store.SaveKey(privateKey); !r) {
      core::crypto::Wipe(privateKey.bytes);
      return Wrap("saving the server key", r.error());
    }
    out.keyCreated = true;
  }
  out.publicKey = core::PublicKey(privateKey);
  core::crypto::Wipe(privateKey.bytes);

  if (out.renumbered > 0) {
    // Devices outside the network, or settings that do not match the
    // devices' addresses, would both keep those devices out.
    if (auto r = store.SaveSettingsAndDevices(s, *devices); !r)
      return Wrap("saving the settings and the devices", r.error());
  } else if (auto r = store.SaveSettings(s); !r) {
    return Wrap("saving the settings", r.error());
  }
  out.settings = std::move(s);
  return out;
}

Result<AddResult> AddDevice(const Store& store, std::string_view name) {
  if (auto r = CheckDeviceName(name); !r) return std::unexpected(r.error());
  if (auto r = store.Check(); !r) return std::unexpected(r.error());
  // Held until the function returns, so no other add can take the same name or address between the
  // checks and the save.
  auto lock = store.Lock();
  if (!lock) return std::unexpected(lock.error());
  if (auto r = store.FinishPending(); !r) return Wrap("completing an earlier change", r.error());
  auto settings = store.LoadSettings();
  if (!settings) return std::unexpected(settings.error());
  // The file may have been edited by hand. FreeAddress needs a valid prefix, and the unchecked use
  // of net below depends on this check.
  if (auto r = CheckSettings(*settings); !r) return Wrap("settings", r.error());
  auto devices = store.LoadDevices();
  if (!devices) return std::unexpected(devices.error());
  for (const Device& d : *devices) {
    if (d.Name == name) return Fail("a device named " + Quote(name) + " exists already");
  }
  const auto net = ParseTunnelNet(settings->Prefix);  // checked above
  auto ip = FreeAddress(*net, *devices);
  if (!ip) return std::unexpected(ip.error());
  // Read only after the name and address checks, so a duplicate name or a full network returns
  // before the server's private key is in memory.
  auto serverKey = store.LoadKey();
  if (!serverKey) return std::unexpected(serverKey.error());

  core::ClientConfig cfg;
  cfg.Name = std::string(name);
  cfg.Endpoint = settings->Endpoint;
  cfg.Ports = settings->Ports;
  cfg.ServerKey = core::PublicKey(*serverKey);
  core::crypto::Wipe(serverKey->bytes);
  cfg.PrivateKey = NewPrivateKey();
  // The stored record gets only the public half of the new key pair.
  Device device{std::string(name), core::PublicKey(cfg.PrivateKey), *ip};
  for (const Device& d : *devices) {
    // LoadDevices refuses a list that holds a key twice, so saving one would make the whole file
    // unreadable.
    if (d.Key == device.Key) return Fail("the new key collides with " + Quote(d.Name) + "'s");
  }
  devices->push_back(device);
  // Saved before the link is made, so a link is only handed out for a device that is registered.
  if (auto r = store.SaveDevices(*devices); !r) {
    core::crypto::Wipe(cfg.PrivateKey.bytes);
    return Wrap("saving the devices", r.error());
  }
  // Link() needs the private key, so the wipe has to follow it. The device can be moved from
  // because the list holds its own copy.
  AddResult out{std::move(device), cfg.Link()};
  core::crypto::Wipe(cfg.PrivateKey.bytes);
  return out;
}

Result<> RemoveDevice(const Store& store, std::string_view name) {
  if (auto r = store.Check(); !r) return r;
  auto lock = store.Lock();
  if (!lock) return std::unexpected(lock.error());
  if (auto r = store.FinishPending(); !r) return Wrap("completing an earlier change", r.error());
  auto devices = store.LoadDevices();
  if (!devices) return std::unexpected(devices.error());
  // Names are unique in a loaded list, so n is 0 or 1. With 0 the function fails without rewriting
  // the file, which leaves its stamp as it was.
  const auto n = std::erase_if(*devices, [&](const Device& d) { return d.Name == name; });
  if (n == 0) return Fail("no device named " + Quote(name));
  return store.SaveDevices(*devices);
}

}  // namespace kestrune::server
