// resolved.cc: the org.freedesktop.resolve1 calls, through sd-bus from
// libsystemd.so.0, opened at run time so the program also starts where it is
// missing. Each call opens its own bus connection: sd-bus objects are not
// shared between threads. The bus address follows DBUS_SYSTEM_BUS_ADDRESS.
#include "os/linux/resolved.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

namespace kestrune::os::resolved {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kAnyDomain = "~.";  // routing domain that matches every name

// The sd-bus functions used, looked up once.
struct SdBus {
  decltype(&sd_bus_open_system) openSystem = nullptr;
  decltype(&sd_bus_flush_close_unref) closeUnref = nullptr;
  decltype(&sd_bus_call_method) callMethod = nullptr;
  decltype(&sd_bus_call) call = nullptr;
  decltype(&sd_bus_message_new_method_call) newMethodCall = nullptr;
  decltype(&sd_bus_message_append) append = nullptr;
  decltype(&sd_bus_message_append_array) appendArray = nullptr;
  decltype(&sd_bus_message_open_container) openContainer = nullptr;
  decltype(&sd_bus_message_close_container) closeContainer = nullptr;
  decltype(&sd_bus_message_read) read = nullptr;
  decltype(&sd_bus_message_unref) messageUnref = nullptr;
  decltype(&sd_bus_error_free) errorFree = nullptr;
  bool loaded = false;
};

template <class F>
bool bind(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

SdBus load() {
  SdBus s;
  void* lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);  // kept for the process's life
  if (lib == nullptr) return s;
  s.loaded = bind(lib, "sd_bus_open_system", s.openSystem) &&
             bind(lib, "sd_bus_flush_close_unref", s.closeUnref) &&
             bind(lib, "sd_bus_call_method", s.callMethod) && bind(lib, "sd_bus_call", s.call) &&
             bind(lib, "sd_bus_message_new_method_call", s.newMethodCall) &&
             bind(lib, "sd_bus_message_append", s.append) &&
             bind(lib, "sd_bus_message_append_array", s.appendArray) &&
             bind(lib, "sd_bus_message_open_container", s.openContainer) &&
             bind(lib, "sd_bus_message_close_container", s.closeContainer) &&
             bind(lib, "sd_bus_message_read", s.read) &&
             bind(lib, "sd_bus_message_unref", s.messageUnref) &&
             bind(lib, "sd_bus_error_free", s.errorFree);
  return s;
}

const SdBus& sdbus() {
  static const SdBus s = load();
  return s;
}

// One call's error, freed with it.
struct CallError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~CallError() { sdbus().errorFree(&e); }
  std::string text(std::string_view method, int r) const {
    return std::string(method) + ": " + (e.message != nullptr ? e.message : std::strerror(-r));
  }
};

struct BusCloser {
  void operator()(sd_bus* b) const { sdbus().closeUnref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sdbus().messageUnref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// The system bus with resolved on it, or null. Asks the bus whether the name
// has an owner rather than calling it, so a stopped resolved is not started.
Bus openWithResolved() {
  const SdBus& s = sdbus();
  if (!s.loaded) return nullptr;
  sd_bus* raw = nullptr;
  if (s.openSystem(&raw) < 0) return nullptr;
  Bus bus(raw);
  CallError err;
  sd_bus_message* reply = nullptr;
  if (s.callMethod(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus", "NameHasOwner", &err.e, &reply, "s", kService) < 0)
    return nullptr;
  Message owned(reply);
  int has = 0;
  if (s.read(reply, "b", &has) < 0 || has == 0) return nullptr;
  return bus;
}

Result<> setServers(sd_bus* bus, int ifindex, std::span<const IPv4> servers) {
  const SdBus& s = sdbus();
  sd_bus_message* raw = nullptr;
  int r = s.newMethodCall(bus, &raw, kService, kPath, kManager, "SetLinkDNS");
  if (r < 0) return Fail(std::string("SetLinkDNS: ") + std::strerror(-r));
  Message m(raw);
  r = s.append(m.get(), "i", ifindex);
  if (r >= 0) r = s.openContainer(m.get(), 'a', "(iay)");
  for (const IPv4& a : servers) {
    const auto bytes = a.Bytes();
    if (r >= 0) r = s.openContainer(m.get(), 'r', "iay");
    if (r >= 0) r = s.append(m.get(), "i", AF_INET);
    if (r >= 0) r = s.appendArray(m.get(), 'y', bytes.data(), bytes.size());
    if (r >= 0) r = s.closeContainer(m.get());
  }
  if (r >= 0) r = s.closeContainer(m.get());
  if (r < 0) return Fail(std::string("SetLinkDNS: ") + std::strerror(-r));
  CallError err;
  sd_bus_message* reply = nullptr;
  r = s.call(bus, m.get(), 0, &err.e, &reply);
  Message owned(reply);
  if (r < 0) return Fail(err.text("SetLinkDNS", r));
  return {};
}

Result<> callSimple(const char* method, int r, const CallError& err, sd_bus_message* reply) {
  Message owned(reply);
  if (r < 0) return Fail(err.text(method, r));
  return {};
}

}  // namespace

Result<bool> SetLinkDNS(int ifindex, std::span<const IPv4> servers, bool defaultRoute) {
  Bus bus = openWithResolved();
  if (!bus) return false;
  const SdBus& s = sdbus();
  if (auto r = setServers(bus.get(), ifindex, servers); !r) return std::unexpected(r.error());
  {
    CallError err;
    sd_bus_message* reply = nullptr;
    const int r = defaultRoute
                      ? s.callMethod(bus.get(), kService, kPath, kManager, "SetLinkDomains", &err.e,
                                     &reply, "ia(sb)", ifindex, 1, kAnyDomain, 1)
                      : s.callMethod(bus.get(), kService, kPath, kManager, "SetLinkDomains", &err.e,
                                     &reply, "ia(sb)", ifindex, 0);
    if (auto res = callSimple("SetLinkDomains", r, err, reply); !res)
      return std::unexpected(res.error());
  }
  CallError err;
  sd_bus_message* reply = nullptr;
  const int r = s.callMethod(bus.get(), kService, kPath, kManager, "SetLinkDefaultRoute", &err.e,
                             &reply, "ib", ifindex, defaultRoute ? 1 : 0);
  if (auto res = callSimple("SetLinkDefaultRoute", r, err, reply); !res)
    return std::unexpected(res.error());
  return true;
}

void RevertLink(int ifindex) {
  Bus bus = openWithResolved();
  if (!bus) return;
  CallError err;
  sd_bus_message* reply = nullptr;
  sdbus().callMethod(bus.get(), kService, kPath, kManager, "RevertLink", &err.e, &reply, "i",
                     ifindex);
  Message owned(reply);
}

}  // namespace kestrune::os::resolved
