// store.h: the server's state folder: its private key (server.key), its
// settings (server.json) and the registered devices (devices.json), with the
// administrator's operations on them. Files are replaced whole (temporary file,
// then rename) with mode 0600 in a folder of mode 0700.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/json.h"
#include "core/result.h"
#include "net/addr.h"
#include "os/server_host.h"

namespace kestrune::server {

namespace store_defaults {
inline constexpr std::string_view kStateDir = "/var/lib/kestrune-server";
inline constexpr std::string_view kKeyFile = "server.key";
inline constexpr std::string_view kSettingsFile = "server.json";
inline constexpr std::string_view kDevicesFile = "devices.json";
inline constexpr std::string_view kLockFile = ".lock";
// A change of both server.json and devices.json is written beside them under
// this suffix first (see Store::SaveSettingsAndDevices).
inline constexpr std::string_view kPendingSuffix = ".next";
inline constexpr std::string_view kPrefix = "10.77.0.0/24";
inline constexpr std::uint16_t kPort = 4433;  // an endpoint without a port, as the device reads it
inline constexpr int kMTU = 1420;             // 1420 + 76 bytes of tunnel overhead fit in 1500
inline constexpr int kMinMTU = 576;
// A sealed data packet is the IP packet + 48 bytes and must fit the 2048 bytes
// that either side reads at once.
inline constexpr int kMaxMTU = 2000;
inline constexpr int kMinPrefixBits = 8;
inline constexpr int kMaxPrefixBits = 30;  // the gateway and at least one device
inline constexpr std::size_t kMaxNameBytes = 64;
inline constexpr std::size_t kMaxPorts = 16;  // extra ports beside the endpoint's
inline constexpr std::size_t kMaxDNS = 8;
}  // namespace store_defaults

// The tunnel network: the server's TUN takes the first host address (the
// gateway), devices the addresses after it up to the one before broadcast.
struct TunnelNet {
  net::IPv4 network;  // host bits clear
  int bits = 0;

  net::IPv4 Gateway() const;
  net::IPv4 FirstDevice() const;
  net::IPv4 LastDevice() const;
  bool HoldsDevice(net::IPv4 a) const;  // a device address of this network
  std::string String() const;           // "10.77.0.0/24"
};

// "a.b.c.d/len" with len from 8 to 30 and no host bits set.
[[nodiscard]] Result<TunnelNet> ParseTunnelNet(std::string_view text);

// The endpoint devices are told to use: host:port, or a host alone (port 4433).
struct ServerEndpoint {
  std::string host;
  std::uint16_t port = store_defaults::kPort;
  std::string String() const { return host + ":" + std::to_string(port); }
};
[[nodiscard]] Result<ServerEndpoint> ParseServerEndpoint(std::string_view text);

// server.json, keys in this order.
struct Settings {
  std::string Endpoint;                         // "endpoint": host:port the devices connect to
  std::vector<int> Ports;                       // "ports": extra UDP ports
  std::string Prefix{store_defaults::kPrefix};  // "prefix": the tunnel network
  std::vector<std::string> DNS;                 // "dns": DNS servers handed to devices
  int MTU = store_defaults::kMTU;               // "mtu": tunnel MTU on both sides
};

json::Ordered ToJson(const Settings& s);
[[nodiscard]] Result<> FromJson(const json::Value& v, Settings& s);
// Every field checked; the error names the field.
[[nodiscard]] Result<> CheckSettings(const Settings& s);
// Comma-separated lists as the flags give them ("5000,5001"; "1.1.1.1, 9.9.9.9").
[[nodiscard]] Result<std::vector<int>> ParsePortList(std::string_view text);
[[nodiscard]] Result<std::vector<std::string>> ParseDNSList(std::string_view text);
// The UDP ports to listen on: the endpoint's, then the extra ones.
std::vector<std::uint16_t> ListenPorts(const Settings& s);

// One registered device, an entry of devices.json.
struct Device {
  std::string Name;  // "name"
  core::Key Key;     // "key": the device's static public key
  net::IPv4 IP;      // "ip": its tunnel address, fixed while it is registered
};

// 1 to 64 bytes of UTF-8 without control characters, not starting with "-" or white space.
[[nodiscard]] Result<> CheckDeviceName(std::string_view name);
// The lowest device address of net that no device holds; fails when none is left.
[[nodiscard]] Result<net::IPv4> FreeAddress(const TunnelNet& net,
                                            const std::vector<Device>& devices);
// After a change of network: devices keep their address when it is a device
// address of net and no earlier device holds it; the others get free ones.
[[nodiscard]] Result<> Renumber(const TunnelNet& net, std::vector<Device>& devices);

// A new private key from the strong random source, clamped for X25519.
core::Key NewPrivateKey();

// Holds the state folder's lock (on .lock) while alive.
using StoreLock = os::FileLock;

// When a file last changed, to notice a rewrite (a rename gives a new inode).
struct FileStamp {
  std::uint64_t inode = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t size = -1;
  bool operator==(const FileStamp&) const = default;
};

// The state folder. Every operation checks that the folder belongs to this
// user and is closed to others; secrets never appear in an error text.
class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  const std::string& Dir() const { return dir_; }
  std::string PathOf(std::string_view file) const;

  // Creates the folder (0700) when missing, then checks it.
  [[nodiscard]] Result<> Create() const;
  // Fails unless the folder exists, is a folder of this user and has no
  // group or other permission bits.
  [[nodiscard]] Result<> Check() const;
  // Waits for the folder's lock: add, remove and init run one at a time.
  [[nodiscard]] Result<StoreLock> Lock() const;

  bool HasKey() const;
  // The private key; refuses a key file that others may read.
  [[nodiscard]] Result<core::Key> LoadKey() const;
  [[nodiscard]] Result<> SaveKey(const core::Key& privateKey) const;

  bool HasSettings() const;
  // The settings in force: server.json, or the pending server.json.next of a
  // change whose devices.json is in place already.
  [[nodiscard]] Result<Settings> LoadSettings() const;
  [[nodiscard]] Result<> SaveSettings(const Settings& s) const;
  // Replaces both files so that readers, and a crash at any point, see
  // either both old or both new: the devices go to devices.json.next, the
  // settings to server.json.next; renaming devices.json.next into place is
  // the commit, after which LoadSettings takes server.json.next until it is
  // renamed into place too. Needs the folder's lock.
  [[nodiscard]] Result<> SaveSettingsAndDevices(const Settings& s,
                                                const std::vector<Device>& devices) const;
  // Completes or undoes what an interrupted SaveSettingsAndDevices left:
  // with devices.json.next still there nothing was committed and both
  // pending files go; otherwise server.json.next is renamed into place.
  // Needs the folder's lock; every operation that takes it calls this first.
  [[nodiscard]] Result<> FinishPending() const;

  // An absent devices.json is an empty list.
  [[nodiscard]] Result<std::vector<Device>> LoadDevices() const;
  [[nodiscard]] Result<> SaveDevices(const std::vector<Device>& devices) const;
  FileStamp DevicesStamp() const;

 private:
  std::string dir_;
};

// The administrator's operations, each under the folder's lock.

// Settings given on the command line; absent ones keep their stored value.
struct SettingsChange {
  std::optional<std::string> endpoint;
  std::optional<std::string> ports;
  std::optional<std::string> prefix;
  std::optional<std::string> dns;
  std::optional<std::string> mtu;
};

struct InitResult {
  core::Key publicKey;
  bool keyCreated = false;
  Settings settings;
  std::size_t renumbered = 0;  // devices that got a new address
};

// Creates the folder and the server key (once), and stores the settings.
[[nodiscard]] Result<InitResult> InitServer(const Store& store, const SettingsChange& change);

struct AddResult {
  Device device;
  std::string link;  // the device link: holds the device's private key
};

// Registers a device under a new key pair; the link carries its private key,
// which is kept nowhere else.
[[nodiscard]] Result<AddResult> AddDevice(const Store& store, std::string_view name);
[[nodiscard]] Result<> RemoveDevice(const Store& store, std::string_view name);

}  // namespace kestrune::server
