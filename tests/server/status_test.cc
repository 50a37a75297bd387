// status_test.cc: status.json: the step from one status to the next for
// each kind of device, its JSON round trip and its file; and the device
// link's QR code for the terminal.
#include "server/status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "server/qr.h"

namespace kestrune::server {
namespace {

using namespace std::chrono_literals;
using net::Endpoint;
using net::IPv4;

// Hands NextStatus a previous status, a device list and one live session, and compares the outcome
// row by row; then saves a status to a temporary store and loads it back; then measures a drawn QR
// code as text. Both clocks go in as plain values, so the first test does not depend on when it
// runs. Only the round trip touches the disk, in a folder named after the process id.
Device device(const char* name, std::uint8_t host) {
  return Device{name, core::Key{}, IPv4(10, 77, 0, host)};
}

TEST(Status, EachDeviceKeepsWhatTheServerLastKnew) {
  constexpr std::int64_t kWall = 1'800'000'000;
  // Sessions start on the steady clock while the status holds wall seconds, so NextStatus must
  // convert: a session begun 90 s before steadyNow counts as connected since kWall - 90.
  const TimePoint steadyNow{std::chrono::hours(5)};
  const ServerStatus prev{kWall - 2,
                          true,
                          {{"dropped", true, kWall - 100, "198.51.100.7:4000"},
                           {"offline", false, kWall - 5000, "203.0.113.9:5000"},
                           {"gone", true, kWall - 10, "192.0.2.1:1"}}};
  // The result is compared by index, so it must follow this order. "gone" is in prev but not here;
  // "never" is here but not in prev.
  const std::vector<Device> devices = {device("online", 2), device("dropped", 3),
                                       device("offline", 4), device("never", 5)};
  const std::vector<SessionInfo> live = {
      {"online", 1, IPv4(10, 77, 0, 2), steadyNow - 90s, Endpoint{IPv4(198, 51, 100, 1), 40001}}};
  const ServerStatus next = NextStatus(prev, devices, live, steadyNow, kWall);

  struct want {
    const char* name;
    bool connected;
    std::int64_t since;
    const char* address;
  };
  const want wants[] = {
      {"online", true, kWall - 90, "198.51.100.1:40001"},
      {"dropped", false, kWall, "198.51.100.7:4000"},  // connected until now
      {"offline", false, kWall - 5000, "203.0.113.9:5000"},
      {"never", false, 0, ""},
  };
  EXPECT_EQ(next.Updated, kWall);
  EXPECT_TRUE(next.Running);
  ASSERT_EQ(next.Devices.size(), std::size(wants)) << "the removed device is left out";
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const DeviceStatus& d = next.Devices[i];
    EXPECT_EQ(d.Name, wants[i].name);
    EXPECT_EQ(d.Connected, wants[i].connected) << d.Name;
    EXPECT_EQ(d.Since, wants[i].since) << d.Name;
    EXPECT_EQ(d.Address, wants[i].address) << d.Name;
  }
}

TEST(Status, RoundTripsThroughItsFile) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kestrune-status-" + std::to_string(::getpid()));
  // A folder left by an earlier process with the same id would make the first load find a file.
  std::filesystem::remove_all(dir);
  const Store store(dir.string());
  ASSERT_TRUE(store.Create());
  // The outer result tells failure, the inner optional tells absence.
  auto none = LoadStatus(store);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "no file: no status, and no error";

  const ServerStatus s{
      1'800'000'000, false, {{"laptop", false, 1'799'999'000, "198.51.100.7:4000"}}};
  ASSERT_TRUE(SaveStatus(store, s));
  auto back = LoadStatus(store);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->Updated, s.Updated);
  EXPECT_FALSE((*back)->Running);
  ASSERT_EQ((*back)->Devices.size(), 1u);
  EXPECT_EQ((*back)->Devices[0].Address, "198.51.100.7:4000");
  EXPECT_EQ((*back)->Devices[0].Since, 1'799'999'000);
  EXPECT_EQ(std::filesystem::status(store.PathOf(status_limits::kStatusFile)).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove_all(dir);
}

// Code points of one line of the terminal code.
std::size_t columns(std::string_view line) {
  std::size_t n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx and are skipped: the block E2 96 88 adds 1, not 3.
  for (const char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(TerminalQR, DrawsTwoModuleRowsALineInsideAQuietZone) {
  // A short text fits the smallest code: 21 modules, plus the quiet zone on each side.
  const std::string secret = "kestrune://x";
  auto code = TerminalQR(secret);
  ASSERT_TRUE(code) << code.error().text;
  const std::size_t side = 21 + 2 * qr_limits::kQuietModules;
  std::vector<std::string> lines;
  // Text after the last newline is not collected, so the drawing has to end each line with one.
  for (std::size_t at = 0, nl; (nl = code->find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(code->substr(at, nl - at));
  // The side is odd (21 plus an even number), so the last line holds a single row and the division
  // rounds up.
  EXPECT_EQ(lines.size(), (side + 1) / 2);
  for (const std::string& l : lines) EXPECT_EQ(columns(l), side);
  std::string quiet;
  for (std::size_t i = 0; i < side; ++i) quiet += "\u2588";
  EXPECT_EQ(lines.front(), quiet) << "the top of the quiet zone is light";
  EXPECT_EQ(code->find(secret), std::string::npos);
}

}  // namespace
}  // namespace kestrune::server
