// fake_server.h: a bonding server for engine tests. Fake UDP sockets (what
// the fake platform's Bind returns) reach it through simulated links; it
// answers handshakes with the Noise responder and runs a server-role Session
// per welcome. Scriptable: the welcome or a refusal, silence, networks it
// does not hear, and each network's link (delay, loss, outages).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/crypto.h"
#include "core/session.h"
#include "core/time.h"
#include "net/addr.h"
#include "net/io.h"
#include "os/platform.h"
#include "tests/fakes/sim_link.h"

namespace kestrune::fakes {

namespace fake_net_limits {
inline constexpr std::size_t kInboxDatagrams = 4096;    // per socket; drops when full
inline constexpr std::size_t kReceivedPackets = 65536;  // IP packets the server keeps
inline constexpr std::uint16_t kFirstLocalPort = 40000;
}  // namespace fake_net_limits

class FakeServer;

// A UDP socket on one fake network. What it sends goes to the server (if the
// destination is the server's address) over the network's uplink; what the
// server sends arrives in its inbox over the downlink.
class FakeSocket final : public net::UdpSocket {
 public:
  // onClose runs once, on the first Close; onDestroy when the owner frees it.
  FakeSocket(FakeServer* server, os::Network net, net::Endpoint local,
             std::function<void(FakeSocket*)> onClose, std::function<void()> onDestroy = {});
  ~FakeSocket() override;

  // Test side: a datagram arriving from anywhere. False when the inbox is full.
  bool Inject(const net::Endpoint& from, std::vector<std::uint8_t> datagram);
  // True when nothing waits in the inbox and a reader is blocked on it.
  bool Idle();
  const os::Network& Net() const { return net_; }
  int ReadBuffer();
  std::uint64_t Sent();

  // UdpSocket.
  Result<> SendTo(std::span<const std::uint8_t> datagram, const net::Endpoint& to) override;
  Result<std::size_t> RecvFrom(std::span<std::uint8_t> buf, net::Endpoint& from) override;
  Result<> SetReadBuffer(int bytes) override;
  Result<> SetWriteBuffer(int bytes) override;
  net::Endpoint LocalAddr() const override { return local_; }
  void Close() override;

 private:
  struct inbound {
    net::Endpoint from;
    std::vector<std::uint8_t> bytes;
  };

  FakeServer* const server_;  // may be null: sends then go nowhere
  const os::Network net_;
  const net::Endpoint local_;
  std::function<void(FakeSocket*)> onClose_;
  std::function<void()> onDestroy_;
  int id_ = 0;  // the server's handle for this socket

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<inbound> inbox_;  // guarded by mu_
  bool closed_ = false;        // guarded by mu_
  int readers_ = 0;            // guarded by mu_; receives blocked on an empty inbox
  int readBuffer_ = 0;         // guarded by mu_
  std::uint64_t sent_ = 0;     // guarded by mu_
};

class FakeServer {
 public:
  // One hello as the server read it.
  struct Hello {
    std::string network;     // the sending socket's network ID
    std::uint16_t port = 0;  // the server port it was sent to
    std::uint8_t pathByte = 0;
    core::HelloPayload payload;
  };

  FakeServer(const Clock& clock, core::Key serverPrivate, core::Key devicePublic,
             net::IPv4 address);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Script. The welcome's Session is ignored: welcomes are numbered from
  // kFirstSession on. A welcome with Error set is a refusal.
  void SetWelcome(core::WelcomePayload w);
  // Sends this text as the welcome payload instead of the encoded welcome.
  void SetWelcomeText(std::string text);
  void SetCorruptWelcome(bool corrupt);  // flips a bit of message 2
  // Sends a forged answer (type 2, bytes that complete no handshake) from its
  // address before each real one, as a stray or spoofed datagram would arrive.
  void SetForgedFirst(bool forged);
  // Sends each real answer twice, first with a bit of message 2 flipped.
  void SetCorruptFirst(bool corrupt);
  void SetSilent(bool silent);  // drops everything that arrives, and what is on its way back
  void SetDeaf(const std::string& networkID, bool deaf);  // ignores one network's hellos
  // The link of sockets bound to this network from now on (both directions).
  void SetLink(const std::string& networkID, SimLinkParams params);

  // Observations.
  std::vector<Hello> Hellos();
  std::vector<std::vector<std::uint8_t>> TakeReceived();  // IP packets from the device
  int Closes();                                           // KindClose packets processed
  std::uint32_t LastSession();                            // 0 before the first welcome
  std::size_t PathsOf(std::uint32_t session);             // paths the session has learned

  // Closes one of its sessions as a server going down does: a close notice
  // on every path that session has learned.
  void CloseSession(std::uint32_t session);
  // Sends an IP packet to the device on one of the server's sessions.
  void SendIP(std::uint32_t session, std::span<const std::uint8_t> packet);
  // Goes down as a restarting server does: it hears nothing from now on and
  // forgets its sessions; with goodbye, each first sends its close notice.
  void GoDown(bool goodbye);
  void ComeUp();  // hears again, knowing no session
  // Delivers whatever the links hold by now. Sends pump by themselves, so
  // zero-delay links need no call; after advancing the clock, call it.
  void Pump();
  // When the next datagram on a link arrives; unset when none is on its way.
  TimePoint NextArrival();
  // Runs the timer jobs of its sessions that are due now, as a server's loop
  // does (reorder gaps, feedback, pings). Tests on a virtual clock call it
  // at each step.
  void Tick();

  static constexpr std::uint32_t kFirstSession = 0x5e550001;

  // Used by FakeSocket.
  int attach(FakeSocket* s);
  void detach(int id);
  void fromDevice(int id, const net::Endpoint& to, std::span<const std::uint8_t> datagram);

 private:
  class replyTransport;
  struct socketLinks {
    FakeSocket* socket = nullptr;  // null once detached
    std::string network;
    std::unique_ptr<SimLink> up;    // device to server; datagrams carry the server port first
    std::unique_ptr<SimLink> down;  // server to device; same framing
    std::unique_ptr<replyTransport> reply;
  };

  void handle(int id, std::uint16_t port, std::vector<std::uint8_t>& datagram);
  void handleHello(int id, std::uint16_t port, std::span<const std::uint8_t> message);
  void toDevice(int id, std::uint16_t port, std::span<const std::uint8_t> datagram);

  const Clock& clock_;
  const core::Key private_;
  const core::Key devicePublic_;
  const net::IPv4 address_;

  // Lock order: a server session's lock, then obsMu_; mu_, then a socket's
  // lock. mu_ is never held while calling into a session.
  std::mutex mu_;
  std::map<int, socketLinks> links_;                 // guarded by mu_
  std::map<std::string, SimLinkParams> linkParams_;  // guarded by mu_
  std::set<std::string> deaf_;                       // guarded by mu_; hellos ignored
  bool silent_ = false;                              // guarded by mu_
  bool down_ = false;                                // guarded by mu_; hears nothing
  core::WelcomePayload welcome_;                     // guarded by mu_
  std::string welcomeText_;                          // guarded by mu_; replaces welcome_ when set
  bool corrupt_ = false;                             // guarded by mu_
  bool forgedFirst_ = false;                         // guarded by mu_
  bool corruptFirst_ = false;                        // guarded by mu_
  std::uint32_t nextSession_ = kFirstSession;        // guarded by mu_
  std::uint32_t lastSession_ = 0;                    // guarded by mu_
  std::map<std::uint32_t, std::shared_ptr<core::Session>> sessions_;  // guarded by mu_
  int nextId_ = 1;                                                    // guarded by mu_
  std::uint64_t seed_ = 1;                                            // guarded by mu_
  bool pumping_ = false;                                              // guarded by mu_

  std::mutex obsMu_;
  std::vector<Hello> hellos_;                        // guarded by obsMu_
  std::vector<std::vector<std::uint8_t>> received_;  // guarded by obsMu_
  int closes_ = 0;                                   // guarded by obsMu_
};

}  // namespace kestrune::fakes
