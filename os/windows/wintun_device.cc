// wintun_device.cc: reads take one packet from the receive ring, waiting on
// the driver's event while it is empty; writes drop a packet when the send
// ring is full, as a full queue does. A CloseGate keeps Close from ending the
// session under a read or write.
#include "os/windows/wintun_device.h"

#include <utility>

#include "os/close_gate.h"

namespace kestrune::os::windows {

namespace {

std::unexpected<Error> closedError() { return std::unexpected(net::ClosedError()); }

class WintunDevice final : public net::TunDevice {
 public:
  WintunDevice(Win32& sys, AdapterHandle adapter, std::unique_ptr<PacketSession> session,
               std::string name)
      : sys_(sys), adapter_(adapter), session_(std::move(session)), name_(std::move(name)) {}
  ~WintunDevice() override { Close(); }

  int BatchSize() const override { return 1; }

  Result<int> Read(std::span<std::vector<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                   std::size_t offset) override {
    Inside in(gate_);
    if (!in) return closedError();
    if (bufs.empty() || sizes.empty() || bufs[0].size() <= offset)
      return Fail("read " + name_ + ": no room in the buffer");
    const std::span<std::uint8_t> room = std::span(bufs[0]).subspan(offset);
    for (;;) {
      auto n = session_->ReceivePacket(room);
      if (n) {
        sizes[0] = *n;
        return 1;
      }
      switch (n.error().code) {
        case win32::kErrorNoMoreItems:
          if (!session_->WaitForPackets()) return closedError();
          continue;
        case win32::kErrorInsufficientBuffer:
          return std::unexpected(net::RetryError());  // that packet is gone; the next may fit
        case win32::kErrorHandleEof:
          // Not our Close (the gate would have kept us out): the adapter was
          // removed under us, so the device is gone and must be made again.
          return Fail("read " + name_ + ": the adapter was removed");
        default:
          return Fail("read " + name_ + ": " + Describe(n.error()));
      }
    }
  }

  Result<> Write(std::span<const std::vector<std::uint8_t>> bufs, std::size_t offset) override {
    Inside in(gate_);
    if (!in) return closedError();
    Result<> first;
    for (const auto& b : bufs) {
      if (b.size() <= offset) continue;
      const std::span<const std::uint8_t> packet = std::span(b).subspan(offset);
      Result<> r;
      if (packet.size() > wintun_limits::kMaxPacketBytes) {
        r = Fail("write " + name_ + ": packet of " + std::to_string(packet.size()) +
                 " bytes is too large");
      } else if (auto sent = session_->SendPacket(packet); !sent) {
        if (sent.error().code == win32::kErrorBufferOverflow) continue;  // ring full: dropped
        r = sent.error().code == win32::kErrorHandleEof
                ? Fail("write " + name_ + ": the adapter was removed")
                : Fail("write " + name_ + ": " + Describe(sent.error()));
      }
      if (!r && first) first = std::move(r);
    }
    return first;
  }

  void Close() override {
    if (!gate_.Close([this] { session_->Interrupt(); })) return;
    session_->End();
    sys_.WintunCloseAdapter(adapter_);
  }

  std::string Name() const override { return name_; }

 private:
  CloseGate gate_;
  Win32& sys_;
  const AdapterHandle adapter_;
  const std::unique_ptr<PacketSession> session_;
  const std::string name_;
};

}  // namespace

std::unique_ptr<net::TunDevice> NewWintunDevice(Win32& sys, AdapterHandle adapter,
                                                std::unique_ptr<PacketSession> session,
                                                std::string name) {
  return std::make_unique<WintunDevice>(sys, adapter, std::move(session), std::move(name));
}

}  // namespace kestrune::os::windows
