// windows_fake_win32.h: a stateful Win32 seam for the Windows platform's
// tests. It keeps an address table, a routing table, interface rows and DNS
// settings as the system would (adding an existing route answers 5010),
// records every call as one line, and fails calls on demand by their line's
// beginning. Its packet session is a pair of queues.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/windows/win32_seam.h"

namespace kestrune::fakes {

using namespace os::windows;

class FakePacketSession final : public PacketSession {
 public:
  // Script.
  void Inject(std::vector<std::uint8_t> packet) {
    {
      std::lock_guard lock(mu_);
      inbound_.push_back(std::move(packet));
    }
    cv_.notify_all();
  }
  // The adapter disappears as if removed from outside: receive and send answer end-of-file.
  void Remove() {
    {
      std::lock_guard lock(mu_);
      removed_ = true;
    }
    cv_.notify_all();
  }
  void SetSendError(std::uint32_t code) {
    std::lock_guard lock(mu_);
    sendError_ = code;
  }

  // Observations.
  std::vector<std::vector<std::uint8_t>> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  bool Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  bool Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  // A call came after End, or End came while a call was inside.
  bool UsedAfterEnd() {
    std::lock_guard lock(mu_);
    return usedAfterEnd_;
  }

  SysResult<std::size_t> ReceivePacket(std::span<std::uint8_t> room) override {
    std::lock_guard lock(mu_);
    enterLocked();
    const auto leave = [this](auto r) {
      --inside_;
      return r;
    };
    if (removed_) return leave(SysFail("WintunReceivePacket", win32::kErrorHandleEof, "eof"));
    if (inbound_.empty())
      return leave(SysFail("WintunReceivePacket", win32::kErrorNoMoreItems, "no more"));
    std::vector<std::uint8_t> p = std::move(inbound_.front());
    inbound_.pop_front();
    if (p.size() > room.size())
      return leave(SysFail("WintunReceivePacket", win32::kErrorInsufficientBuffer, "too big"));
    std::copy(p.begin(), p.end(), room.begin());
    return leave(SysResult<std::size_t>(p.size()));
  }

  bool WaitForPackets() override {
    std::unique_lock lock(mu_);
    enterLocked();
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return interrupted_ || removed_ || !inbound_.empty(); });
    waiting_ = false;
    --inside_;
    return !interrupted_;
  }

  void Interrupt() override {
    {
      std::lock_guard lock(mu_);
      interrupted_ = true;
    }
    cv_.notify_all();
  }

  SysResult<> SendPacket(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mu_);
    if (ended_) usedAfterEnd_ = true;
    if (removed_) return SysFail("WintunAllocateSendPacket", win32::kErrorHandleEof, "eof");
    if (sendError_ != 0) return SysFail("WintunAllocateSendPacket", sendError_, "send failed");
    sent_.emplace_back(packet.begin(), packet.end());
    return {};
  }

  void End() override {
    std::lock_guard lock(mu_);
    if (inside_ != 0 || ended_) usedAfterEnd_ = true;
    ended_ = true;
  }

  // Waits until a reader parks in WaitForPackets.
  void AwaitWaiter() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return waiting_; });
  }

 private:
  void enterLocked() {
    if (ended_) usedAfterEnd_ = true;
    ++inside_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> inbound_;  // guarded by mu_
  std::vector<std::vector<std::uint8_t>> sent_;    // guarded by mu_
  std::uint32_t sendError_ = 0;                    // guarded by mu_
  int inside_ = 0;                                 // guarded by mu_
  bool waiting_ = false;                           // guarded by mu_
  bool interrupted_ = false;                       // guarded by mu_
  bool removed_ = false;                           // guarded by mu_
  bool ended_ = false;                             // guarded by mu_
  bool usedAfterEnd_ = false;                      // guarded by mu_
};

// A socket that only remembers its buffer sizes.
class FakeBoundSocket final : public net::UdpSocket {
 public:
  explicit FakeBoundSocket(net::Endpoint local) : local_(local) {}
  Result<> SendTo(std::span<const std::uint8_t>, const net::Endpoint&) override { return {}; }
  Result<std::size_t> RecvFrom(std::span<std::uint8_t>, net::Endpoint&) override {
    return std::unexpected(net::ClosedError());
  }
  Result<> SetReadBuffer(int bytes) override {
    readBuffer = bytes;
    return {};
  }
  Result<> SetWriteBuffer(int bytes) override {
    writeBuffer = bytes;
    return {};
  }
  net::Endpoint LocalAddr() const override { return local_; }
  void Close() override {}

  int readBuffer = 0;
  int writeBuffer = 0;

 private:
  net::Endpoint local_;
};

class FakeWin32 final : public Win32 {
 public:
  // The system's state; tests set it up and read it back.
  std::vector<AdapterRow> adapters;
  std::vector<UnicastRow> addresses;
  std::vector<RouteRow> routes;
  std::map<std::pair<std::uint64_t, std::uint16_t>, InterfaceRow> interfaces;
  std::map<std::uint64_t, DnsSettings> dns;
  // The NameServer value of each interface key that exists, by GUID text.
  std::map<std::string, std::string> registryNameServer;
  bool elevated = true;
  std::string wintunLoadError;  // not empty: LoadWintun fails with this text
  std::uint64_t adapterLUID = 77;
  std::uint16_t nextPort = 50000;

  // Observations.
  FakePacketSession* lastSession = nullptr;  // owned by the device
  FakeBoundSocket* lastSocket = nullptr;     // owned by its caller
  int adaptersOpen = 0;
  int socketsOpen = 0;

  // Every call whose line begins with prefix fails with code from now on.
  void FailCalls(std::string prefix, std::uint32_t code) {
    std::lock_guard lock(mu_);
    failures_.emplace_back(std::move(prefix), code);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls whose line begins with prefix.
  std::vector<std::string> Calls(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& c : Calls())
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  static std::string Row(const UnicastRow& r) {
    return "luid=" + std::to_string(r.luid) + " " + r.address.String();
  }
  static std::string Row(const RouteRow& r) {
    return "luid=" + std::to_string(r.luid) + " " + r.destination.String() + " via " +
           r.nextHop.String() + " metric=" + std::to_string(r.metric);
  }
  static std::string Row(const InterfaceRow& r) {
    return "luid=" + std::to_string(r.luid) + " family=" + std::to_string(r.family) +
           " autoMetric=" + std::to_string(r.useAutomaticMetric) +
           " metric=" + std::to_string(r.metric) + " mtu=" + std::to_string(r.nlMtu) +
           " routerDiscovery=" + std::to_string(r.routerDiscovery) +
           " dad=" + std::to_string(r.dadTransmits);
  }

  SysResult<std::vector<AdapterRow>> GetAdaptersAddresses(std::uint16_t family,
                                                          std::uint32_t flags) override {
    char f[16];
    std::snprintf(f, sizeof f, "%#x", flags);
    if (auto e = call("GetAdaptersAddresses family=" + std::to_string(family) + " flags=" + f))
      return std::unexpected(*e);
    return adapters;
  }

  SysResult<std::vector<UnicastRow>> GetUnicastIpAddressTable(std::uint16_t family) override {
    if (auto e = call("GetUnicastIpAddressTable family=" + std::to_string(family)))
      return std::unexpected(*e);
    std::vector<UnicastRow> out;
    for (const UnicastRow& r : addresses)
      if (family == win32::kAfUnspec || r.address.addr.family == family) out.push_back(r);
    return out;
  }

  SysResult<> DeleteUnicastIpAddressEntry(const UnicastRow& row) override {
    if (auto e = call("DeleteUnicastIpAddressEntry " + Row(row))) return std::unexpected(*e);
    auto it = std::find(addresses.begin(), addresses.end(), row);
    if (it == addresses.end()) return notFound("DeleteUnicastIpAddressEntry");
    addresses.erase(it);
    return {};
  }

  SysResult<> CreateUnicastIpAddressEntry(const UnicastRow& row) override {
    if (auto e = call("CreateUnicastIpAddressEntry " + Row(row))) return std::unexpected(*e);
    if (std::find(addresses.begin(), addresses.end(), row) != addresses.end())
      return SysFail("CreateUnicastIpAddressEntry", win32::kErrorObjectAlreadyExists, "exists");
    addresses.push_back(row);
    return {};
  }

  SysResult<> CreateIpForwardEntry2(const RouteRow& row) override {
    if (auto e = call("CreateIpForwardEntry2 " + Row(row))) return std::unexpected(*e);
    if (findRoute(row) != routes.end())
      return SysFail("CreateIpForwardEntry2", win32::kErrorObjectAlreadyExists,
                     "The object already exists.");
    routes.push_back(row);
    routes.back().system = {1, 2, 3};  // as if the system kept the whole row
    return {};
  }

  SysResult<RouteRow> GetIpForwardEntry2(const RouteRow& row) override {
    if (auto e = call("GetIpForwardEntry2 " + Row(row))) return std::unexpected(*e);
    auto it = findRoute(row);
    if (it == routes.end()) return notFound("GetIpForwardEntry2");
    return *it;
  }

  SysResult<> DeleteIpForwardEntry2(const RouteRow& row) override {
    if (auto e = call("DeleteIpForwardEntry2 " + Row(row) +
                      (row.system.empty() ? " (not looked up)" : "")))
      return std::unexpected(*e);
    auto it = findRoute(row);
    if (it == routes.end()) return notFound("DeleteIpForwardEntry2");
    routes.erase(it);
    return {};
  }

  SysResult<> SetInterfaceDnsSettings(std::uint64_t luid, const DnsSettings& s) override {
    char f[16];
    std::snprintf(f, sizeof f, "%#llx", static_cast<unsigned long long>(s.flags));
    if (auto e = call("SetInterfaceDnsSettings luid=" + std::to_string(luid) + " flags=" + f +
                      " nameServer=\"" + s.nameServer + "\" searchList=\"" + s.searchList + "\""))
      return std::unexpected(*e);
    dns[luid] = s;
    return {};
  }

  // An interface's GUID: its LUID in the first field.
  static Guid GuidOf(std::uint64_t luid) {
    return Guid{static_cast<std::uint32_t>(luid), 0, 0, {}};
  }

  SysResult<Guid> ConvertInterfaceLuidToGuid(std::uint64_t luid) override {
    if (auto e = call("ConvertInterfaceLuidToGuid luid=" + std::to_string(luid)))
      return std::unexpected(*e);
    return GuidOf(luid);
  }

  SysResult<> SetInterfaceNameServerValue(const Guid& guid, std::string_view servers) override {
    const std::string key = GuidString(guid);
    if (auto e = call("SetInterfaceNameServerValue {" + key + "} \"" + std::string(servers) + "\""))
      return std::unexpected(*e);
    auto it = registryNameServer.find(key);
    if (it == registryNameServer.end()) return SysFail("RegOpenKeyExW", 2, "not found");
    it->second = servers;
    return {};
  }

  SysResult<bool> TokenIsElevated() override {
    if (auto e = call("TokenIsElevated")) return std::unexpected(*e);
    return elevated;
  }

  SysResult<InterfaceRow> GetIpInterfaceEntry(std::uint64_t luid, std::uint16_t family) override {
    if (auto e = call("GetIpInterfaceEntry luid=" + std::to_string(luid) +
                      " family=" + std::to_string(family)))
      return std::unexpected(*e);
    auto it = interfaces.find({luid, family});
    if (it == interfaces.end()) return notFound("GetIpInterfaceEntry");
    return it->second;
  }

  SysResult<> SetIpInterfaceEntry(const InterfaceRow& row) override {
    if (auto e = call("SetIpInterfaceEntry " + Row(row))) return std::unexpected(*e);
    interfaces[{row.luid, row.family}] = row;
    return {};
  }

  SysResult<UdpHandle> OpenUdpSocket() override {
    if (auto e = call("socket")) return std::unexpected(*e);
    ++socketsOpen;
    return ++lastHandle_;
  }

  SysResult<> SetSocketOption(UdpHandle s, int level, int name,
                              std::span<const std::uint8_t> value) override {
    std::string hex;
    for (std::uint8_t b : value) {
      char h[3];
      std::snprintf(h, sizeof h, "%02x", b);
      hex += h;
    }
    if (auto e = call("setsockopt s=" + std::to_string(s) + " level=" + std::to_string(level) +
                      " name=" + std::to_string(name) + " value=" + hex))
      return std::unexpected(*e);
    return {};
  }

  SysResult<std::uint16_t> BindSocket(UdpHandle s, net::IPv4 ip, std::uint16_t port) override {
    if (auto e =
            call("bind s=" + std::to_string(s) + " " + ip.String() + ":" + std::to_string(port)))
      return std::unexpected(*e);
    return nextPort++;
  }

  void CloseSocket(UdpHandle s) override {
    (void)call("closesocket s=" + std::to_string(s));
    --socketsOpen;
  }

  Result<std::unique_ptr<net::UdpSocket>> AdoptSocket(UdpHandle s, net::Endpoint local) override {
    (void)call("adopt s=" + std::to_string(s) + " " + local.String());
    --socketsOpen;  // the object owns it now
    auto sock = std::make_unique<FakeBoundSocket>(local);
    lastSocket = sock.get();
    return sock;
  }

  Result<> LoadWintun() override {
    (void)call("LoadWintun");
    if (!wintunLoadError.empty()) return Fail(wintunLoadError);
    return {};
  }

  SysResult<AdapterHandle> WintunCreateAdapter(std::string_view name, std::string_view type,
                                               const Guid& requested) override {
    if (auto e = call("WintunCreateAdapter " + std::string(name) + " " + std::string(type) + " " +
                      GuidString(requested)))
      return std::unexpected(*e);
    ++adaptersOpen;
    return static_cast<AdapterHandle>(&adaptersOpen);
  }

  std::uint64_t WintunGetAdapterLUID(AdapterHandle) override {
    (void)call("WintunGetAdapterLUID");
    return adapterLUID;
  }

  SysResult<std::unique_ptr<PacketSession>> WintunStartSession(AdapterHandle,
                                                               std::uint32_t ring) override {
    if (auto e = call("WintunStartSession ring=" + std::to_string(ring)))
      return std::unexpected(*e);
    auto s = std::make_unique<FakePacketSession>();
    lastSession = s.get();
    return std::unique_ptr<PacketSession>(std::move(s));
  }

  void WintunCloseAdapter(AdapterHandle) override {
    (void)call("WintunCloseAdapter");
    --adaptersOpen;
  }

 private:
  // Records the call; the failure scripted for it, if any.
  std::optional<SysError> call(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(line);
    for (const auto& [prefix, code] : failures_) {
      if (line.starts_with(prefix))
        return SysError{line.substr(0, line.find(' ')), code, "error " + std::to_string(code)};
    }
    return std::nullopt;
  }

  static std::unexpected<SysError> notFound(std::string call) {
    return SysFail(std::move(call), win32::kErrorNotFound, "Element not found.");
  }

  std::vector<RouteRow>::iterator findRoute(const RouteRow& row) {
    return std::find_if(routes.begin(), routes.end(), [&](const RouteRow& r) {
      return r.luid == row.luid && r.destination == row.destination && r.nextHop == row.nextHop;
    });
  }

  std::mutex mu_;
  std::vector<std::string> calls_;                               // guarded by mu_
  std::vector<std::pair<std::string, std::uint32_t>> failures_;  // guarded by mu_
  UdpHandle lastHandle_ = 0;
};

}  // namespace kestrune::fakes
