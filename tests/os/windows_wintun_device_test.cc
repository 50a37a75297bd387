// windows_wintun_device_test.cc: the adapter's packet interface over a fake
// packet session: reads wait for the driver and copy behind the headroom,
// a full ring drops, an adapter removed from outside is a failure the engine
// sees (not a quiet close), and Close ends the session only after the calls
// inside have left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <initializer_list>
#include <memory>
#include <vector>

#include "os/windows/winsys.h"
#include "os/windows/wintun_device.h"
#include "tests/os/windows_fake_win32.h"

namespace kestrune::os::windows {
namespace {

using fakes::FakePacketSession;
using fakes::FakeWin32;
using ::testing::ElementsAre;

constexpr std::size_t kOffset = 16;

// A buffer as the engine passes it: kOffset bytes of headroom, then the packet.
std::vector<std::uint8_t> withHeadroom(std::initializer_list<std::uint8_t> packet) {
  std::vector<std::uint8_t> b(kOffset + packet.size(), 0xee);
  std::copy(packet.begin(), packet.end(), b.begin() + kOffset);
  return b;
}

struct Device {
  Device() {
    auto made = p->CreateTUN(1420);
    EXPECT_TRUE(made);
    dev = std::move(*made);
    session = sys->lastSession;
  }

  Result<int> read(std::vector<std::uint8_t>& out) {
    std::vector<std::vector<std::uint8_t>> bufs(1, std::vector<std::uint8_t>(kOffset + 64));
    std::vector<std::size_t> sizes(1);
    auto n = dev->Read(bufs, sizes, kOffset);
    if (n) out.assign(bufs[0].begin() + kOffset, bufs[0].begin() + kOffset + sizes[0]);
    return n;
  }

  FakeWin32* sys = new FakeWin32;
  std::unique_ptr<Platform> p = NewWinSys(std::unique_ptr<Win32>(sys));
  std::unique_ptr<net::TunDevice> dev;
  FakePacketSession* session = nullptr;
};

TEST(WintunDevice, AReadWaitsForTheDriverAndCopiesBehindTheHeadroom) {
  Device d;
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> got;
    auto n = d.read(got);
    EXPECT_TRUE(n);
    return got;
  });
  d.session->AwaitWaiter();
  d.session->Inject({0x45, 0, 0, 20, 1, 2, 3});
  EXPECT_THAT(reader.get(), ElementsAre(0x45, 0, 0, 20, 1, 2, 3));
}

TEST(WintunDevice, APacketTooLargeIsDroppedAndTheNextReadGoesOn) {
  Device d;
  d.session->Inject(std::vector<std::uint8_t>(65, 0x45));
  d.session->Inject({0x45, 9});
  std::vector<std::uint8_t> got;
  auto first = d.read(got);
  ASSERT_FALSE(first);
  EXPECT_TRUE(net::IsRecoverable(first.error()));
  ASSERT_TRUE(d.read(got));
  EXPECT_THAT(got, ElementsAre(0x45, 9));
}

TEST(WintunDevice, WritesSkipTheHeadroomAndAFullRingDropsQuietly) {
  Device d;
  const std::vector<std::vector<std::uint8_t>> bufs = {
      std::vector<std::uint8_t>(kOffset, 0xee),  // nothing after the headroom: skipped
      withHeadroom({0x45, 1, 2}),
  };
  ASSERT_TRUE(d.dev->Write(bufs, kOffset));
  EXPECT_THAT(d.session->Sent(), ElementsAre(ElementsAre(0x45, 1, 2)));

  d.session->SetSendError(win32::kErrorBufferOverflow);
  EXPECT_TRUE(d.dev->Write(bufs, kOffset));
  EXPECT_EQ(d.session->Sent().size(), 1u);
}

TEST(WintunDevice, AnAdapterRemovedFromOutsideFailsReadsAndWritesAsGone) {
  Device d;
  d.session->Remove();
  std::vector<std::uint8_t> got;
  auto r = d.read(got);
  ASSERT_FALSE(r);
  EXPECT_FALSE(net::IsClosed(r.error()));  // the engine must make the adapter again
  EXPECT_FALSE(net::IsRecoverable(r.error()));
  EXPECT_EQ(r.error().text, "read Kestrune: the adapter was removed");
  const std::vector<std::vector<std::uint8_t>> bufs = {std::vector<std::uint8_t>(kOffset + 20)};
  auto w = d.dev->Write(bufs, kOffset);
  ASSERT_FALSE(w);
  EXPECT_FALSE(net::IsClosed(w.error()));
}

TEST(WintunDevice, CloseEndsABlockedReadThenTheSessionThenTheAdapterOnce) {
  Device d;
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> got;
    return d.read(got);
  });
  d.session->AwaitWaiter();
  d.dev->Close();
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsClosed(r.error()));
  EXPECT_TRUE(d.session->Ended());
  EXPECT_FALSE(d.session->UsedAfterEnd());
  EXPECT_EQ(d.sys->adaptersOpen, 0);

  d.dev->Close();
  d.dev.reset();  // the destructor closes too
  EXPECT_EQ(d.sys->adaptersOpen, 0);
  EXPECT_EQ(d.sys->Calls("WintunCloseAdapter").size(), 1u);
}

TEST(WintunDevice, CallsAfterCloseGetTheClosedError) {
  Device d;
  d.dev->Close();
  std::vector<std::uint8_t> got;
  auto r = d.read(got);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsClosed(r.error()));
  const std::vector<std::vector<std::uint8_t>> bufs = {std::vector<std::uint8_t>(kOffset + 20)};
  auto w = d.dev->Write(bufs, kOffset);
  ASSERT_FALSE(w);
  EXPECT_TRUE(net::IsClosed(w.error()));
  EXPECT_FALSE(d.session->UsedAfterEnd());
}

}  // namespace
}  // namespace kestrune::os::windows
