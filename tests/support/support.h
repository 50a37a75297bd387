// support.h: what many tests share: fixed keys and the device configuration
// that the fake server accepts, the fake platform's networks, waiting for a
// condition in real time, the log lines of a test, a fresh temporary folder,
// and a file's bytes and mode.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/crypto.h"
#include "core/log.h"
#include "net/addr.h"
#include "os/platform.h"

namespace kestrune::support {

// A key whose bytes count up from seed, the same in every run.
inline core::Key testKey(std::uint8_t seed) {
  core::Key k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

// The keys of the tests' bonding server and device, and the server's address.
inline const core::Key kServerPrivate = testKey(1);
inline const core::Key kDevicePrivate = testKey(77);
inline constexpr net::IPv4 kServerIP(198, 51, 100, 7);

// What one test's device configuration may change.
struct TestDevice {
  std::string name = "test device";
  std::string endpoint = "198.51.100.7:4433";
  std::vector<int> ports;
};

// The device kDevicePrivate of the server kServerPrivate.
inline core::ClientConfig testConfig(TestDevice d = {}) {
  core::ClientConfig c;
  c.Name = std::move(d.name);
  c.Endpoint = std::move(d.endpoint);
  c.Ports = std::move(d.ports);
  c.ServerKey = core::PublicKey(kServerPrivate);
  c.PrivateKey = kDevicePrivate;
  return c;
}

// A network as the fake platform lists it.
inline os::Network makeNet(std::string id, std::string name, net::IPv4 ip, net::IPv4 gateway,
                           std::string kind = "ethernet") {
  os::Network n;
  n.ID = std::move(id);
  n.Name = std::move(name);
  n.Desc = "fake adapter";
  n.Kind = std::move(kind);
  n.IP = ip;
  n.Gateway = gateway;
  n.IfIndex = 7;
  return n;
}

// Polls pred in real time; the waits of the code under test are shortened,
// so this returns within milliseconds unless something is wrong.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The log lines of a test, without their time stamps, while it lives.
class LogLines {
 public:
  LogLines() {
    SetLogSink([this](std::string_view line) {
      std::string_view msg = line.substr(line.find(' ') + 1);
      if (msg.ends_with('\n')) msg.remove_suffix(1);
      std::lock_guard lock(mu_);
      lines_.emplace_back(msg);
    });
  }
  ~LogLines() { SetLogSink(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(std::string_view line) {
    const auto all = All();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }
  bool Has(std::string_view line) { return Count(line) > 0; }
  bool HasPrefix(std::string_view prefix) { return !First(prefix).empty(); }
  // The first line that starts with prefix, or "".
  std::string First(std::string_view prefix) {
    for (const std::string& l : All()) {
      if (l.starts_with(prefix)) return l;
    }
    return "";
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// A fresh folder of mode 0700 under the system's temporary folder, removed
// with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    const auto tmp = std::filesystem::temp_directory_path();
    do {
      path_ = tmp / ("kestrune-test-" + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The file's bytes; "" when it cannot be read.
inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The permission bits of p (0700, 0600, ...).
inline unsigned modeOf(const std::filesystem::path& p) {
  return static_cast<unsigned>(std::filesystem::status(p).permissions()) & 07777;
}

}  // namespace kestrune::support
