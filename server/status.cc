// status.cc: status.json: its JSON, the step from one status to the next,
// and its file.
#include "server/status.h"

#include <map>

#include "os/files.h"

namespace kestrune::server {

namespace {
// 4 << 20 is 4,194,304 bytes, the read limit LoadStatus passes for the file.
constexpr std::size_t kMaxStatusBytes = 4 << 20;
}  // namespace

// The keys written here must stay the ones DecodeStatus looks up, or a saved status no longer
// loads as it was.
json::Ordered ToJson(const ServerStatus& s) {
  json::Ordered o = json::Ordered::object();
  o["updated"] = s.Updated;
  o["running"] = s.Running;
  json::Ordered list = json::Ordered::array();
  for (const DeviceStatus& d : s.Devices) {
    json::Ordered e = json::Ordered::object();
    e["name"] = d.Name;
    e["connected"] = d.Connected;
    e["since"] = d.Since;
    e["address"] = d.Address;
    list.push_back(std::move(e));
  }
  o["devices"] = std::move(list);
  return o;
}

// An error in any field fails the whole decode, but a missing or non-array "devices" gives an
// empty list, and list entries that are not objects are skipped.
Result<ServerStatus> DecodeStatus(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return std::unexpected(v.error());
  if (auto r = json::RequireObject(*v, "status"); !r) return std::unexpected(r.error());
  ServerStatus s;
  if (auto r = json::Get(*v, "updated", s.Updated); !r) return std::unexpected(r.error());
  if (auto r = json::Get(*v, "running", s.Running); !r) return std::unexpected(r.error());
  const json::Value* list = json::Find(*v, "devices");
  if (list == nullptr || !list->is_array()) return s;
  for (const json::Value& e : *list) {
    if (!e.is_object()) continue;
    DeviceStatus d;
    if (auto r = json::Get(e, "name", d.Name); !r) return std::unexpected(r.error());
    if (auto r = json::Get(e, "connected", d.Connected); !r) return std::unexpected(r.error());
    if (auto r = json::Get(e, "since", d.Since); !r) return std::unexpected(r.error());
    if (auto r = json::Get(e, "address", d.Address); !r) return std::unexpected(r.error());
    s.Devices.push_back(std::move(d));
  }
  return s;
}

// Walks the registered devices, so a name found only in prev or live drops out of the result. Both
// maps point into the arguments and serve only during this call.
ServerStatus NextStatus(const ServerStatus& prev, const std::vector<Device>& devices,
                        const std::vector<SessionInfo>& live, TimePoint steadyNow,
                        std::int64_t wallNow) {
  std::map<std::string, const DeviceStatus*> before;
  for (const DeviceStatus& d : prev.Devices) before[d.Name] = &d;
  std::map<std::string, const SessionInfo*> now;
  for (const SessionInfo& s : live) now[s.device] = &s;

  // Running is set to true here in every case; a caller that wants a final, stopped status has to
  // clear it.
  ServerStatus next{wallNow, true, {}};
  for (const Device& dev : devices) {
    DeviceStatus d{dev.Name};
    if (const auto it = now.find(dev.Name); it != now.end()) {
      // Whole seconds, rounded down: a session 90.7 s old at wallNow 1000 gets Since 910.
      const auto age =
          std::chrono::duration_cast<std::chrono::seconds>(steadyNow - it->second->since);
      d.Connected = true;
      d.Since = wallNow - age.count();
      d.Address = it->second->from.String();
    } else if (const auto was = before.find(dev.Name); was != before.end()) {
      // Only the first status after a disconnect moves Since: lost at wallNow 1000 it becomes
      // 1000, and at 1002 prev is no longer connected, so 1000 stays. A device in neither map
      // keeps 0 and an empty address.
      d.Since = was->second->Connected ? wallNow : was->second->Since;
      d.Address = was->second->Address;
    }
    next.Devices.push_back(std::move(d));
  }
  return next;
}

Result<> SaveStatus(const Store& store, const ServerStatus& s) {
  return os::WritePrivateFile(store.PathOf(status_limits::kStatusFile),
                              json::Dump(ToJson(s), 2) + "\n");
}

Result<std::optional<ServerStatus>> LoadStatus(const Store& store) {
  const std::string path = store.PathOf(status_limits::kStatusFile);
  auto text = os::ReadFile(path, {.maxBytes = kMaxStatusBytes, .noFollow = true});
  if (!text) {
    // A missing file is success with an empty optional; other read failures and undecodable text
    // are returned as errors.
    if (text.error().notFound) return std::optional<ServerStatus>{};
    return std::unexpected(os::ReadError(path, text.error()));
  }
  auto s = DecodeStatus(*text);
  if (!s) return Wrap(path, s.error());
  return std::optional<ServerStatus>(std::move(*s));
}

}  // namespace kestrune::server
