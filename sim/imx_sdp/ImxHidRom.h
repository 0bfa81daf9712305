#pragma once
// USB HID front end of the i.MX serial download ROM: the behaviour of the emulated HID device
// 0x1FC9:0x0130 (sim/usb). Output report 1 carries a command (16 bytes after the report ID),
// output report 2 write data (up to 1024 bytes); each reply goes out as input report 3 (the
// 4-byte mode word) followed by input reports 4 of 64 bytes carrying the status or data
// (zero-padded). A successful jump takes the device off the bus and runs the jump handler, which
// may bring up what the started image is (the live loader) through the bus.
//
// Threads: reports arrive on umockdev's worker thread and are answered at once; the jump handler
// runs there too and must only schedule bus changes. Every public member is thread-safe.

#include <functional>
#include <mutex>

#include "ImxSdpRom.h"
#include "sim/usb/UsbBehaviour.h"

namespace sim::imx {

class ImxHidRom final : public sim::usb::HidReportBehaviour {
  public:
    using JumpHandler = std::function<void(const ImxSdpRom&)>;
    explicit ImxHidRom(ImxRomConfig config, JumpHandler onJump = {});

    void OnAttached(sim::usb::HidDevicePort& port) override;
    void OnOutputReport(const uint8_t* report, size_t length) override;

    void WithRom(const std::function<void(const ImxSdpRom&)>& use) const;

  private:
    void Send(const std::vector<ImxReply>& replies);  // mutex_ held

    const JumpHandler onJump_;
    mutable std::mutex mutex_;  // guards the two below
    ImxSdpRom rom_;
    sim::usb::HidDevicePort* port_ = nullptr;
};

}  // namespace sim::imx
