// win32_real.cc: the Win32 seam on the real system. The IP Helper functions
// that came with Vista and later (the "...2" family, the address and
// interface rows) and SetInterfaceDnsSettings are looked up at run time, so a
// Windows without one fails that step with a clear error instead of refusing
// to start; wintun.dll is loaded from the program's folder or the system's.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "os/windows/text.h"
#include "os/windows/udp_socket.h"
#include "os/windows/win32_seam.h"
#include "os/windows/winsys.h"

namespace kestrune::os::windows {

namespace {

using windows_text::narrow;
using windows_text::systemError;
using windows_text::widen;

std::unexpected<SysError> failed(const char* call, DWORD code) {
  return SysFail(call, code, systemError(code));
}

std::unexpected<SysError> missing(const char* call) {
  return SysFail(call, win32::kErrorProcNotFound, "");
}

// ---- IP Helper, looked up at run time --------------------------------------------------

HMODULE ipHelperLibrary() {
  static const HMODULE m = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return m;
}

// The function name of type Fn, or null when this Windows has none.
template <class Fn>
Fn* ipHelperProc(const char* name) {
  const HMODULE m = ipHelperLibrary();
  if (m == nullptr) return nullptr;
  // Through the generic function type, which converts to any other.
  return reinterpret_cast<Fn*>(reinterpret_cast<void (*)()>(GetProcAddress(m, name)));
}

// The function declared by the system's headers under the same name.
#define KESTRUNE_IP_HELPER(fn) ipHelperProc<decltype(::fn)>(#fn)

// SetInterfaceDnsSettings (Windows 10 2004 and later) and its settings
// record, version 1, as documented; older headers lack both.
struct DnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
constexpr ULONG kDnsInterfaceSettingsVersion1 = 1;
using SetInterfaceDnsSettingsFn = DWORD WINAPI(GUID, const DnsInterfaceSettings*);

SOCKADDR_INET toSockaddr(const IpAddress& a) {
  SOCKADDR_INET s{};
  if (a.IsV6()) {
    s.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&s.Ipv6.sin6_addr, a.bytes.data(), 16);
  } else {
    s.Ipv4.sin_family = AF_INET;
    std::memcpy(&s.Ipv4.sin_addr, a.bytes.data(), 4);
  }
  return s;
}

IpAddress fromSockaddr(const SOCKADDR_INET& s) {
  IpAddress a;
  if (s.si_family == AF_INET6) {
    a.family = win32::kAfInet6;
    std::memcpy(a.bytes.data(), &s.Ipv6.sin6_addr, 16);
  } else {
    std::memcpy(a.bytes.data(), &s.Ipv4.sin_addr, 4);
  }
  return a;
}

SocketAddress copyAddress(const SOCKET_ADDRESS& a) {
  SocketAddress out;
  if (a.lpSockaddr == nullptr || a.iSockaddrLength <= 0) return out;
  out.family = a.lpSockaddr->sa_family;
  out.length = a.iSockaddrLength;
  std::memcpy(out.bytes.data(), a.lpSockaddr,
              std::min(static_cast<std::size_t>(a.iSockaddrLength), out.bytes.size()));
  return out;
}

std::string text(const wchar_t* s) { return s == nullptr ? std::string() : narrow(s); }

template <class Row>
std::vector<std::uint8_t> bytesOf(const Row& row) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&row);
  return std::vector<std::uint8_t>(p, p + sizeof row);
}

template <class Row>
bool restore(const std::vector<std::uint8_t>& bytes, Row& row) {
  if (bytes.size() != sizeof row) return false;
  std::memcpy(&row, bytes.data(), sizeof row);
  return true;
}

// ---- Wintun, declared from its documented interface -------------------------------------

struct WintunAdapter;
struct WintunSession;
enum WintunLoggerLevel : int { kWintunLogInfo, kWintunLogWarn, kWintunLogErr };
using WintunLoggerCallback = void(CALLBACK*)(WintunLoggerLevel level, DWORD64 timestamp,
                                             LPCWSTR message);

struct WintunFunctions {
  WintunAdapter*(WINAPI* CreateAdapter)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requested);
  void(WINAPI* CloseAdapter)(WintunAdapter* adapter);
  void(WINAPI* GetAdapterLUID)(WintunAdapter* adapter, NET_LUID* luid);
  void(WINAPI* SetLogger)(WintunLoggerCallback logger);
  WintunSession*(WINAPI* StartSession)(WintunAdapter* adapter, DWORD capacity);
  void(WINAPI* EndSession)(WintunSession* session);
  HANDLE(WINAPI* GetReadWaitEvent)(WintunSession* session);
  BYTE*(WINAPI* ReceivePacket)(WintunSession* session, DWORD* size);
  void(WINAPI* ReleaseReceivePacket)(WintunSession* session, const BYTE* packet);
  BYTE*(WINAPI* AllocateSendPacket)(WintunSession* session, DWORD size);
  void(WINAPI* SendPacket)(WintunSession* session, const BYTE* packet);
};

void CALLBACK wintunLog(WintunLoggerLevel, DWORD64, LPCWSTR message) {
  Log("wintun: " + text(message));
}

template <class Fn>
bool resolve(HMODULE dll, const char* name, Fn*& out, std::string& missingName) {
  out = reinterpret_cast<Fn*>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
  if (out == nullptr && missingName.empty()) missingName = name;
  return out != nullptr;
}

std::wstring folderOf(std::wstring path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool fileExists(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Where the loader looked for wintun.dll and what it found there.
std::string loadFailureText(DWORD code) {
  wchar_t exe[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH * 2);
  wchar_t sys[MAX_PATH];
  const UINT m = GetSystemDirectoryW(sys, MAX_PATH);
  const std::wstring appDir = folderOf(std::wstring(exe, n));
  const std::wstring sysDir(sys, m);
  WintunLoadFailure f;
  f.code = code;
  f.appDir = narrow(appDir);
  f.systemDir = narrow(sysDir);
  f.inAppDir = fileExists(appDir + L"\\wintun.dll");
  f.inSystemDir = fileExists(sysDir + L"\\wintun.dll");
  const std::string path = (f.inAppDir || !f.inSystemDir ? f.appDir : f.systemDir) + "\\wintun.dll";
  f.systemText = systemError(code, std::span<const std::string>(&path, 1));
  return wintunLoadText(f);
}

// wintun.dll for the whole process: loaded on the first success and kept.
class WintunLibrary {
 public:
  static WintunLibrary& get() {
    static WintunLibrary lib;
    return lib;
  }

  Result<const WintunFunctions*> Load() {
    std::lock_guard lock(mu_);
    if (loaded_) return &fns_;
    // Only beside the program or in the system folder: never the current
    // folder or PATH, where anyone could leave a library of that name.
    const HMODULE dll = LoadLibraryExW(
        L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) return Fail("Unable to load library: " + loadFailureText(GetLastError()));
    std::string absent;
    WintunFunctions f{};
    resolve(dll, "WintunCreateAdapter", f.CreateAdapter, absent);
    resolve(dll, "WintunCloseAdapter", f.CloseAdapter, absent);
    resolve(dll, "WintunGetAdapterLUID", f.GetAdapterLUID, absent);
    resolve(dll, "WintunSetLogger", f.SetLogger, absent);
    resolve(dll, "WintunStartSession", f.StartSession, absent);
    resolve(dll, "WintunEndSession", f.EndSession, absent);
    resolve(dll, "WintunGetReadWaitEvent", f.GetReadWaitEvent, absent);
    resolve(dll, "WintunReceivePacket", f.ReceivePacket, absent);
    resolve(dll, "WintunReleaseReceivePacket", f.ReleaseReceivePacket, absent);
    resolve(dll, "WintunAllocateSendPacket", f.AllocateSendPacket, absent);
    resolve(dll, "WintunSendPacket", f.SendPacket, absent);
    if (!absent.empty()) {
      const DWORD code = GetLastError();
      FreeLibrary(dll);
      return Fail("Unable to find " + absent + ": " + systemError(code));
    }
    f.SetLogger(wintunLog);
    fns_ = f;
    loaded_ = true;
    return &fns_;
  }

  // After a successful Load only.
  const WintunFunctions& fns() const { return fns_; }

 private:
  std::mutex mu_;
  bool loaded_ = false;    // guarded by mu_; once true, fns_ never changes again
  WintunFunctions fns_{};  // written under mu_ before loaded_; read without it after
};

class RealPacketSession final : public PacketSession {
 public:
  RealPacketSession(const WintunFunctions& f, WintunSession* s, HANDLE interrupt)
      : f_(f), s_(s), readEvent_(f.GetReadWaitEvent(s)), interrupt_(interrupt) {}

  SysResult<std::size_t> ReceivePacket(std::span<std::uint8_t> room) override {
    DWORD size = 0;
    BYTE* p = f_.ReceivePacket(s_, &size);
    if (p == nullptr) {
      const DWORD code = GetLastError();
      // The usual answers need no words: the device turns them into its own.
      if (code == ERROR_NO_MORE_ITEMS || code == ERROR_HANDLE_EOF)
        return SysFail("WintunReceivePacket", code, "");
      return failed("WintunReceivePacket", code);
    }
    const bool fits = size <= room.size();
    if (fits) std::memcpy(room.data(), p, size);
    f_.ReleaseReceivePacket(s_, p);
    if (!fits) return SysFail("WintunReceivePacket", ERROR_INSUFFICIENT_BUFFER, "");
    return static_cast<std::size_t>(size);
  }

  bool WaitForPackets() override {
    const HANDLE events[2] = {readEvent_, interrupt_};
    return WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0;
  }

  void Interrupt() override { SetEvent(interrupt_); }

  SysResult<> SendPacket(std::span<const std::uint8_t> packet) override {
    BYTE* p = f_.AllocateSendPacket(s_, static_cast<DWORD>(packet.size()));
    if (p == nullptr) {
      const DWORD code = GetLastError();
      if (code == ERROR_BUFFER_OVERFLOW || code == ERROR_HANDLE_EOF)
        return SysFail("WintunAllocateSendPacket", code, "");
      return failed("WintunAllocateSendPacket", code);
    }
    std::memcpy(p, packet.data(), packet.size());
    f_.SendPacket(s_, p);
    return {};
  }

  void End() override {
    f_.EndSession(s_);
    CloseHandle(interrupt_);
  }

 private:
  const WintunFunctions& f_;
  WintunSession* const s_;
  const HANDLE readEvent_;  // the session's; closed with it
  const HANDLE interrupt_;  // ours: manual reset, set once by Interrupt
};

// ---- The seam -------------------------------------------------------------------------

void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

class RealWin32 final : public Win32 {
 public:
  SysResult<std::vector<AdapterRow>> GetAdaptersAddresses(std::uint16_t family,
                                                          std::uint32_t flags) override {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the call that sizes it and the next.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
      buf.resize(size);
      rc = ::GetAdaptersAddresses(family, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc == ERROR_NO_DATA) return std::vector<AdapterRow>{};
    if (rc != NO_ERROR) return failed("GetAdaptersAddresses", rc);
    std::vector<AdapterRow> out;
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr;
         a = a->Next) {
      AdapterRow r;
      r.operStatus = a->OperStatus;
      r.ifType = a->IfType;
      r.luid = a->Luid.Value;
      r.friendlyName = text(a->FriendlyName);
      r.description = text(a->Description);
      for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next)
        r.unicast.push_back(copyAddress(u->Address));
      for (auto* g = a->FirstGatewayAddress; g != nullptr; g = g->Next)
        r.gateways.push_back(copyAddress(g->Address));
      const GUID& n = a->NetworkGuid;
      r.networkGuid.data1 = n.Data1;
      r.networkGuid.data2 = n.Data2;
      r.networkGuid.data3 = n.Data3;
      std::copy(std::begin(n.Data4), std::end(n.Data4), r.networkGuid.data4.begin());
      r.ifIndex = a->IfIndex;
      r.receiveLinkSpeed = a->ReceiveLinkSpeed;
      r.physicalAddress.assign(a->PhysicalAddress,
                               a->PhysicalAddress + std::min<ULONG>(a->PhysicalAddressLength,
                                                                    MAX_ADAPTER_ADDRESS_LENGTH));
      out.push_back(std::move(r));
    }
    return out;
  }

  SysResult<std::vector<UnicastRow>> GetUnicastIpAddressTable(std::uint16_t family) override {
    static auto* const get = KESTRUNE_IP_HELPER(GetUnicastIpAddressTable);
    static auto* const freeTable = KESTRUNE_IP_HELPER(FreeMibTable);
    if (get == nullptr) return missing("GetUnicastIpAddressTable");
    if (freeTable == nullptr) return missing("FreeMibTable");
    MIB_UNICASTIPADDRESS_TABLE* table = nullptr;
    if (const DWORD rc = get(family, &table); rc != NO_ERROR)
      return failed("GetUnicastIpAddressTable", rc);
    std::vector<UnicastRow> out;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
      out.push_back({row.InterfaceLuid.Value, {fromSockaddr(row.Address), row.OnLinkPrefixLength}});
    }
    freeTable(table);
    return out;
  }

  SysResult<> DeleteUnicastIpAddressEntry(const UnicastRow& r) override {
    static auto* const del = KESTRUNE_IP_HELPER(DeleteUnicastIpAddressEntry);
    if (del == nullptr) return missing("DeleteUnicastIpAddressEntry");
    auto row = unicastRow(r);
    if (!row) return std::unexpected(row.error());
    if (const DWORD rc = del(&*row); rc != NO_ERROR)
      return failed("DeleteUnicastIpAddressEntry", rc);
    return {};
  }

  SysResult<> CreateUnicastIpAddressEntry(const UnicastRow& r) override {
    static auto* const create = KESTRUNE_IP_HELPER(CreateUnicastIpAddressEntry);
    if (create == nullptr) return missing("CreateUnicastIpAddressEntry");
    auto row = unicastRow(r);
    if (!row) return std::unexpected(row.error());
    row->DadState = IpDadStatePreferred;
    row->ValidLifetime = INFINITE;
    row->PreferredLifetime = INFINITE;
    if (const DWORD rc = create(&*row); rc != NO_ERROR)
      return failed("CreateUnicastIpAddressEntry", rc);
    return {};
  }

  SysResult<> CreateIpForwardEntry2(const RouteRow& r) override {
    static auto* const create = KESTRUNE_IP_HELPER(CreateIpForwardEntry2);
    if (create == nullptr) return missing("CreateIpForwardEntry2");
    auto row = routeRow(r);
    if (!row) return std::unexpected(row.error());
    if (const DWORD rc = create(&*row); rc != NO_ERROR) return failed("CreateIpForwardEntry2", rc);
    return {};
  }

  SysResult<RouteRow> GetIpForwardEntry2(const RouteRow& r) override {
    static auto* const get = KESTRUNE_IP_HELPER(GetIpForwardEntry2);
    if (get == nullptr) return missing("GetIpForwardEntry2");
    auto row = routeRow(r);
    if (!row) return std::unexpected(row.error());
    if (const DWORD rc = get(&*row); rc != NO_ERROR) return failed("GetIpForwardEntry2", rc);
    RouteRow out;
    out.luid = row->InterfaceLuid.Value;
    out.destination = {fromSockaddr(row->DestinationPrefix.Prefix),
                       row->DestinationPrefix.PrefixLength};
    out.nextHop = fromSockaddr(row->NextHop);
    out.metric = row->Metric;
    out.system = bytesOf(*row);
    return out;
  }

  SysResult<> DeleteIpForwardEntry2(const RouteRow& r) override {
    static auto* const del = KESTRUNE_IP_HELPER(DeleteIpForwardEntry2);
    if (del == nullptr) return missing("DeleteIpForwardEntry2");
    MIB_IPFORWARD_ROW2 row;
    if (!restore(r.system, row)) {
      auto made = routeRow(r);
      if (!made) return std::unexpected(made.error());
      row = *made;
    }
    if (const DWORD rc = del(&row); rc != NO_ERROR) return failed("DeleteIpForwardEntry2", rc);
    return {};
  }

  SysResult<> SetInterfaceDnsSettings(std::uint64_t luid, const DnsSettings& s) override {
    static auto* const toGuid = KESTRUNE_IP_HELPER(ConvertInterfaceLuidToGuid);
    static auto* const set = ipHelperProc<SetInterfaceDnsSettingsFn>("SetInterfaceDnsSettings");
    if (toGuid == nullptr) return missing("ConvertInterfaceLuidToGuid");
    if (set == nullptr) return missing("SetInterfaceDnsSettings");
    NET_LUID l;
    l.Value = luid;
    GUID guid;
    if (const DWORD rc = toGuid(&l, &guid); rc != NO_ERROR)
      return failed("ConvertInterfaceLuidToGuid", rc);
    std::wstring nameServer = widen(s.nameServer);
    std::wstring searchList = widen(s.searchList);
    DnsInterfaceSettings settings{};
    settings.Version = kDnsInterfaceSettingsVersion1;
    settings.Flags = s.flags;
    settings.NameServer = nameServer.data();
    settings.SearchList = searchList.data();
    if (const DWORD rc = set(guid, &settings); rc != NO_ERROR)
      return failed("SetInterfaceDnsSettings", rc);
    return {};
  }

  SysResult<Guid> ConvertInterfaceLuidToGuid(std::uint64_t luid) override {
    static auto* const toGuid = KESTRUNE_IP_HELPER(ConvertInterfaceLuidToGuid);
    if (toGuid == nullptr) return missing("ConvertInterfaceLuidToGuid");
    NET_LUID l;
    l.Value = luid;
    GUID g;
    if (const DWORD rc = toGuid(&l, &g); rc != NO_ERROR)
      return failed("ConvertInterfaceLuidToGuid", rc);
    Guid out{g.Data1, g.Data2, g.Data3, {}};
    std::copy(std::begin(g.Data4), std::end(g.Data4), out.data4.begin());
    return out;
  }

  SysResult<> SetInterfaceNameServerValue(const Guid& guid, std::string_view servers) override {
    std::string upper = GuidString(guid);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::wstring key =
        L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{" + widen(upper) +
        L"}";
    HKEY h = nullptr;
    if (const LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &h);
        rc != ERROR_SUCCESS)
      return failed("RegOpenKeyExW", static_cast<DWORD>(rc));
    const std::wstring value = widen(servers);
    const LSTATUS rc =
        RegSetValueExW(h, L"NameServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS) return failed("RegSetValueExW", static_cast<DWORD>(rc));
    return {};
  }

  SysResult<InterfaceRow> GetIpInterfaceEntry(std::uint64_t luid, std::uint16_t family) override {
    static auto* const init = KESTRUNE_IP_HELPER(InitializeIpInterfaceEntry);
    static auto* const get = KESTRUNE_IP_HELPER(GetIpInterfaceEntry);
    if (init == nullptr) return missing("InitializeIpInterfaceEntry");
    if (get == nullptr) return missing("GetIpInterfaceEntry");
    MIB_IPINTERFACE_ROW row;
    init(&row);
    row.Family = family;
    row.InterfaceLuid.Value = luid;
    if (const DWORD rc = get(&row); rc != NO_ERROR) return failed("GetIpInterfaceEntry", rc);
    InterfaceRow out;
    out.family = family;
    out.luid = luid;
    out.useAutomaticMetric = row.UseAutomaticMetric != FALSE;
    out.metric = row.Metric;
    out.nlMtu = row.NlMtu;
    out.routerDiscovery = static_cast<std::uint32_t>(row.RouterDiscoveryBehavior);
    out.dadTransmits = row.DadTransmits;
    out.system = bytesOf(row);
    return out;
  }

  SysResult<> SetIpInterfaceEntry(const InterfaceRow& r) override {
    static auto* const set = KESTRUNE_IP_HELPER(SetIpInterfaceEntry);
    if (set == nullptr) return missing("SetIpInterfaceEntry");
    MIB_IPINTERFACE_ROW row;
    if (!restore(r.system, row))
      return SysFail("SetIpInterfaceEntry", ERROR_INVALID_PARAMETER, "the row was not read first");
    row.UseAutomaticMetric = r.useAutomaticMetric ? TRUE : FALSE;
    row.Metric = r.metric;
    row.NlMtu = r.nlMtu;
    row.RouterDiscoveryBehavior = static_cast<NL_ROUTER_DISCOVERY_BEHAVIOR>(r.routerDiscovery);
    row.DadTransmits = r.dadTransmits;
    // The system refuses an IPv4 row that carries a site prefix length.
    if (row.Family == AF_INET) row.SitePrefixLength = 0;
    if (const DWORD rc = set(&row); rc != NO_ERROR) return failed("SetIpInterfaceEntry", rc);
    return {};
  }

  SysResult<UdpHandle> OpenUdpSocket() override {
    startWinsock();
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return failed("socket", WSAGetLastError());
    return static_cast<UdpHandle>(s);
  }

  SysResult<> SetSocketOption(UdpHandle s, int level, int name,
                              std::span<const std::uint8_t> value) override {
    if (::setsockopt(static_cast<SOCKET>(s), level, name,
                     reinterpret_cast<const char*>(value.data()),
                     static_cast<int>(value.size())) == SOCKET_ERROR)
      return failed("setsockopt", WSAGetLastError());
    return {};
  }

  SysResult<std::uint16_t> BindSocket(UdpHandle s, net::IPv4 ip, std::uint16_t port) override {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(ip.Uint());
    if (::bind(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) ==
        SOCKET_ERROR)
      return failed("bind", WSAGetLastError());
    int len = sizeof sa;
    if (::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&sa), &len) ==
        SOCKET_ERROR)
      return failed("getsockname", WSAGetLastError());
    return ntohs(sa.sin_port);
  }

  void CloseSocket(UdpHandle s) override { ::closesocket(static_cast<SOCKET>(s)); }

  Result<std::unique_ptr<net::UdpSocket>> AdoptSocket(UdpHandle s, net::Endpoint local) override {
    return AdoptUdpSocket(s, local);
  }

  SysResult<bool> TokenIsElevated() override {
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0)
      return failed("OpenProcessToken", GetLastError());
    TOKEN_ELEVATION e{};
    DWORD size = 0;
    const BOOL ok = GetTokenInformation(token, TokenElevation, &e, sizeof e, &size);
    const DWORD code = GetLastError();
    CloseHandle(token);
    if (ok == 0) return failed("GetTokenInformation", code);
    return e.TokenIsElevated != 0;
  }

  Result<> LoadWintun() override {
    auto lib = WintunLibrary::get().Load();
    if (!lib) return std::unexpected(lib.error());
    return {};
  }

  SysResult<AdapterHandle> WintunCreateAdapter(std::string_view name, std::string_view tunnelType,
                                               const Guid& requested) override {
    const WintunFunctions& f = WintunLibrary::get().fns();
    GUID g;
    g.Data1 = requested.data1;
    g.Data2 = requested.data2;
    g.Data3 = requested.data3;
    std::copy(requested.data4.begin(), requested.data4.end(), std::begin(g.Data4));
    WintunAdapter* a = f.CreateAdapter(widen(name).c_str(), widen(tunnelType).c_str(), &g);
    if (a == nullptr) return failed("WintunCreateAdapter", GetLastError());
    return static_cast<AdapterHandle>(a);
  }

  std::uint64_t WintunGetAdapterLUID(AdapterHandle adapter) override {
    NET_LUID luid;
    WintunLibrary::get().fns().GetAdapterLUID(static_cast<WintunAdapter*>(adapter), &luid);
    return luid.Value;
  }

  SysResult<std::unique_ptr<PacketSession>> WintunStartSession(AdapterHandle adapter,
                                                               std::uint32_t ring) override {
    const WintunFunctions& f = WintunLibrary::get().fns();
    const HANDLE interrupt = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (interrupt == nullptr) return failed("CreateEventW", GetLastError());
    WintunSession* s = f.StartSession(static_cast<WintunAdapter*>(adapter), ring);
    if (s == nullptr) {
      const DWORD code = GetLastError();
      CloseHandle(interrupt);
      return failed("WintunStartSession", code);
    }
    return std::unique_ptr<PacketSession>(std::make_unique<RealPacketSession>(f, s, interrupt));
  }

  void WintunCloseAdapter(AdapterHandle adapter) override {
    WintunLibrary::get().fns().CloseAdapter(static_cast<WintunAdapter*>(adapter));
  }

 private:
  static SysResult<MIB_UNICASTIPADDRESS_ROW> unicastRow(const UnicastRow& r) {
    static auto* const init = KESTRUNE_IP_HELPER(InitializeUnicastIpAddressEntry);
    if (init == nullptr) return missing("InitializeUnicastIpAddressEntry");
    MIB_UNICASTIPADDRESS_ROW row;
    init(&row);
    row.InterfaceLuid.Value = r.luid;
    row.Address = toSockaddr(r.address.addr);
    row.OnLinkPrefixLength = static_cast<UINT8>(r.address.bits);
    return row;
  }

  static SysResult<MIB_IPFORWARD_ROW2> routeRow(const RouteRow& r) {
    static auto* const init = KESTRUNE_IP_HELPER(InitializeIpForwardEntry);
    if (init == nullptr) return missing("InitializeIpForwardEntry");
    MIB_IPFORWARD_ROW2 row;
    init(&row);
    row.InterfaceLuid.Value = r.luid;
    row.DestinationPrefix.Prefix = toSockaddr(r.destination.addr);
    row.DestinationPrefix.PrefixLength = static_cast<UINT8>(r.destination.bits);
    row.NextHop = toSockaddr(r.nextHop);
    row.Metric = r.metric;
    row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
    // The system refuses a site prefix longer than the destination's; no
    // route of ours has a site.
    row.SitePrefixLength = 0;
    return row;
  }
};

#undef KESTRUNE_IP_HELPER

}  // namespace

std::unique_ptr<Win32> NewSystemWin32() { return std::make_unique<RealWin32>(); }

}  // namespace kestrune::os::windows
