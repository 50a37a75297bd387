// manager.h: the long-lived owner of the device configuration, the user's
// settings file and at most one running Client. It starts, retries and stops
// the client, applies mode and network choices to it, imports device links,
// and assembles the status record of the control API.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/engine.h"
#include "client/names.h"
#include "core/config.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time.h"

namespace kestrune::client {

namespace manager_limits {
using namespace std::chrono_literals;
inline constexpr Duration kRetryPause = 3s;        // before running a failed client again
inline constexpr Duration kStopWait = 10s;         // Disconnect waits this long for the run loop
inline constexpr Duration kNetworkCacheLife = 2s;  // the platform is asked at most this often
// A settings or configuration file larger than this is not read (it is not ours).
inline constexpr std::size_t kMaxFileBytes = 1 << 20;
inline constexpr std::string_view kSettingsFile = "settings.json";
// Switched-off networks: longer IDs and further entries are refused, so the
// settings file stays far below kMaxFileBytes (see the check below).
inline constexpr std::size_t kMaxNetworkIDBytes = 256;
inline constexpr std::size_t kMaxDisabledNetworks = 256;
// A settings file whose content is invalid is moved aside to the first free name
// of "settings.json.bad", "settings.json.bad.1" ... up to this many names; a
// kept copy is never replaced.
inline constexpr std::string_view kKeptSettingsSuffix = ".bad";
inline constexpr int kKeptSettingsNames = 10;

// The largest file the bounds allow: each ID byte written as at most 6 (a
// \u escape), plus quotes, indent and ": true,\n" per entry, plus the other keys.
inline constexpr std::size_t kDisabledEntryBytes = 6 * kMaxNetworkIDBytes + 16;
static_assert(kMaxDisabledNetworks * kDisabledEntryBytes + 256 < kMaxFileBytes / 2,
              "a full settings file must stay well under the size that is read");
}  // namespace manager_limits

namespace manager_texts {
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kNoDevice = "no device link imported yet";
inline constexpr std::string_view kStopTimeout = "disconnect: client did not stop within 10 s";
}  // namespace manager_texts

// The user's settings, mirrored in settings.json beside the device
// configuration. JSON keys "mode", "autoConnect", "disabled" (left out when
// empty; keys sorted), "lang" (left out when empty), "paced" (left out when
// false, so files written before it read the same).
struct Settings {
  std::string Mode = "auto";
  bool AutoConnect = true;
  std::map<std::string, bool> Disabled;  // network ID -> true: switched off
  std::string Lang;
  bool Paced = false;  // the device switch: see PacedSending
};

// The device switch: on, the client sends through a paced queue per path and
// holds bulk flows to even out the paths' delays; off, each packet leaves at
// once. One switch for both, as the server offers them.
core::SendOptions PacedSending(bool paced);

// The settings file's text: two-space indented JSON, no trailing newline.
std::string EncodeSettings(const Settings& s);
// Settings read over the defaults; fails for text that is not a JSON object.
// A field of the wrong type keeps its default; an empty mode is "auto".
[[nodiscard]] Result<Settings> ParseSettings(std::string_view text);
// As ParseSettings, with the defaults for text that is not a JSON object.
Settings DecodeSettings(std::string_view text);

// One network in the status, with its path's figures when the client has one.
struct NetView {
  std::string ID;
  std::string Name;
  std::string Desc;
  std::string Kind;
  std::string IP;
  bool Enabled = true;
  bool Active = false;
  bool Alive = false;
  double RxBps = 0;
  double TxBps = 0;
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;
  double RTTms = 0;
  double Loss = 0;
  double CapBps = 0;
  std::size_t Mtu = 0;  // the path's MTU (PathStats::Mtu); 0: none known
};

// The control API's status record.
struct ManagerStatus {
  std::string Version{core::kVersion};
  bool Configured = false;
  std::string Device;  // left out when empty
  std::string Server;  // left out when empty
  std::string State{manager_texts::kDisconnected};
  std::string Error;  // left out when empty
  std::string Mode;
  bool AutoConnect = false;
  std::string Lang;     // left out when empty
  std::string Address;  // left out when empty
  double ConnectedS = 0;
  double RxBps = 0;
  double TxBps = 0;
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;
  std::vector<NetView> Networks;  // sorted by name; null in JSON when empty
};

json::Ordered ToJson(const NetView& v);
json::Ordered ToJson(const ManagerStatus& s);

// What a manager takes from its surroundings; production uses the defaults,
// tests shorten the waits and hand their clients a fake clock.
struct ManagerOptions {
  const Clock* clock = nullptr;  // not owned; default: the steady clock
  Duration retryPause = manager_limits::kRetryPause;
  Duration stopWait = manager_limits::kStopWait;
  Duration networkCacheLife = manager_limits::kNetworkCacheLife;
  ClientOptions client;  // given to every client the manager builds
};

class Manager {
 public:
  // Use NewManager. The platform is not owned and must outlive the manager.
  Manager(std::string cfgPath, Platform& sys, ManagerOptions opts);
  // Disconnects, then waits for every client task, a left-behind one included.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Connects when auto-connect is on and a device is configured, waits for
  // stop, then disconnects.
  void Run(std::stop_token stop);
  // Starts a client with the saved mode, switched-off networks and device
  // switch; nothing to do when one runs already. Fails without a device.
  [[nodiscard]] Result<> Connect();
  // Stops the running client, waiting for its run loop up to the stop wait.
  void Disconnect();
  // Each setting below takes effect at once. When the settings file cannot
  // be written, the change holds until the program stops and the setter
  // fails with an error of kind NotSaved.
  [[nodiscard]] Result<> SetMode(core::Mode mode);
  // Switching a network off fails for an ID longer than kMaxNetworkIDBytes
  // and, unless it is off already, when kMaxDisabledNetworks are off; switching
  // one on always succeeds.
  [[nodiscard]] Result<> SetNetwork(const std::string& id, bool enabled);
  [[nodiscard]] Result<> SetAutoConnect(bool on);
  // "ar" or "en"; anything else is ignored without an error.
  [[nodiscard]] Result<> SetLang(std::string_view lang);
  // Records the device switch (PacedSending); a running client switches at once.
  [[nodiscard]] Result<> SetPaced(bool on);
  // Saves the link's device as the configuration file and uses it; a running
  // client is replaced at once.
  [[nodiscard]] Result<> Import(std::string_view text);
  ManagerStatus Status();

  // A client that did not stop within the stop wait is still running.
  bool LeftBehind();

  const std::string& SettingsPath() const { return setPath_; }

 private:
  struct running;

  std::vector<Network> networks();
  void loadSettings();                    // constructor only
  [[nodiscard]] Result<> saveSettings();  // requires mu_; logs its error
  void reloadDeviceLocked();              // requires mu_
  void runLoop(running& r, std::uint64_t generation);

  // Set in the constructor, read without a lock.
  const std::string cfgPath_;
  const std::string setPath_;
  Platform& sys_;
  const ManagerOptions opts_;
  const Clock& clock_;

  // mu_ is held while the settings file is written and while the platform
  // lists its networks, never while calling into a client or waiting for one.
  std::mutex mu_;
  std::optional<core::ClientConfig> cfg_;             // guarded by mu_
  Settings settings_;                                 // guarded by mu_
  std::shared_ptr<running> run_;                      // guarded by mu_; client, cancel and done
  std::uint64_t generation_ = 0;                      // guarded by mu_; counts Connect's clients
  std::string runErr_;                                // guarded by mu_
  TimePoint since_;                                   // guarded by mu_
  std::vector<Network> netCache_;                     // guarded by mu_
  TimePoint netCacheAt_;                              // guarded by mu_
  std::vector<std::shared_ptr<running>> leftBehind_;  // guarded by mu_
  // Why the settings file could not be read at start, and where it went:
  // the status error until the settings are saved again. When it could not
  // be read (not merely held something invalid) or could not be moved,
  // keepUnreadable_ is set and nothing is ever written over it.
  std::string settingsErr_;      // guarded by mu_
  bool keepUnreadable_ = false;  // guarded by mu_
};

// Reads the settings file and the device configuration (none when absent or
// invalid). A settings file whose content is invalid is moved aside; one that
// cannot be read is left as it is. Either is logged and shown in the status,
// and the defaults are used.
std::unique_ptr<Manager> NewManager(std::string cfgPath, Platform& sys, ManagerOptions opts = {});

}  // namespace kestrune::client
