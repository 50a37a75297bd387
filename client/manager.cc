// manager.cc: the manager: settings file (one with invalid content is moved
// aside, one that cannot be read is left alone; neither is written over), device configuration, one
// client at a time with its run loop (retried every 3 s) and timer task, and the status record. One
// lock, never held while calling into a client.
#include "client/manager.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "os/files.h"

namespace kestrune::client {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSpace = " \t\r\n\v\f";

const SteadyClock kSteadyClock;

// The folder part of a path: "" for a bare file name, the root for a file in it.
std::string folderOf(std::string_view path) {
  const std::size_t cut = path.find_last_of(os::PathSeparators());
  if (cut == std::string_view::npos) return "";
  if (cut == 0) return std::string(path.substr(0, 1));
  return std::string(path.substr(0, cut));
}

std::string joinPath(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  const std::string_view separators = os::PathSeparators();
  if (separators.find(folder.back()) != std::string_view::npos) return folder + std::string(name);
  const std::size_t last = folder.find_last_of(separators);
  const char sep = last == std::string::npos ? os::PathSeparator() : folder[last];
  return folder + sep + std::string(name);
}

fs::path toFsPath(const std::string& path) {
  return fs::path(std::u8string(path.begin(), path.end()));
}

// The whole file; fails when it cannot be read or is implausibly large
// (then tooLarge is set, when given: a fault of the content, not of the reading).
Result<std::string> readSmallFile(const std::string& path, bool* tooLarge = nullptr) {
  auto data = os::ReadFile(path, {.maxBytes = manager_limits::kMaxFileBytes});
  if (data) return std::move(*data);
  if (tooLarge != nullptr) *tooLarge = data.error().step == os::ReadFailure::Step::TooLarge;
  switch (data.error().step) {
    case os::ReadFailure::Step::Open:
      return Fail("open: " + data.error().system);
    case os::ReadFailure::Step::Read:
      return Fail("read failed");
    case os::ReadFailure::Step::TooLarge:
      break;
  }
  return Fail("larger than " + std::to_string(manager_limits::kMaxFileBytes) + " bytes");
}

// The settings file's text, or nothing when there is no file. A folder in
// its place is taken as no file: no save can replace it, so nothing is lost.
Result<std::optional<std::string>> readSettingsFile(const std::string& path, bool& tooLarge) {
  std::error_code ec;
  const fs::file_status st = fs::status(toFsPath(path), ec);
  if (st.type() == fs::file_type::not_found || st.type() == fs::file_type::directory)
    return std::nullopt;
  if (ec) return Fail("stat: " + ec.message());
  auto text = readSmallFile(path, &tooLarge);
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

// Moves path to the first free name of path.bad, path.bad.1 ...; an earlier
// kept copy is never replaced. Only this program writes in the folder, so a
// name found free stays free until the rename.
Result<std::string> keepAside(const std::string& path) {
  using namespace manager_limits;
  for (int i = 0; i < kKeptSettingsNames; ++i) {
    std::string to = path + std::string(kKeptSettingsSuffix);
    if (i > 0) to += "." + std::to_string(i);
    std::error_code ec;
    const fs::file_type taken = fs::symlink_status(toFsPath(to), ec).type();
    if (taken == fs::file_type::none) return Fail("stat " + to + ": " + ec.message());
    if (taken != fs::file_type::not_found) continue;
    fs::rename(toFsPath(path), toFsPath(to), ec);
    if (ec) return Fail("rename " + path + " " + to + ": " + ec.message());
    return to;
  }
  const std::string first = path + std::string(kKeptSettingsSuffix);
  return Fail(first + " to " + first + "." + std::to_string(kKeptSettingsNames - 1) +
              " are all taken");
}

std::string_view trimSpace(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::string modeName(core::Mode m) { return std::string(core::String(m)); }

}  // namespace

// ---- Settings ---------------------------------------------------------------------

std::string EncodeSettings(const Settings& s) {
  json::Ordered o = json::Ordered::object();
  o["mode"] = s.Mode;
  o["autoConnect"] = s.AutoConnect;
  if (!s.Disabled.empty()) {
    json::Ordered d = json::Ordered::object();
    for (const auto& [id, off] : s.Disabled) d[id] = off;  // std::map: sorted keys
    o["disabled"] = std::move(d);
  }
  if (!s.Lang.empty()) o["lang"] = s.Lang;
  if (s.Paced) o["paced"] = true;
  return json::Dump(o, 2);
}

Result<Settings> ParseSettings(std::string_view text) {
  Settings s;
  auto v = json::Parse(text);
  if (!v) return Wrap("not JSON", v.error());
  if (!v->is_object()) return Fail("not a JSON object");
  // Each field on its own: one of the wrong type keeps its default.
  (void)json::Get(*v, "mode", s.Mode);
  (void)json::Get(*v, "autoConnect", s.AutoConnect);
  (void)json::Get(*v, "lang", s.Lang);
  (void)json::Get(*v, "paced", s.Paced);
  if (const json::Value* d = json::Find(*v, "disabled"); d != nullptr && d->is_object()) {
    for (auto it = d->begin(); it != d->end(); ++it) {
      if (it.value().is_boolean()) s.Disabled[it.key()] = it.value().get<bool>();
    }
  }
  if (s.Mode.empty()) s.Mode = "auto";
  return s;
}

Settings DecodeSettings(std::string_view text) {
  auto s = ParseSettings(text);
  return s ? std::move(*s) : Settings{};
}

core::SendOptions PacedSending(bool paced) { return {.queue = paced, .evenDelays = paced}; }

// ---- Status JSON -------------------------------------------------------------------

json::Ordered ToJson(const NetView& v) {
  json::Ordered o = json::Ordered::object();
  o["id"] = v.ID;
  o["name"] = v.Name;
  o["description"] = v.Desc;
  o["kind"] = v.Kind;
  o["ip"] = v.IP;
  o["enabled"] = v.Enabled;
  o["active"] = v.Active;
  o["alive"] = v.Alive;
  o["rxBps"] = v.RxBps;
  o["txBps"] = v.TxBps;
  o["rxBytes"] = v.RxBytes;
  o["txBytes"] = v.TxBytes;
  o["rttMs"] = v.RTTms;
  o["loss"] = v.Loss;
  o["capacityBps"] = v.CapBps;
  if (v.Mtu != 0) o["mtu"] = v.Mtu;
  return o;
}

json::Ordered ToJson(const ManagerStatus& s) {
  json::Ordered o = json::Ordered::object();
  o["version"] = s.Version;
  o["configured"] = s.Configured;
  if (!s.Device.empty()) o["device"] = s.Device;
  if (!s.Server.empty()) o["server"] = s.Server;
  o["state"] = s.State;
  if (!s.Error.empty()) o["error"] = s.Error;
  o["mode"] = s.Mode;
  o["autoConnect"] = s.AutoConnect;
  if (!s.Lang.empty()) o["lang"] = s.Lang;
  if (!s.Address.empty()) o["address"] = s.Address;
  o["connectedSec"] = s.ConnectedS;
  o["rxBps"] = s.RxBps;
  o["txBps"] = s.TxBps;
  o["rxBytes"] = s.RxBytes;
  o["txBytes"] = s.TxBytes;
  if (s.Networks.empty()) {
    o["networks"] = nullptr;
  } else {
    json::Ordered nets = json::Ordered::array();
    for (const NetView& v : s.Networks) nets.push_back(ToJson(v));
    o["networks"] = std::move(nets);
  }
  return o;
}

// ---- One started client ----------------------------------------------------------------

// A client with its cancel function and completion signal, and the two tasks
// that run it. Only the manager destroys it, after both tasks were joined.
struct Manager::running {
  std::shared_ptr<Client> client;  // shared with Status callers
  std::stop_source cancel;

  // Fires once, when the run loop ends.
  void markDone() {
    {
      std::lock_guard lock(doneMu);
      done = true;
    }
    doneCv.notify_all();
  }
  bool waitDone(Duration limit) {
    std::unique_lock lock(doneMu);
    return doneCv.wait_for(lock, limit, [this] { return done; });
  }

  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;  // guarded by doneMu

  std::jthread timers;   // the client's Timers
  std::jthread runLoop;  // Run, retried until cancelled
};

// ---- Manager ------------------------------------------------------------------------

Manager::Manager(std::string cfgPath, Platform& sys, ManagerOptions opts)
    : cfgPath_(std::move(cfgPath)),
      setPath_(joinPath(folderOf(cfgPath_), manager_limits::kSettingsFile)),
      sys_(sys),
      opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? *opts_.clock : kSteadyClock) {
  loadSettings();
  if (auto text = readSmallFile(cfgPath_)) {
    if (auto cfg = core::DecodeConfig(*text)) cfg_ = std::move(*cfg);
  }
}

Manager::~Manager() {
  Disconnect();
  std::vector<std::shared_ptr<running>> behind;
  {
    std::lock_guard lock(mu_);
    behind.swap(leftBehind_);
  }
  // Their tasks use this manager; the jthreads join as the runs are released.
  behind.clear();
}

std::unique_ptr<Manager> NewManager(std::string cfgPath, Platform& sys, ManagerOptions opts) {
  return std::make_unique<Manager>(std::move(cfgPath), sys, std::move(opts));
}

// A file that cannot be read would otherwise be replaced by the defaults at
// the first change, and whatever it held would be lost without a word. Only
// invalid content is moved aside: a read that failed (no permission, a
// passing I/O error) says nothing of the content, which the next start may
// read as it is.
void Manager::loadSettings() {
  bool tooLarge = false;
  auto text = readSettingsFile(setPath_, tooLarge);
  if (text && !*text) return;  // no file yet: the defaults
  Result<Settings> parsed = text ? ParseSettings(**text) : std::unexpected(text.error());
  if (parsed) {
    settings_ = std::move(*parsed);
    return;
  }
  const std::string unreadable =
      "settings file " + setPath_ + " could not be read (" + parsed.error().text + ")";
  if (!text && !tooLarge) {
    settingsErr_ = unreadable +
                   "; it is left as it is, the defaults are in use and changes are not saved: "
                   "make it readable, then restart";
    keepUnreadable_ = true;
  } else if (auto kept = keepAside(setPath_)) {
    settingsErr_ = unreadable + "; it was moved to " + *kept + " and the defaults are in use";
  } else {
    settingsErr_ = unreadable + " nor moved aside (" + kept.error().text +
                   "); the defaults are in use and changes are not saved";
    keepUnreadable_ = true;
  }
  Log(settingsErr_);
}

// The change stays in memory either way; the file keeps its previous whole content.
Result<> Manager::saveSettings() {
  Result<> r;
  if (keepUnreadable_) {
    r = Fail(setPath_ + " could not be read at start and is left as it is");
  } else {
    r = os::MakePrivateDirs(folderOf(setPath_));
    if (r) r = os::WritePrivateFile(setPath_, EncodeSettings(settings_));
  }
  if (!r) {
    Log("saving settings: " + r.error().text);
    return Fail(ErrorKind::NotSaved, "saving settings: " + r.error().text +
                                         "; the change holds only until the program stops");
  }
  settingsErr_.clear();  // the file holds the settings in use again
  return {};
}

void Manager::Run(std::stop_token stop) {
  bool connect = false;
  {
    std::lock_guard lock(mu_);
    connect = settings_.AutoConnect && cfg_.has_value();
  }
  if (connect) (void)Connect();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
  Disconnect();
}

// A link imported by `kestrune import` beside a running service is taken up
// at the next status or connect, without a restart. A file that cannot be
// read or decoded leaves the device as it was.
void Manager::reloadDeviceLocked() {
  auto text = readSmallFile(cfgPath_);
  if (!text) return;
  if (auto cfg = core::DecodeConfig(*text)) cfg_ = std::move(*cfg);
}

Result<> Manager::Connect() {
  std::lock_guard lock(mu_);
  reloadDeviceLocked();
  if (!cfg_) return Fail(std::string(manager_texts::kNoDevice));
  if (run_) return {};

  const core::Mode mode = core::ParseMode(settings_.Mode);
  auto r = std::make_shared<running>();
  r->client = NewClient(sys_, mode, *cfg_, opts_.client);
  // Not running yet: these only fill in what the client starts with.
  r->client->SetExcluded(settings_.Disabled);
  r->client->SetSendOptions(PacedSending(settings_.Paced));
  runErr_.clear();
  since_ = clock_.Now();
  const std::uint64_t generation = ++generation_;

  r->timers = std::jthread([c = r->client, stop = r->cancel.get_token()] { c->Timers(stop); });
  r->runLoop = std::jthread([this, rp = r.get(), generation] { runLoop(*rp, generation); });
  run_ = std::move(r);
  return {};
}

void Manager::runLoop(running& r, std::uint64_t generation) {
  const std::stop_token stop = r.cancel.get_token();
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    Result<> res = r.client->Run(stop);
    if (res || stop.stop_requested()) break;
    Log("connect: " + res.error().text);
    {
      std::lock_guard lock(mu_);
      // A client that was replaced meanwhile must not speak for its successor.
      if (generation_ == generation) runErr_ = res.error().text;
    }
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, opts_.retryPause, [] { return false; });
  }
  r.markDone();
}

void Manager::Disconnect() {
  std::shared_ptr<running> r;
  {
    std::lock_guard lock(mu_);
    r = std::move(run_);
  }
  if (!r) return;
  r->cancel.request_stop();
  if (!r->waitDone(opts_.stopWait)) {
    Log(std::string(manager_texts::kStopTimeout));
    std::lock_guard lock(mu_);
    leftBehind_.push_back(std::move(r));
    return;
  }
  // The run loop has ended and the timer task ends on the same cancel.
  r->runLoop.join();
  r->timers.join();
}

bool Manager::LeftBehind() {
  std::lock_guard lock(mu_);
  return !leftBehind_.empty();
}

Result<> Manager::SetMode(core::Mode mode) {
  std::shared_ptr<Client> client;
  Result<> saved;
  {
    std::lock_guard lock(mu_);
    settings_.Mode = modeName(mode);
    saved = saveSettings();
    if (run_) client = run_->client;
  }
  if (client) client->SetMode(mode);
  return saved;
}

Result<> Manager::SetNetwork(const std::string& id, bool enabled) {
  using namespace manager_limits;
  // Only switching off is bounded: an ID from a file written before the
  // bounds can always be switched on again.
  if (!enabled && id.size() > kMaxNetworkIDBytes)
    return Fail("network id longer than " + std::to_string(kMaxNetworkIDBytes) + " bytes");
  std::shared_ptr<Client> client;
  std::map<std::string, bool> disabled;
  Result<> saved;
  {
    std::lock_guard lock(mu_);
    if (enabled) {
      settings_.Disabled.erase(id);
    } else {
      if (!settings_.Disabled.contains(id) && settings_.Disabled.size() >= kMaxDisabledNetworks)
        return Fail("no more than " + std::to_string(kMaxDisabledNetworks) +
                    " networks can be switched off");
      settings_.Disabled[id] = true;
    }
    saved = saveSettings();
    disabled = settings_.Disabled;
    if (run_) client = run_->client;
  }
  if (client) client->SetExcluded(disabled);
  return saved;
}

Result<> Manager::SetAutoConnect(bool on) {
  std::lock_guard lock(mu_);
  settings_.AutoConnect = on;
  return saveSettings();
}

Result<> Manager::SetLang(std::string_view lang) {
  if (lang != "ar" && lang != "en") return {};
  std::lock_guard lock(mu_);
  settings_.Lang = std::string(lang);
  return saveSettings();
}

Result<> Manager::SetPaced(bool on) {
  std::shared_ptr<Client> client;
  Result<> saved;
  {
    std::lock_guard lock(mu_);
    settings_.Paced = on;
    saved = saveSettings();
    if (run_) client = run_->client;
  }
  if (client) client->SetSendOptions(PacedSending(on));
  return saved;
}

Result<> Manager::Import(std::string_view text) {
  auto cfg = core::ParseLink(trimSpace(text));
  if (!cfg) return std::unexpected(cfg.error());
  if (auto r = os::MakePrivateDirs(folderOf(cfgPath_)); !r) return r;
  if (auto r = os::WritePrivateFile(cfgPath_, core::EncodeFile(*cfg)); !r) return r;

  bool wasRunning = false;
  {
    std::lock_guard lock(mu_);
    cfg_ = std::move(*cfg);
    wasRunning = run_ != nullptr;
  }
  if (!wasRunning) return {};
  Disconnect();
  return Connect();
}

std::vector<Network> Manager::networks() {
  std::lock_guard lock(mu_);
  const TimePoint now = clock_.Now();
  if (!IsSet(netCacheAt_) || now - netCacheAt_ > opts_.networkCacheLife) {
    if (auto nets = sys_.Networks()) {
      netCache_ = std::move(*nets);
      netCacheAt_ = now;
    }
  }
  return netCache_;
}

ManagerStatus Manager::Status() {
  ManagerStatus st;
  std::shared_ptr<Client> client;
  std::string runErr;
  TimePoint since;
  std::map<std::string, bool> disabled;
  {
    std::lock_guard lock(mu_);
    reloadDeviceLocked();
    st.Configured = cfg_.has_value();
    if (cfg_) {
      st.Device = cfg_->Name;
      st.Server = cfg_->Endpoint;
    }
    st.Mode = settings_.Mode;
    st.AutoConnect = settings_.AutoConnect;
    st.Lang = settings_.Lang;
    if (run_) client = run_->client;
    runErr = runErr_;
    since = since_;
    disabled = settings_.Disabled;
    st.Error = settingsErr_;  // unless the client has something to say
  }

  std::vector<Network> nets;
  std::map<std::uint8_t, const core::PathStats*> pathStats;
  client::Status cs;
  if (client) {
    cs = client->Status();
    st.State =
        cs.State == client_states::kStarting ? std::string(client_states::kConnecting) : cs.State;
    std::string err = cs.Error;
    if (err.empty() && st.State != client_states::kConnected) err = runErr;
    if (!err.empty()) st.Error = std::move(err);
    st.Address = cs.Address;
    if (cs.Session) {
      st.RxBps = cs.Session->RxBps;
      st.TxBps = cs.Session->TxBps;
      st.RxBytes = cs.Session->RxBytes;
      st.TxBytes = cs.Session->TxBytes;
      for (const core::PathStats& p : cs.Session->Paths) pathStats[p.ID] = &p;
    }
    if (st.State == client_states::kConnected) st.ConnectedS = Seconds(clock_.Now() - since);
    nets = std::move(cs.Networks);
  }
  if (nets.empty()) nets = networks();

  st.Networks.reserve(nets.size());
  for (const Network& n : nets) {
    NetView v;
    v.ID = n.ID;
    v.Name = n.Name;
    v.Desc = n.Desc;
    v.Kind = n.Kind;
    v.IP = n.IP.String();
    const auto off = disabled.find(n.ID);
    v.Enabled = off == disabled.end() || !off->second;
    if (client) {
      if (const auto id = client->PathFor(n.ID)) {
        v.Active = true;
        if (const auto it = pathStats.find(*id); it != pathStats.end()) {
          const core::PathStats& p = *it->second;
          v.Alive = p.Alive;
          v.RxBps = p.RxBps;
          v.TxBps = p.TxBps;
          v.RxBytes = p.RxBytes;
          v.TxBytes = p.TxBytes;
          v.RTTms = p.RTTms;
          v.Loss = p.Loss;
          v.CapBps = p.CapBps;
          v.Mtu = p.Mtu;
        }
      }
    }
    st.Networks.push_back(std::move(v));
  }
  std::stable_sort(st.Networks.begin(), st.Networks.end(),
                   [](const NetView& a, const NetView& b) { return a.Name < b.Name; });
  return st;
}

}  // namespace kestrune::client
