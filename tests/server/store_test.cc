// store_test.cc: the state folder and the administrator's operations on a
// temporary folder: files and their modes, the link of a new device, stable
// addresses, and the checks of names, prefixes, endpoints and settings.
#include "server/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/primitives.h"

namespace kestrune::server {
namespace {

namespace fs = std::filesystem;
using net::IPv4;

// Takes a state folder through its life on disk: init makes the key and settings, add gives a
// device an address and a link, remove frees the address, and a new prefix moves the devices. Each
// fixture test gets its own root folder and calls init() before add(); both helpers record a
// failure and hand back an empty value, so the test runs on. Results are mostly read back through
// a newly built Store, so they come from the files. The tests without the fixture call the checks
// and the renumbering directly and need no folder.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    EXPECT_TRUE(core::crypto::Init());
    // The process id and the test name together keep tests that run at the same time out of each
    // other's folders.
    root = fs::temp_directory_path() /
           ("kestrune-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    // Neither "state" nor "deep" exists yet, so InitServer has to make both levels itself.
    dir = (root / "state" / "deep").string();
  }
  ~StoreTest() override { fs::remove_all(root); }

  static unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask keeps the set-id and sticky bits too, so a comparison with 0700 or 0600 also fails
    // if one of those is set.
    return st.st_mode & 07777;
  }

  InitResult init(SettingsChange c = {}) {
    // Fills in an endpoint only when the caller gave none, so a test that changes just the prefix
    // sends the same endpoint again and leaves it as it was.
    if (!c.endpoint) c.endpoint = "vpn.example.net:4433";
    auto r = InitServer(Store(dir), c);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded
    // above and an empty result returned.
    return r ? *r : InitResult{};
  }

  AddResult add(std::string_view name) {
    auto r = AddDevice(Store(dir), name);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? *r : AddResult{};
  }

  fs::path root;
  std::string dir;
};

TEST_F(StoreTest, InitAndAddWritePrivateFilesAndAWorkingLink) {
  SettingsChange c;
  c.endpoint = "vpn.example.net";
  c.ports = "5000, 5001";
  c.dns = "1.1.1.1,9.9.9.9";
  const InitResult in = init(c);
  EXPECT_TRUE(in.keyCreated);
  // The endpoint was given without a port, so 4433 is filled in. The space in "5000, 5001" must be
  // accepted as well.
  EXPECT_EQ(in.settings.Endpoint, "vpn.example.net:4433");

  const AddResult a = add("laptop");
  EXPECT_EQ(a.device.IP, IPv4(10, 77, 0, 2));
  auto link = core::ParseLink(a.link);
  ASSERT_TRUE(link) << link.error().text;
  EXPECT_EQ(link->Name, "laptop");
  EXPECT_EQ(link->Endpoint, "vpn.example.net:4433");
  EXPECT_EQ(link->Ports, (std::vector<int>{5000, 5001}));
  EXPECT_EQ(link->ServerKey, in.publicKey);
  // The link carries the device's private key and the store its public key; deriving one from the
  // other proves that they belong together.
  EXPECT_EQ(core::PublicKey(link->PrivateKey), a.device.Key);

  const Store store(dir);
  auto key = store.LoadKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(core::PublicKey(*key), in.publicKey);
  auto devices = store.LoadDevices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].Name, "laptop");
  EXPECT_EQ((*devices)[0].Key, a.device.Key);

  EXPECT_EQ(modeOf(dir), 0700u);
  // Init made this parent on the way to dir, and a wider mode here would go unnoticed if only dir
  // were checked.
  EXPECT_EQ(modeOf(fs::path(dir).parent_path()), 0700u) << "missing parents are made private too";
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++files;
    EXPECT_EQ(modeOf(e.path()), 0600u) << e.path();
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "left behind";
  }
  // The lock file stays after the operation and counts as one of the four.
  EXPECT_EQ(files, 4u) << "server.key, server.json, devices.json, .lock";
  // The device's private key is kept nowhere in the folder.
  const std::string priv = link->PrivateKey.String();
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream f(e.path());
    const std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(text.find(priv), std::string::npos) << e.path();
  }
}

TEST_F(StoreTest, InitAgainKeepsTheKeyAndChangesOnlyWhatIsGiven) {
  const InitResult first = init();
  SettingsChange c;
  c.endpoint = "203.0.113.5:443";
  c.mtu = "1380";
  const InitResult second = init(c);
  EXPECT_FALSE(second.keyCreated);
  EXPECT_EQ(second.publicKey, first.publicKey);
  EXPECT_EQ(second.settings.Endpoint, "203.0.113.5:443");
  EXPECT_EQ(second.settings.MTU, 1380);
  EXPECT_EQ(second.settings.Prefix, first.settings.Prefix);

  SettingsChange bad;
  bad.endpoint = "203.0.113.5:443";
  // The endpoint's port and the extra ports form one list, so 443 in both is a duplicate and the
  // whole change is refused.
  bad.ports = "443";
  auto r = InitServer(Store(dir), bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("given twice"), std::string::npos) << r.error().text;
  auto kept = Store(dir).LoadSettings();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->MTU, 1380) << "a refused change leaves the settings alone";
}

TEST_F(StoreTest, AddressesStayWithTheirDevices) {
  init();
  EXPECT_EQ(add("a").device.IP, IPv4(10, 77, 0, 2));
  EXPECT_EQ(add("b").device.IP, IPv4(10, 77, 0, 3));
  EXPECT_EQ(add("c").device.IP, IPv4(10, 77, 0, 4));
  ASSERT_TRUE(RemoveDevice(Store(dir), "b"));
  // Removing "b" freed .3, which "d" takes before the unused .5; "a" and "c" must not move to
  // close the gap.
  EXPECT_EQ(add("d").device.IP, IPv4(10, 77, 0, 3)) << "the lowest free address";
  auto devices = Store(dir).LoadDevices();
  ASSERT_TRUE(devices);
  // Looked up by name, so the check does not depend on the order of the devices in the file.
  std::map<std::string, IPv4> got;
  for (const Device& d : *devices) got[d.Name] = d.IP;
  EXPECT_EQ(got["a"], IPv4(10, 77, 0, 2));
  EXPECT_EQ(got["c"], IPv4(10, 77, 0, 4));

  auto again = AddDevice(Store(dir), "a");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text.find("exists already"), std::string::npos);
  auto gone = RemoveDevice(Store(dir), "b");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "no device named \"b\"");
}

TEST_F(StoreTest, AFullNetworkRefusesTheNextDevice) {
  SettingsChange c;
  c.prefix = "10.9.0.0/30";  // the gateway .1 and one device .2
  init(c);
  EXPECT_EQ(add("one").device.IP, IPv4(10, 9, 0, 2));
  // Of the four addresses .0 is the network and .3 the broadcast; with .1 and .2 taken nothing is
  // left.
  auto r = AddDevice(Store(dir), "two");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no free address left in 10.9.0.0/30");
}

TEST_F(StoreTest, MovingThePrefixRenumbersOnlyTheDevicesOutsideIt) {
  init();
  add("a");
  add("b");
  SettingsChange c;
  c.prefix = "10.88.0.0/16";
  EXPECT_EQ(init(c).renumbered, 2u);
  auto devices = Store(dir).LoadDevices();
  ASSERT_TRUE(devices);
  EXPECT_EQ((*devices)[0].IP, IPv4(10, 88, 0, 2));
  EXPECT_EQ((*devices)[1].IP, IPv4(10, 88, 0, 3));
  c.prefix = "10.88.0.0/24";  // still holds both
  EXPECT_EQ(init(c).renumbered, 0u);
}

// A change of network rewrites server.json and devices.json. Wherever a crash
// stops it, readers see both files old or both new, and the next operation
// under the lock leaves the pair that readers saw, with nothing pending.
TEST_F(StoreTest, AChangeOfNetworkIsAllOrNothing) {
  init();
  add("a");
  add("b");
  const fs::path state(dir);
  const std::string settingsFile(store_defaults::kSettingsFile);
  const std::string devicesFile(store_defaults::kDevicesFile);
  const std::string next(store_defaults::kPendingSuffix);
  auto text = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The pair after the change, made in a copy of the folder.
  const fs::path copy = root / "copy";
  // The copy starts with the same two devices, so the pair it ends up with is what the same change
  // would write in the state folder. The four crash cases are then put together from these old and
  // new texts.
  fs::copy(state, copy);
  SettingsChange c;
  c.prefix = "10.88.0.0/16";
  ASSERT_TRUE(InitServer(Store(copy.string()), c));
  const std::string oldSettings = text(state / settingsFile),
                    oldDevices = text(state / devicesFile);
  const std::string newSettings = text(copy / settingsFile), newDevices = text(copy / devicesFile);

  struct crashCase {
    const char* name;
    bool devicesNext, settingsNext, devicesIn, settingsIn;  // what the change had written
    std::string_view prefix;                                // what readers see
  };
  const crashCase cases[] = {
      {"devices pending", true, false, false, false, "10.77.0.0/24"},
      {"both pending", true, true, false, false, "10.77.0.0/24"},
      {"devices in place", false, true, true, false, "10.88.0.0/16"},
      {"both in place", false, false, true, true, "10.88.0.0/16"},
  };
  for (const crashCase& k : cases) {
    SCOPED_TRACE(k.name);
    auto put = [&](const std::string& name, const std::string& t) {
      // The temporary stream closes at the end of this statement, so the text is written before
      // the mode is set to 0600, which the store gives its own files.
      std::ofstream(state / name, std::ios::binary | std::ios::trunc) << t;
      fs::permissions(state / name, fs::perms::owner_read | fs::perms::owner_write);
    };
    // Clears what the previous case left. Writing both main files anew also drops the device that
    // case added, so each case starts from "a" and "b" alone.
    fs::remove(state / (settingsFile + next));
    fs::remove(state / (devicesFile + next));
    put(settingsFile, k.settingsIn ? newSettings : oldSettings);
    put(devicesFile, k.devicesIn ? newDevices : oldDevices);
    if (k.devicesNext) put(devicesFile + next, newDevices);
    if (k.settingsNext) put(settingsFile + next, newSettings);

    // The first pass reads the folder just as the crash left it. The second reads after add(),
    // which works under the lock and must settle the pending change without altering the prefix
    // that readers saw.
    for (bool afterLock : {false, true}) {
      if (afterLock) add(std::string("c-") + k.name);
      const Store store(dir);
      auto settings = store.LoadSettings();
      auto devices = store.LoadDevices();
      ASSERT_TRUE(settings && devices);
      EXPECT_EQ(settings->Prefix, k.prefix) << afterLock;
      const auto net = ParseTunnelNet(settings->Prefix);
      for (const Device& d : *devices) EXPECT_TRUE(net->HoldsDevice(d.IP)) << d.Name;
    }
    EXPECT_FALSE(fs::exists(state / (settingsFile + next)));
    EXPECT_FALSE(fs::exists(state / (devicesFile + next)));
  }
}

TEST(Renumber, KeepsAddressesInsideTheNetworkAndFillsTheRest) {
  const TunnelNet net = *ParseTunnelNet("10.1.0.0/29");  // devices .2 to .6
  // "in" and "twin" claim the same address, and the first in the list keeps it. The gateway and
  // broadcast addresses lie inside the network but may not belong to a device.
  std::vector<Device> d = {
      {"in", {}, IPv4(10, 1, 0, 5)},        {"outside", {}, IPv4(10, 2, 0, 2)},
      {"twin", {}, IPv4(10, 1, 0, 5)},      {"gateway", {}, IPv4(10, 1, 0, 1)},
      {"broadcast", {}, IPv4(10, 1, 0, 7)},
  };
  ASSERT_TRUE(Renumber(net, d));
  // With .5 kept by "in", the others take the lowest free addresses in list order: .2, .3 and .4,
  // then .6, since .5 is taken.
  const IPv4 want[] = {IPv4(10, 1, 0, 5), IPv4(10, 1, 0, 2), IPv4(10, 1, 0, 3), IPv4(10, 1, 0, 4),
                       IPv4(10, 1, 0, 6)};
  for (std::size_t i = 0; i < d.size(); ++i) EXPECT_EQ(d[i].IP, want[i]) << d[i].Name;
  // The five usable addresses are all in use now, so a sixth device makes the call fail.
  d.push_back({"sixth", {}, IPv4()});
  EXPECT_FALSE(Renumber(net, d));
}

TEST_F(StoreTest, RefusesAFolderOrKeyThatOthersCanRead) {
  init();
  const Store store(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto r = store.Check();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("open to other users (mode 0755)"), std::string::npos);
  EXPECT_FALSE(AddDevice(store, "x"));
  // Restores the folder's mode, so that the refusal below can come only from the key file.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

  const std::string keyPath = store.PathOf(store_defaults::kKeyFile);
  // Read access for the group alone is enough to have the key refused.
  ASSERT_EQ(::chmod(keyPath.c_str(), 0640), 0);
  auto k = store.LoadKey();
  ASSERT_FALSE(k);
  EXPECT_NE(k.error().text.find("chmod 600"), std::string::npos);
}

TEST_F(StoreTest, ADamagedKeyFileIsReportedWithoutItsContent) {
  init();
  const Store store(dir);
  const std::string secretish = "c2MzwqB1JQhbqS7tEPAnvmgrtJ60vRP4OXiuTOFogy1wb76c";
  {
    // The inner block closes the stream, so the text is in the file before LoadKey reads it.
    // Truncating keeps the file's 0600 mode, so the load gets past the mode check and fails on the
    // content.
    std::ofstream f(store.PathOf(store_defaults::kKeyFile), std::ios::trunc);
    f << secretish << "\n";
  }
  auto k = store.LoadKey();
  ASSERT_FALSE(k);
  // A damaged file may still hold most of a real key, so the error must not quote it.
  EXPECT_EQ(k.error().text.find(secretish), std::string::npos) << k.error().text;
  EXPECT_NE(k.error().text.find("damaged"), std::string::npos);
}

TEST(CheckDeviceName, AcceptsPrintableUtf8Only) {
  struct nameCase {
    std::string name;
    bool ok;
  };
  // Names of 64 bytes pass and 65 fail. C3 must be followed by a byte from 80 to BF, which 28 is
  // not; C0 AF spells 2F in two bytes where one is enough; ED A0 80 would be U+D800 and C2 85 is
  // U+0085.
  const nameCase cases[] = {
      {"laptop", true},
      {"Sara's phone", true},
      {"\xd9\x87\xd8\xa7\xd8\xaa\xd9\x81", true},  // Arabic
      {"", false},
      {std::string(65, 'x'), false},
      {std::string(64, 'x'), true},
      {"-rf", false},
      {" lead", false},
      {"trail ", false},
      {"tab\there", false},
      {"nl\n", false},
      {"\xc3\x28", false},      // broken UTF-8
      {"\xc0\xaf", false},      // overlong "/"
      {"\xed\xa0\x80", false},  // a surrogate
      {"\xc2\x85", false},      // a C1 control
      {"\xf0\x9f\x93\xb1 phone", true},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckDeviceName(c.name).has_value(), c.ok) << Quote(c.name);
}

TEST(ParseTunnelNet, TakesNetworksOfEightToThirtyBits) {
  struct netCase {
    const char* text;
    bool ok;
    const char* gateway;
    const char* first;
    const char* last;
  };
  const netCase cases[] = {
      {"10.77.0.0/24", true, "10.77.0.1", "10.77.0.2", "10.77.0.254"},
      {"10.0.0.0/8", true, "10.0.0.1", "10.0.0.2", "10.255.255.254"},
      {"192.168.7.4/30", true, "192.168.7.5", "192.168.7.6", "192.168.7.6"},
      {"10.77.0.1/24", false},
      {"10.0.0.0/31", false},
      {"10.0.0.0/7", false},
      {"10.0.0.0", false},
      {"10.0.0/24", false},
  };
  for (const auto& c : cases) {
    auto n = ParseTunnelNet(c.text);
    ASSERT_EQ(n.has_value(), c.ok) << c.text;
    // Refused rows leave the address pointers null, so they must not reach the comparisons below.
    if (!c.ok) continue;
    EXPECT_EQ(n->Gateway().String(), c.gateway);
    EXPECT_EQ(n->FirstDevice().String(), c.first);
    EXPECT_EQ(n->LastDevice().String(), c.last);
    EXPECT_TRUE(n->HoldsDevice(n->LastDevice()));
    EXPECT_FALSE(n->HoldsDevice(n->Gateway()));
    EXPECT_EQ(n->String(), c.text);
  }
}

TEST(CheckSettings, NamesTheFieldAtFault) {
  struct settingsCase {
    const char* what;
    Settings s;
    const char* error;  // a part of the error text; empty: valid
  };
  const Settings good{"vpn.example.net:4433", {5000}, "10.77.0.0/24", {"1.1.1.1"}, 1420};
  // Each case changes one field of a copy of the valid settings, so an error can come only from
  // that field, and the changes do not add up.
  const auto with = [&](auto change) {
    Settings s = good;
    change(s);
    return s;
  };
  const settingsCase cases[] = {
      {"valid", good, ""},
      {"no endpoint", with([](Settings& s) { s.Endpoint.clear(); }), "no endpoint"},
      {"IPv6 endpoint", with([](Settings& s) { s.Endpoint = "[::1]:4433"; }), "IPv4"},
      {"port 0", with([](Settings& s) { s.Endpoint = "a.example:0"; }), "port"},
      {"endpoint port twice", with([](Settings& s) { s.Ports = {4433}; }), "given twice"},
      {"port out of range", with([](Settings& s) { s.Ports = {70000}; }), "no UDP port"},
      {"bad dns", with([](Settings& s) { s.DNS = {"dns.example"}; }), "dns"},
      {"mtu too small", with([](Settings& s) { s.MTU = 575; }), "mtu 575"},
      {"mtu too large", with([](Settings& s) { s.MTU = 2001; }), "mtu 2001"},
      {"mtu largest", with([](Settings& s) { s.MTU = 2000; }), ""},
      {"prefix", with([](Settings& s) { s.Prefix = "10.77.0.9/24"; }), "host bits"},
  };
  for (const auto& c : cases) {
    auto r = CheckSettings(c.s);
    // An empty error text marks a row that must pass; otherwise the text has to appear somewhere
    // in the message, not match all of it.
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().text);
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().text.find(c.error), std::string::npos)
          << c.what << ": " << r.error().text;
    }
  }
  // The endpoint's own port comes first, followed by the extra ports.
  EXPECT_EQ(ListenPorts(good), (std::vector<std::uint16_t>{4433, 5000}));
}

}  // namespace
}  // namespace kestrune::server
