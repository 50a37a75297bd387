// windows_platform_test.cc: the Windows platform's decisions against the
// fake Win32 seam: which adapters are networks and of what kind, how a socket
// is pinned, how the adapter is made, and which addresses, routes, DNS
// servers and interface settings it gets, in which order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/log.h"
#include "os/windows/winsys.h"
#include "tests/os/windows_fake_win32.h"
#include "tests/support/support.h"

namespace kestrune::os::windows {
namespace {

using fakes::FakeWin32;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Lays the address out as a Windows IPv4 socket address of 16 bytes: family and port take the
// first four, so the four address bytes start at offset 4. The port stays unset, since the listing
// code under test has no use for it.
SocketAddress v4Addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  SocketAddress s;
  s.family = win32::kAfInet;
  s.length = 16;
  s.bytes[4] = a;
  s.bytes[5] = b;
  s.bytes[6] = c;
  s.bytes[7] = d;
  return s;
}

// Builds the IPv4-mapped IPv6 form, ::ffff:a.b.c.d, in a 28-byte socket address. The IPv6 address
// starts at offset 8, so its ffff marker falls on bytes 18 and 19 and the IPv4 part on 20 to 23.
SocketAddress mappedAddr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  SocketAddress s;
  s.family = win32::kAfInet6;
  s.length = 28;
  s.bytes[18] = 0xff;
  s.bytes[19] = 0xff;
  s.bytes[20] = a;
  s.bytes[21] = b;
  s.bytes[22] = c;
  s.bytes[23] = d;
  return s;
}

// Makes a row that passes the listing checks as it stands, so a test can spoil one field and know
// what ruled the adapter out. The index also feeds the LUID and the address: index 12 gives LUID
// 1012 and 192.168.1.12. It is cut to one byte for the address, so keep it below 255.
AdapterRow adapter(std::string name, std::string desc, std::uint32_t index) {
  AdapterRow a;
  a.operStatus = win32::kIfOperStatusUp;
  a.ifType = 6;  // ethernetCsmacd
  a.luid = 1000 + index;
  a.friendlyName = std::move(name);
  a.description = std::move(desc);
  a.unicast = {v4Addr(192, 168, 1, static_cast<std::uint8_t>(index))};
  a.gateways = {v4Addr(192, 168, 1, 1)};
  // The same GUID for each row: adapters made here count as being on one network, and only their
  // index tells their IDs apart.
  a.networkGuid = {0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
  a.ifIndex = index;
  a.receiveLinkSpeed = 1'000'000'000;
  return a;
}

std::vector<std::string> names(const std::vector<Network>& nets) {
  std::vector<std::string> out;
  for (const Network& n : nets) out.push_back(n.Name);
  return out;
}

// Takes the address as text, prefix length included, because parsing it is part of what
// ConfigureTUN is tested for.
core::WelcomePayload welcome(std::string address, std::vector<std::string> dns, int mtu) {
  core::WelcomePayload w;
  w.Session = 1;
  w.Address = std::move(address);
  w.DNS = std::move(dns);
  w.MTU = mtu;
  return w;
}

// ---- Kinds and listing -------------------------------------------------------------

TEST(WindowsKind, FirstMatchingRuleWins) {
  struct Case {
    const char* name;
    const char* desc;
    std::uint32_t ifType;
    const char* kind;
  };
  // The order of the rules shows where two of them match. USB beats cellular (a Sierra modem of
  // type 243) and Bluetooth (Remote NDIS Bluetooth), and cellular beats Wi-Fi (Wireless WAN).
  // Moving a rule in kindOf changes the answer for these rows even when each pattern stays the
  // same.
  const Case cases[] = {
      {"Wi-Fi", "Intel(R) Wi-Fi 6 AX201 160MHz", 71, "wifi"},
      {"Ethernet 4", "Remote NDIS based Internet Sharing Device", 6, "usb"},
      {"Cellular", "Generic Mobile Broadband Adapter", 243, "cellular"},
      {"Ethernet 7", "Generic adapter", 243, "cellular"},  // by its type alone
      {"Ethernet 8", "Generic adapter", 244, "cellular"},
      {"Cellular", "Sierra Wireless Modem", 243, "usb"},  // the USB rule comes first
      {"Bluetooth Network Connection", "Bluetooth Device (Personal Area Network)", 6, "bluetooth"},
      {"Bluetooth Network Connection", "Remote NDIS Bluetooth", 6, "usb"},
      {"BLUETOOTH 2", "PAN", 6, "bluetooth"},  // any case
      {"Mobile", "Quectel LTE module", 6, "cellular"},
      {"Mobile", "Filtered Ethernet", 6, "ethernet"},  // "lte" inside a word is no LTE
      {"Mobile", "X55 5G", 6, "cellular"},
      {"Local Area Connection", "Qualcomm 802.11ac", 6, "wifi"},
      {"WLAN", "Realtek", 6, "wifi"},
      {"Ethernet", "Generic", 71, "wifi"},  // by its type alone
      {"Ethernet", "Realtek PCIe GbE Family Controller", 6, "ethernet"},
      {"Wireless WAN", "Adapter", 6, "cellular"},  // before the wireless of Wi-Fi
  };
  for (const Case& c : cases)
    EXPECT_EQ(kindOf(c.name, c.desc, c.ifType), c.kind) << c.name << " / " << c.desc;
}

// Each rejected row breaks one condition: state, type, a virtual adapter's name or description,
// address or gateway. The accepted rows are near misses that a looser pattern or a check of the
// first address alone would get wrong.
TEST(WindowsNetworks, ListsOnlyAdaptersThatReachTheInternetByThemselves) {
  std::vector<AdapterRow> rows;
  rows.push_back(adapter("Wi-Fi", "Intel(R) Wi-Fi 6 AX201 160MHz", 1));
  auto down = adapter("Ethernet", "Realtek", 2);
  down.operStatus = 2;
  rows.push_back(down);
  auto loop = adapter("Loop", "Software", 3);
  loop.ifType = win32::kIfTypeSoftwareLoopback;
  rows.push_back(loop);
  // No row here has a MAC address, so nothing ties this virtual adapter to a wired one, and it is
  // dropped. The next test covers the case where it stays.
  rows.push_back(adapter("vEthernet (WSL)", "Hyper-V Virtual Ethernet Adapter", 4));
  rows.push_back(adapter("Ethernet 3", "TAP-Windows Adapter V9", 5));
  rows.push_back(adapter("My TUNNEL", "Generic", 6));
  rows.push_back(adapter("Ethernet 9", "Tapestry Gigabit", 7));  // "tap" alone is no VPN
  auto linkLocal = adapter("Ethernet 10", "Realtek", 8);
  linkLocal.unicast = {v4Addr(169, 254, 3, 4)};
  rows.push_back(linkLocal);
  auto noGateway = adapter("Ethernet 11", "Realtek", 9);
  noGateway.gateways = {v4Addr(0, 0, 0, 0)};
  rows.push_back(noGateway);
  auto mapped = adapter("Ethernet 12", "Realtek", 10);
  mapped.unicast = {v4Addr(169, 254, 9, 9), mappedAddr(10, 1, 2, 3)};
  mapped.gateways = {v4Addr(0, 0, 0, 0), mappedAddr(10, 1, 2, 254)};
  rows.push_back(mapped);
  auto shortAddr = adapter("Ethernet 13", "Realtek", 11);
  shortAddr.unicast = {v4Addr(10, 9, 9, 9)};
  shortAddr.unicast[0].length = 8;  // too short to hold an address
  rows.push_back(shortAddr);

  const auto nets = usableNetworks(rows, 0);
  // The result keeps the order of the rows, which is why nets[2] below is Ethernet 12.
  EXPECT_THAT(names(nets), ElementsAre("Wi-Fi", "Ethernet 9", "Ethernet 12"));
  ASSERT_EQ(nets.size(), 3u);
  EXPECT_EQ(nets[2].IP, net::IPv4(10, 1, 2, 3));
  EXPECT_EQ(nets[2].Gateway, net::IPv4(10, 1, 2, 254));
}

// An external Hyper-V switch takes the wired adapter's IPv4 side and hands
// it to its host adapter, which keeps the wired adapter's MAC address.
TEST(WindowsNetworks, AHyperVSwitchOverThePhysicalUplinkIsKept) {
  // Shared by the wired adapter and the switch's host adapter. This match is what lets the virtual
  // adapter through, although its name and description would otherwise rule it out.
  const std::vector<std::uint8_t> mac = {0x00, 0x15, 0x5d, 0x01, 0x02, 0x03};
  auto physical = [&] {
    auto a = adapter("Ethernet", "Intel(R) Ethernet Connection I219-V", 1);
    a.unicast = {};  // bound to the switch: no IPv4 of its own
    a.physicalAddress = mac;
    return a;
  };
  auto host = [&] {
    auto a = adapter("vEthernet (External)", "Hyper-V Virtual Ethernet Adapter", 2);
    a.physicalAddress = mac;
    return a;
  };
  struct Case {
    const char* name;
    std::vector<AdapterRow> rows;
    std::vector<std::string> listed;
  };
  // Here the wired adapter keeps an IPv4 address of its own, so it is listed itself and the host
  // adapter with the same MAC is left out. One uplink gives one network.
  auto withAddress = physical();
  withAddress.unicast = {v4Addr(192, 168, 1, 40)};
  auto otherMac = host();
  otherMac.physicalAddress = {0x00, 0x15, 0x5d, 0x09, 0x09, 0x09};
  auto noGateway = host();
  noGateway.gateways = {};
  // The row still carries the shared MAC, but it is listed alone, so there is no wired adapter to
  // match it with.
  auto internal = host();
  internal.friendlyName = "vEthernet (Default Switch)";
  auto down = physical();
  down.operStatus = 2;
  // The host adapter is listed when a wired adapter with its MAC is up and has no IPv4 address,
  // and the host adapter itself has a gateway. The rows after the first take away one of these
  // conditions each.
  const Case cases[] = {
      {"the switch over the wired adapter", {physical(), host()}, {"vEthernet (External)"}},
      {"the wired adapter still has its own address", {withAddress, host()}, {"Ethernet"}},
      {"no physical adapter with its MAC", {physical(), otherMac}, {}},
      {"no gateway", {physical(), noGateway}, {}},
      {"an internal switch shares no MAC", {internal}, {}},
      {"the wired adapter is down", {down, host()}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(names(usableNetworks(c.rows, 0)), c.listed) << c.name;
}

TEST(WindowsNetworks, FillsEveryFieldAndTellsTwoAdaptersOnOneNetworkApart) {
  auto a = adapter("Wi-Fi", "Intel(R) Wi-Fi 6 AX201 160MHz", 12);
  a.ifType = win32::kIfTypeIeee80211;
  auto b = adapter("Ethernet", "Realtek", 4);  // same NetworkGuid
  const std::vector<AdapterRow> rows = {a, b};
  const auto nets = usableNetworks(rows, 0);
  ASSERT_EQ(nets.size(), 2u);
  const Network& n = nets[0];
  // The ID is the network GUID in lower-case text, a slash and the interface index. The index is
  // needed because the second adapter has the same GUID: without it both would be
  // 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9.
  EXPECT_EQ(n.ID, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9/12");
  EXPECT_EQ(n.Name, "Wi-Fi");
  EXPECT_EQ(n.Desc, "Intel(R) Wi-Fi 6 AX201 160MHz");
  EXPECT_EQ(n.Kind, "wifi");
  EXPECT_EQ(n.IP, net::IPv4(192, 168, 1, 12));
  EXPECT_EQ(n.Gateway, net::IPv4(192, 168, 1, 1));
  EXPECT_EQ(n.IfIndex, 12u);
  EXPECT_EQ(n.LUID, 1012u);
  EXPECT_EQ(n.Speed, 1'000'000'000u);
  // Listing leaves Remote unset; nothing in an adapter row supplies it.
  EXPECT_FALSE(n.Remote.IsValid());
  EXPECT_EQ(nets[1].ID, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9/4");
}

TEST(WindowsNetworks, AsksForIPv4WithGatewaysAndReportsTheSystemError) {
  auto fake = std::make_unique<FakeWin32>();
  // Taken before the move, because the platform owns the fake from the next line on. The reference
  // works for as long as p lives; the other tests rely on the same pattern.
  FakeWin32& sys = *fake;
  auto p = NewWinSys(std::move(fake));
  auto empty = p->Networks();
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_THAT(*empty, IsEmpty());
  // Family 2 is IPv4, and flag 0x80 asks Windows to fill in the gateways. Without that flag the
  // gateway lists come back empty, and the listing would drop every adapter.
  EXPECT_THAT(sys.Calls(), ElementsAre("GetAdaptersAddresses family=2 flags=0x80"));

  // FailCalls picks calls by the start of their recorded text, so a longer prefix can single out
  // one option, address or route, as later tests do. The given code then appears in the error
  // text.
  sys.FailCalls("GetAdaptersAddresses", 8);
  auto failed = p->Networks();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "GetAdaptersAddresses: error 8");
}

TEST(WindowsNetworks, LeavesOutTheAdapterThisPlatformCreated) {
  auto fake = std::make_unique<FakeWin32>();
  FakeWin32& sys = *fake;
  auto ours = adapter("Ethernet 5", "Generic", 5);  // a name no pattern catches
  // The adapter is recognised by its LUID alone. It is listed before CreateTUN and gone
  // afterwards, with the same name and description both times. Listing it would offer the tunnel
  // as a path for its own traffic.
  ours.luid = sys.adapterLUID;
  sys.adapters = {ours, adapter("Ethernet", "Realtek", 2)};
  auto p = NewWinSys(std::move(fake));
  EXPECT_THAT(names(*p->Networks()), ElementsAre("Ethernet 5", "Ethernet"));
  auto dev = p->CreateTUN(1420);
  ASSERT_TRUE(dev) << dev.error().text;
  EXPECT_THAT(names(*p->Networks()), ElementsAre("Ethernet"));
}

// ---- Bind ----------------------------------------------------------------------------

// Pinned to the interface, then Don't Fragment (a DWORD 1) before the bind.
TEST(WindowsBind, PinsTheSocketBeforeBindingWithTheIndexBigEndian) {
  auto fake = std::make_unique<FakeWin32>();
  FakeWin32& sys = *fake;
  auto p = NewWinSys(std::move(fake));
  Network n;
  n.Name = "Wi-Fi";
  n.IP = net::IPv4(192, 168, 1, 20);
  // Four different bytes make the byte order visible. The fake prints option values as they lie in
  // memory, so the index must show as 01020307, while the Don't Fragment DWORD of 1 shows as
  // 01000000 in the machine's little-endian order.
  n.IfIndex = 0x01020307;
  auto s = p->Bind(n);
  ASSERT_TRUE(s) << s.error().text;
  // The bind asks for port 0, so the system picks one; the fake hands out 50000. The socket is
  // adopted last, when it is fully set up, and its address then carries the real port.
  EXPECT_THAT(sys.Calls(), ElementsAre("socket", "setsockopt s=1 level=0 name=31 value=01020307",
                                       "setsockopt s=1 level=0 name=14 value=01000000",
                                       "bind s=1 192.168.1.20:0", "adopt s=1 192.168.1.20:50000"));
  EXPECT_EQ((*s)->LocalAddr().String(), "192.168.1.20:50000");
  // 4 << 20 is 4194304 bytes, so both buffers are asked for at 4 MiB.
  EXPECT_EQ(sys.lastSocket->readBuffer, 4 << 20);
  EXPECT_EQ(sys.lastSocket->writeBuffer, 4 << 20);
}

// A system that refuses Don't Fragment still gets its path: its large
// datagrams leave in fragments, as before.
TEST(WindowsBind, KeepsThePathWhenDontFragmentIsRefused) {
  auto fake = std::make_unique<FakeWin32>();
  FakeWin32& sys = *fake;
  // The prefix names option 14, Don't Fragment, so the interface pin, option 31, still works. Only
  // the former may be refused: a failed pin makes Bind fail, as the next test shows.
  sys.FailCalls("setsockopt s=1 level=0 name=14", 10042);
  auto p = NewWinSys(std::move(fake));
  Network n;
  n.IP = net::IPv4(10, 0, 0, 2);
  n.IfIndex = 3;
  auto s = p->Bind(n);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_THAT(sys.Calls("adopt"), ElementsAre("adopt s=1 10.0.0.2:50000"));
}

TEST(WindowsBind, ClosesTheSocketWhenAStepFails) {
  // The prefix setsockopt matches the interface pin first, so that is the step that ends Bind in
  // the first round. In the second round both options are set and the bind itself fails.
  for (const char* step : {"setsockopt", "bind"}) {
    auto fake = std::make_unique<FakeWin32>();
    FakeWin32& sys = *fake;
    sys.FailCalls(step, 10049);
    auto p = NewWinSys(std::move(fake));
    Network n;
    n.IP = net::IPv4(10, 0, 0, 2);
    n.IfIndex = 3;
    auto s = p->Bind(n);
    ASSERT_FALSE(s) << step;
    EXPECT_EQ(s.error().text, std::string(step) + ": error 10049");
    // Until it is adopted, the raw socket belongs to Bind, which has to close it on each early
    // return. No adopt call may follow, or the closed handle would pass to a new owner.
    EXPECT_EQ(sys.socketsOpen, 0) << step;
    EXPECT_THAT(sys.Calls("adopt"), IsEmpty()) << step;
  }
}

// ---- CreateTUN -----------------------------------------------------------------------

TEST(WindowsCreateTUN, MakesTheSameAdapterEveryTimeWithAnEightMiBRing) {
  auto fake = std::make_unique<FakeWin32>();
  FakeWin32& sys = *fake;
  auto p = NewWinSys(std::move(fake));
  // Two runs on one platform show that name and GUID do not vary. Windows ties an adapter's stored
  // settings to its GUID, so a changing one would look like a new adapter each time.
  for (int run = 0; run < 2; ++run) {
    sys.ClearCalls();
    // An MTU of 0 is accepted, although it lies below the range: it means none was given. A later
    // test shows 40 being refused.
    auto dev = p->CreateTUN(0);
    ASSERT_TRUE(dev) << dev.error().text;
    EXPECT_EQ((*dev)->BatchSize(), 1);
    EXPECT_EQ((*dev)->Name(), "Kestrune");
    // Rights are checked before the library is loaded, and the LUID is read once the session runs.
    // The ring of 8388608 bytes is 8 times 1048576.
    EXPECT_THAT(sys.Calls(),
                ElementsAre("TokenIsElevated", "LoadWintun",
                            "WintunCreateAdapter Kestrune Kestrune "
                            "6b8d3a52-0f8e-4c59-9f3e-b0d1a7e2c4f1",
                            "WintunStartSession ring=8388608", "WintunGetAdapterLUID"));
    (*dev)->Close();
    EXPECT_EQ(sys.adaptersOpen, 0);
  }
}

TEST(WindowsCreateTUN, ErrorsSayWhichStepFailed) {
  struct Case {
    const char* failCall;  // empty: the library is missing
    const char* text;
  };
  const Case cases[] = {
      {"",
       "Error creating interface: Error loading wintun.dll DLL: Unable to load library: The "
       "specified module could not be found."},
      {"WintunCreateAdapter", "Error creating interface: WintunCreateAdapter: error 5"},
      {"WintunStartSession", "Error starting session: WintunStartSession: error 5"},
  };
  for (const Case& c : cases) {
    auto fake = std::make_unique<FakeWin32>();
    FakeWin32& sys = *fake;
    // The test looks at the first character, so the empty string selects the load failure, which
    // has its own text instead of an error code. The other rows fail the named call with code 5,
    // which ends the expected text.
    if (*c.failCall == '\0')
      sys.wintunLoadError = "Unable to load library: The specified module could not be found.";
    else
      sys.FailCalls(c.failCall, 5);
    auto p = NewWinSys(std::move(fake));
    auto dev = p->CreateTUN(1420);
    ASSERT_FALSE(dev) << c.text;
    EXPECT_EQ(dev.error().text, c.text);
    EXPECT_EQ(sys.adaptersOpen, 0) << c.text;  // a started adapter is closed again
  }
}

TEST(WindowsConfigureTUN, NeedsTheAdapterToBeCreatedFirst) {
  // A device that did not come from CreateTUN. The platform has no LUID to configure in that case,
  // so ConfigureTUN must refuse before making any system call, whatever device it is handed.
  struct Detached final : net::TunDevice {
    int BatchSize() const override { return 1; }
    Result<int> Read(std::span<std::vector<std::uint8_t>>, std::span<std::size_t>,
                     std::size_t) override {
      return std::unexpected(net::ClosedError());
    }
    Result<> Write(std::span<const std::vector<std::uint8_t>>, std::size_t) override { return {}; }
    void Close() override {}
    std::string Name() const override { return "detached"; }
  } dev;
  auto fake = std::make_unique<FakeWin32>();
  FakeWin32& sys = *fake;
  auto p = NewWinSys(std::move(fake));
  auto r = p->ConfigureTUN(dev, welcome("10.7.0.2/24", {}, 1420));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no adapter was created");
  EXPECT_THAT(sys.Calls(), IsEmpty());
}

TEST(WindowsCreateTUN, WithoutAnElevatedTokenSaysWhatToDoBeforeLoadingAnything) {
  auto fake = std::make_unique<FakeWin32>();
  FakeWin32& sys = *fake;
  sys.elevated = false;
  auto p = NewWinSys(std::move(fake));
  auto dev = p->CreateTUN(1420);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().text,
            "Error creating interface: creating the adapter needs administrator rights: run "
            "kestrune from a console opened with \"Run as administrator\", or use the installed "
            "Kestrune service");
  // The elevation check is the single call made. Without rights the user gets the advice above
  // rather than a bare error from a later step.
  EXPECT_THAT(sys.Calls(), ElementsAre("TokenIsElevated"));
}

TEST(WindowsCreateTUN, AMissingOrForeignWintunDllIsNamedWithItsFolderAndArchitecture) {
  struct Case {
    WintunLoadFailure f;
    const char* text;
  };
  const std::string app = "C:\\Program Files\\Kestrune", sys = "C:\\Windows\\system32";
  // The fields are the error code, the application folder, the system folder, whether the DLL was
  // found in each of them, and the system's text. For a bad format the two flags choose the folder
  // to name: true, false gives C:\Program Files\Kestrune and false, true gives
  // C:\Windows\system32. With neither flag set, the message names both.
  const Case cases[] = {
      {{win32::kErrorModNotFound, app, sys, false, false, "not found"},
       "wintun.dll is in neither C:\\Program Files\\Kestrune nor C:\\Windows\\system32: put "
       "the amd64 wintun.dll beside kestrune.exe (reinstalling Kestrune puts it there)"},
      {{win32::kErrorBadExeFormat, app, sys, true, false, "bad format"},
       "C:\\Program Files\\Kestrune\\wintun.dll is not built for amd64, which this kestrune.exe "
       "needs: replace it with the amd64 wintun.dll (reinstalling Kestrune puts it there)"},
      {{win32::kErrorBadExeFormat, app, sys, false, true, "bad format"},
       "C:\\Windows\\system32\\wintun.dll is not built for amd64, which this kestrune.exe needs: "
       "replace it with the amd64 wintun.dll (reinstalling Kestrune puts it there)"},
      // Found, but a library it needs is missing: the system's words.
      {{win32::kErrorModNotFound, app, sys, true, false,
        "The specified module could not be found."},
       "The specified module could not be found."},
  };
  for (const Case& k : cases) EXPECT_EQ(wintunLoadText(k.f), k.text);
}

TEST(WindowsSeam, SystemMessagesNeverKeepALiteralInsert) {
  struct Case {
    const char* text;
    std::vector<std::string> inserts;
    const char* want;
  };
  // A missing insert vanishes together with the space before it, so "is in use by %2." becomes "is
  // in use by." and a leading one leaves no space at the start. The format part in %1!s! goes with
  // its insert, %% becomes one percent sign, and a lone % at the end stays.
  const Case cases[] = {
      {"%1 is not a valid Win32 application.",
       {"C:\\k\\wintun.dll"},
       "C:\\k\\wintun.dll is not a valid Win32 application."},
      {"%1 is not a valid Win32 application.", {}, "is not a valid Win32 application."},
      {"The file %1!s! is in use by %2.", {"a.txt"}, "The file a.txt is in use by."},
      {"Done 100%% at %1", {}, "Done 100% at"},
      {"No inserts here.", {"x"}, "No inserts here."},
      {"Ends with a %", {}, "Ends with a %"},
  };
  for (const Case& k : cases) EXPECT_EQ(FillInserts(k.text, k.inserts), k.want) << k.text;
}

TEST(WindowsCreateTUN, RefusesAnMTUOutsideIPv4sRangeBeforeTouchingAnything) {
  auto fake = std::make_unique<FakeWin32>();
  FakeWin32& sys = *fake;
  auto p = NewWinSys(std::move(fake));
  // IPv4 needs a link to carry at least 68 bytes, and its length field ends at 65535. The range is
  // checked first, before even the elevation check, hence no calls.
  auto dev = p->CreateTUN(40);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().text, "Error creating interface: MTU 40 is outside 68 to 65535");
  EXPECT_THAT(sys.Calls(), IsEmpty());
}

// ---- ConfigureTUN --------------------------------------------------------------------

// A platform with its adapter made, the fake's system state ready for configuring it.
struct Configured {
  Configured() {
    auto fake = std::make_unique<FakeWin32>();
    sys = fake.get();
    const std::uint64_t luid = sys->adapterLUID;
    // The first two rows are leftovers on the tunnel adapter, one per address family, which
    // ConfigureTUN has to remove. The third belongs to another adapter and must survive.
    sys->addresses = {
        {luid, {IpAddress::V4(net::IPv4(10, 7, 0, 9)), 24}},
        {luid, {IpAddress::V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 64}},
        {5, {IpAddress::V4(net::IPv4(192, 168, 1, 20)), 24}},  // another adapter's
    };
    // These starting values differ from the ones ConfigureTUN should leave, such as metric 35
    // against 0 and MTU 1500 against the tunnel's, so a setting that was not written shows up in
    // the tests.
    sys->interfaces[{luid, win32::kAfInet}] = {win32::kAfInet, luid, true, 35, 1500, 2, 1};
    sys->interfaces[{luid, win32::kAfInet6}] = {win32::kAfInet6, luid, true, 35, 1500, 2, 1};
    p = NewWinSys(std::move(fake));
    auto made = p->CreateTUN(1420);
    EXPECT_TRUE(made);
    dev = std::move(*made);
    // Forgets the calls made by CreateTUN, so a test sees those of ConfigureTUN alone.
    sys->ClearCalls();
  }
  // Drops the calls that merely read, recognised by names starting with Get, and keeps the rest in
  // the order they were made.
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    for (const std::string& c : sys->Calls())
      if (!c.starts_with("Get")) out.push_back(c);
    return out;
  }

  // Points at the fake that p owns, so it is valid for as long as p is.
  FakeWin32* sys = nullptr;
  std::unique_ptr<Platform> p;
  // Declared after p and therefore destroyed before it: the device goes while the platform and its
  // fake still exist.
  std::unique_ptr<net::TunDevice> dev;
};

TEST(WindowsConfigureTUN, ReplacesAddressesThenAddsRoutesDnsAndSettingsInOrder) {
  Configured c;
  support::LogLines log;
  auto r = c.p->ConfigureTUN(*c.dev, welcome("10.7.0.2/24", {"1.1.1.1", "8.8.8.8"}, 1380));
  ASSERT_TRUE(r) << r.error().text;
  // Old addresses go before new ones come, and routes follow the addresses. Two /1 routes per
  // family cover the whole address space and, being more specific than a /0 default route, win
  // without replacing it. A gateway of all zeros means the route is on the link itself. The IPv6
  // steps run although the welcome holds just an IPv4 address, which keeps IPv6 traffic in the
  // tunnel.
  EXPECT_THAT(
      c.changes(),
      ElementsAre(
          "DeleteUnicastIpAddressEntry luid=77 10.7.0.9/24",
          "DeleteUnicastIpAddressEntry luid=77 fe80::1/64",
          "CreateUnicastIpAddressEntry luid=77 10.7.0.2/24",
          "CreateUnicastIpAddressEntry luid=77 fd77:b0d::2/64",
          "CreateIpForwardEntry2 luid=77 0.0.0.0/1 via 0.0.0.0 metric=0",
          "CreateIpForwardEntry2 luid=77 128.0.0.0/1 via 0.0.0.0 metric=0",
          "CreateIpForwardEntry2 luid=77 ::/1 via :: metric=0",
          "CreateIpForwardEntry2 luid=77 8000::/1 via :: metric=0",
          "SetInterfaceDnsSettings luid=77 flags=0x6 nameServer=\"1.1.1.1,8.8.8.8\" "
          "searchList=\"\"",
          "SetIpInterfaceEntry luid=77 family=2 autoMetric=0 metric=0 mtu=1380 routerDiscovery=0 "
          "dad=0",
          "SetIpInterfaceEntry luid=77 family=23 autoMetric=0 metric=0 mtu=1380 "
          "routerDiscovery=0 dad=0"));
  // Family 0 asks for both families at once, so one lookup finds the IPv4 and the IPv6 leftovers.
  EXPECT_THAT(c.sys->Calls("GetUnicastIpAddressTable"),
              ElementsAre("GetUnicastIpAddressTable family=0"));
  EXPECT_EQ(c.sys->addresses.size(), 3u);  // the other adapter's address stays
  EXPECT_THAT(log.All(), IsEmpty());
}

TEST(WindowsConfigureTUN, ARepeatedCallSucceedsOverTheRoutesThatExist) {
  Configured c;
  ASSERT_TRUE(c.p->ConfigureTUN(*c.dev, welcome("10.7.0.2/24", {}, 1420)));
  auto again = c.p->ConfigureTUN(*c.dev, welcome("10.7.0.3/24", {}, 1400));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(c.sys->routes.size(), 4u);
  std::vector<std::string> ours;
  for (const UnicastRow& a : c.sys->addresses)
    if (a.luid == c.sys->adapterLUID) ours.push_back(a.address.String());
  EXPECT_THAT(ours, ElementsAre("10.7.0.3/24", "fd77:b0d::2/64"));
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside them would split the macro's arguments.
  EXPECT_EQ((c.sys->interfaces[{77, win32::kAfInet}].nlMtu), 1400u);
}

TEST(WindowsConfigureTUN, AnAddressWithoutPrefixLengthChangesNothing) {
  Configured c;
  auto r = c.p->ConfigureTUN(*c.dev, welcome("10.7.0.2", {"1.1.1.1"}, 1420));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "cannot parse \"10.7.0.2\" as address/length: no prefix length");
  // Checks all calls, not just the changes: the address is parsed before the system is even read.
  EXPECT_THAT(c.sys->Calls(), IsEmpty());
}

TEST(WindowsConfigureTUN, SetsOnlyTheIPv4NameServersAndAlwaysClearsTheSearchList) {
  struct Case {
    std::vector<std::string> dns;
    const char* nameServer;
  };
  // Entries that do not fit are skipped without an error: IPv6 addresses, text that is no address,
  // and the unspecified, multicast and broadcast addresses. The rest keep their order and are
  // joined by commas.
  const Case cases[] = {
      {{"2606:4700:4700::1111", "1.1.1.1", "not-an-address", "9.9.9.9"}, "1.1.1.1,9.9.9.9"},
      {{}, ""},  // clears them
      {{"0.0.0.0", "224.0.0.1", "255.255.255.255", "8.8.4.4"}, "8.8.4.4"},
  };
  for (const Case& k : cases) {
    Configured c;
    ASSERT_TRUE(c.p->ConfigureTUN(*c.dev, welcome("10.7.0.2/24", k.dns, 1420)));
    const DnsSettings& s = c.sys->dns[c.sys->adapterLUID];
    EXPECT_EQ(s.nameServer, k.nameServer);
    // Both flags must be set even when the strings are empty. Windows changes just the settings
    // that are flagged, so an empty value without its flag would leave the old one in place.
    EXPECT_EQ(s.flags, win32::kDnsSettingNameServer | win32::kDnsSettingSearchList);
    EXPECT_EQ(s.searchList, "");
  }
}

TEST(WindowsConfigureTUN, WithoutIPv6TheIPv6StepsAreLoggedAndSkipped) {
  Configured c;
  // With IPv6 switched off there is no interface row for it, and the three calls below report "not
  // found". The prefixes name the IPv6 address and routes, so the IPv4 steps still succeed.
  c.sys->interfaces.erase({77, win32::kAfInet6});
  c.sys->FailCalls("CreateUnicastIpAddressEntry luid=77 fd77", win32::kErrorNotFound);
  c.sys->FailCalls("CreateIpForwardEntry2 luid=77 ::/1", win32::kErrorNotFound);
  c.sys->FailCalls("CreateIpForwardEntry2 luid=77 8000::/1", win32::kErrorNotFound);
  support::LogLines log;
  auto r = c.p->ConfigureTUN(*c.dev, welcome("10.7.0.2/24", {"1.1.1.1"}, 1420));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_THAT(log.All(),
              ElementsAre("IPv6 address fd77:b0d::2/64 not set (CreateUnicastIpAddressEntry: "
                          "error 1168); IPv6 may bypass the tunnel",
                          "IPv6 route ::/1 not set (CreateIpForwardEntry2: error 1168); IPv6 may "
                          "bypass the tunnel",
                          "IPv6 route 8000::/1 not set (CreateIpForwardEntry2: error 1168); IPv6 "
                          "may bypass the tunnel"));
  // Exactly one call, for IPv4. The missing IPv6 interface row is passed over without a log line,
  // unlike the address and the routes, whose absence lets traffic around the tunnel.
  EXPECT_THAT(c.sys->Calls("SetIpInterfaceEntry"),
              ElementsAre(HasSubstr("family=2 autoMetric=0 metric=0 mtu=1420")));
}

// What an undo may call after the failed step: look routes up and delete
// them, delete addresses, clear registry name servers.
bool undoes(const std::string& call) {
  for (const char* undo : {"GetIpForwardEntry2", "DeleteIpForwardEntry2",
                           "DeleteUnicastIpAddressEntry", "SetInterfaceNameServerValue"}) {
    if (call.starts_with(undo)) return true;
  }
  return false;
}

TEST(WindowsConfigureTUN, AFailedStepStopsThereAndTakesTheTunnelRoutesAway) {
  struct Case {
    const char* failCall;
    std::uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"GetUnicastIpAddressTable", 5, "address: GetUnicastIpAddressTable: error 5"},
      {"DeleteUnicastIpAddressEntry", 5, "address: DeleteUnicastIpAddressEntry: error 5"},
      {"CreateUnicastIpAddressEntry luid=77 10.", 87,
       "address: CreateUnicastIpAddressEntry: error 87"},
      {"CreateIpForwardEntry2 luid=77 128.", 5,
       "route 128.0.0.0/1: CreateIpForwardEntry2: error 5"},
      {"SetInterfaceDnsSettings", 5, "dns: SetInterfaceDnsSettings: error 5"},
      {"SetIpInterfaceEntry luid=77 family=23", 87,
       "interface settings: SetIpInterfaceEntry: error 87"},
  };
  for (const bool repeated : {false, true}) {
    for (const Case& k : cases) {
      Configured c;
      // A repeated call finds the routes of the earlier one in place.
      if (repeated) {
        ASSERT_TRUE(c.p->ConfigureTUN(*c.dev, welcome("10.7.0.3/24", {}, 1420)));
      }
      c.sys->ClearCalls();
      c.sys->FailCalls(k.failCall, k.code);
      auto r = c.p->ConfigureTUN(*c.dev, welcome("10.7.0.2/24", {"1.1.1.1"}, 1420));
      ASSERT_FALSE(r) << k.text;
      EXPECT_EQ(r.error().text, k.text);
      const auto calls = c.sys->Calls();
      // Finds the first call that was made to fail; failed calls are recorded too. The undo may
      // repeat the same kind of call later, so the search has to start from the front.
      auto failed = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
        return call.starts_with(k.failCall);
      });
      ASSERT_NE(failed, calls.end()) << k.text;
      for (auto it = failed + 1; it != calls.end(); ++it)
        EXPECT_TRUE(undoes(*it)) << k.text << ": went on to " << *it;
      // Must hold for the repeated call as well, even if it failed before reaching its route step.
      // Routes left from the earlier call would keep sending traffic into a half-configured
      // tunnel.
      EXPECT_THAT(c.sys->routes, IsEmpty()) << k.text << (repeated ? " (repeated)" : "");
      for (const UnicastRow& a : c.sys->addresses)  // what was there before may stay
        EXPECT_NE(a.address.String(), "10.7.0.2/24") << k.text;
    }
  }
}

TEST(WindowsConfigureTUN, BeforeWindows2004TheNameServersGoToTheInterfacesRegistryKey) {
  Configured c;
  // The registry keeps name servers per interface under its GUID. Filling in this entry also gives
  // the fake the key that ConfigureTUN writes to; the next test leaves it out.
  const std::string key = GuidString(FakeWin32::GuidOf(c.sys->adapterLUID));
  c.sys->registryNameServer[key] = "192.0.2.53";  // left by another program
  // "Procedure not found" stands for a Windows without this function. It is the one error that
  // leads to the registry; error 5 from the same call fails the DNS step in the test above.
  c.sys->FailCalls("SetInterfaceDnsSettings", win32::kErrorProcNotFound);
  auto r = c.p->ConfigureTUN(*c.dev, welcome("10.7.0.2/24", {"1.1.1.1", "::1", "9.9.9.9"}, 1420));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(c.sys->registryNameServer[key], "1.1.1.1,9.9.9.9");
  EXPECT_EQ(c.sys->routes.size(), 4u);
  // Cleared when the client is done, after the adapter is gone.
  c.dev->Close();
  // The registry value would outlive the adapter, so Cleanup has to empty it. It works from what
  // the platform remembers, since the adapter is closed by then, and forgets it afterwards, so a
  // second call does nothing.
  c.p->Cleanup();
  EXPECT_EQ(c.sys->registryNameServer[key], "");
  c.sys->ClearCalls();
  c.p->Cleanup();
  EXPECT_THAT(c.sys->Calls(), IsEmpty());  // once
}

TEST(WindowsConfigureTUN, ARegistryKeyThatCannotBeWrittenFailsTheStepAndUndoesIt) {
  Configured c;  // no key for the adapter: the registry write fails
  c.sys->FailCalls("SetInterfaceDnsSettings", win32::kErrorProcNotFound);
  auto r = c.p->ConfigureTUN(*c.dev, welcome("10.7.0.2/24", {"1.1.1.1"}, 1420));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "dns: RegOpenKeyExW: not found");
  EXPECT_THAT(c.sys->routes, IsEmpty());
}

TEST(WindowsConfigureTUN, AnAddressThatVanishedMeanwhileIsNoFailure) {
  Configured c;
  // The address was in the table but is gone when it is to be deleted, which is the wanted result
  // anyway. Other codes, such as 5, still fail the address step.
  c.sys->FailCalls("DeleteUnicastIpAddressEntry luid=77 fe80", win32::kErrorNotFound);
  EXPECT_TRUE(c.p->ConfigureTUN(*c.dev, welcome("10.7.0.2/24", {}, 1420)));
}

TEST(WindowsConfigureTUN, TheInterfaceGetsTheMTUTheAdapterUses) {
  struct Case {
    int welcomeMTU;
    std::uint32_t v4, v6;
  };
  // Configured makes its adapter with 1420, which a welcome of zero or less leaves in force. With
  // 1200 the families part: IPv4 takes it as given and IPv6 is raised to 1280.
  const Case cases[] = {
      {0, 1420, 1420},  // no MTU in the welcome: the adapter's default for both
      {-5, 1420, 1420},
      {1380, 1380, 1380},
      {1200, 1200, 1280},  // IPv6 takes no less than 1280
  };
  for (const Case& k : cases) {
    Configured c;
    ASSERT_TRUE(c.p->ConfigureTUN(*c.dev, welcome("10.7.0.2/24", {}, k.welcomeMTU)));
    EXPECT_EQ((c.sys->interfaces[{77, win32::kAfInet}].nlMtu), k.v4) << k.welcomeMTU;
    EXPECT_EQ((c.sys->interfaces[{77, win32::kAfInet6}].nlMtu), k.v6) << k.welcomeMTU;
  }
}

// ---- Server routes -------------------------------------------------------------------

Network wifi() {
  Network n;
  n.Name = "Wi-Fi";
  n.IP = net::IPv4(192, 168, 1, 20);
  n.Gateway = net::IPv4(192, 168, 1, 1);
  n.IfIndex = 12;
  n.LUID = 4012;
  return n;
}

// A /32 route beats the tunnel's /1 routes, so packets to the server leave through the real
// gateway instead of looping back into the tunnel.
TEST(WindowsServerRoute, AddsAHostRouteThroughTheGatewayAndAcceptsOneThatExists) {
  auto fake = std::make_unique<FakeWin32>();
  FakeWin32& sys = *fake;
  auto p = NewWinSys(std::move(fake));
  const net::IPv4 server(203, 0, 113, 5);
  ASSERT_TRUE(p->AddServerRoute(wifi(), server));
  auto again = p->AddServerRoute(wifi(), server);  // as left from an earlier run
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_THAT(sys.Calls(), ElementsAre("CreateIpForwardEntry2 luid=4012 203.0.113.5/32 via "
                                       "192.168.1.1 metric=0",
                                       "CreateIpForwardEntry2 luid=4012 203.0.113.5/32 via "
                                       "192.168.1.1 metric=0"));
  EXPECT_EQ(sys.routes.size(), 1u);

  // Just "already exists" counts as success; another code is passed on to the caller.
  sys.FailCalls("CreateIpForwardEntry2", 1231);
  auto failed = p->AddServerRoute(wifi(), net::IPv4(203, 0, 113, 6));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "CreateIpForwardEntry2: error 1231");
}

TEST(WindowsServerRoute, RemovesTheRouteItLookedUpAndIgnoresAMissingOne) {
  auto fake = std::make_unique<FakeWin32>();
  FakeWin32& sys = *fake;
  auto p = NewWinSys(std::move(fake));
  const net::IPv4 server(203, 0, 113, 5);
  ASSERT_TRUE(p->AddServerRoute(wifi(), server));
  sys.ClearCalls();
  p->RemoveServerRoute(wifi(), server);
  p->RemoveServerRoute(wifi(), server);
  // The first removal looks the route up and deletes it. The second finds nothing and stops after
  // its lookup, so there is one delete for two removals.
  EXPECT_THAT(sys.Calls(),
              ElementsAre("GetIpForwardEntry2 luid=4012 203.0.113.5/32 via 192.168.1.1 metric=0",
                          "DeleteIpForwardEntry2 luid=4012 203.0.113.5/32 via 192.168.1.1 metric=0",
                          "GetIpForwardEntry2 luid=4012 203.0.113.5/32 via 192.168.1.1 metric=0"));
  EXPECT_THAT(sys.routes, IsEmpty());
}

// ---- Seam records --------------------------------------------------------------------

TEST(WindowsSeam, TextForms) {
  EXPECT_EQ(GuidString(adapter_consts::kGuid), "6b8d3a52-0f8e-4c59-9f3e-b0d1a7e2c4f1");
  EXPECT_EQ(adapter_consts::kIPv6Address.String(), "fd77:b0d::2/64");
  EXPECT_EQ(IpAddress::V6({}).String(), "::");
  // The groups are 2001:db8:0:0:1:0:0:1. Both zero runs are two long, and "::" may stand just once
  // in an address, so the second run is written out.
  EXPECT_EQ(IpAddress::V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}).String(),
            "2001:db8::1:0:0:1");  // the first of two equal runs
  // The single zero group in front is written out, and the run of six behind the 1 is the one
  // shortened.
  EXPECT_EQ(IpAddress::V6({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).String(), "0:1::");
  // This error gets a sentence of its own, and the system's text, here "x", is not used.
  EXPECT_EQ(Describe({"SetInterfaceDnsSettings", win32::kErrorProcNotFound, "x"}),
            "SetInterfaceDnsSettings is not available on this version of Windows");
}

TEST(WindowsSeam, ReadsAnIPv4AddressOnlyFromALongEnoughSocketAddress) {
  auto v6 = mappedAddr(10, 1, 2, 3);
  auto shortV4 = v4Addr(10, 1, 2, 3);
  // One byte short of the 16 an IPv4 socket address needs; 27 below is likewise one short of the
  // 28 for IPv6. The address bytes themselves are intact, so the length alone has to cause the
  // refusal.
  shortV4.length = 15;
  auto shortV6 = v6;
  shortV6.length = 27;
  auto notMapped = v6;
  // Turns the ffff marker into fffe, which makes this an ordinary IPv6 address with no IPv4
  // address inside.
  notMapped.bytes[19] = 0xfe;
  auto otherFamily = v4Addr(10, 1, 2, 3);
  otherFamily.family = 17;
  EXPECT_EQ(IPv4Of(v4Addr(10, 1, 2, 3)), net::IPv4(10, 1, 2, 3));
  EXPECT_EQ(IPv4Of(v6), net::IPv4(10, 1, 2, 3));
  for (const SocketAddress& a : {shortV4, shortV6, notMapped, otherFamily, SocketAddress{}})
    EXPECT_FALSE(IPv4Of(a)) << a.family << " " << a.length;
}

}  // namespace
}  // namespace kestrune::os::windows
