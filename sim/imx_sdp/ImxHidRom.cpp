/*
 * Adapts ImxSdpRom to HID reports: OnOutputReport strips the report ID and hands a command or data
 * to the ROM under mutex_, and Send turns each reply into a mode report plus 64-byte status
 * reports queued on the attached port. Once the ROM has jumped, the device leaves the bus and
 * later reports are ignored; the jump handler runs after the lock is released.
 */
#include "ImxHidRom.h"

#include <algorithm>

namespace sim::imx {

namespace {

constexpr uint8_t kCommandReport = 1, kDataReport = 2, kModeReport = 3, kStatusReport = 4;
constexpr size_t kStatusReportSize = 64;

}  // namespace

ImxHidRom::ImxHidRom(ImxRomConfig config, JumpHandler onJump)
    : onJump_(std::move(onJump)), rom_(config) {}

void ImxHidRom::OnAttached(sim::usb::HidDevicePort& port) {
    std::lock_guard<std::mutex> lock(mutex_);
    port_ = &port;
}

void ImxHidRom::WithRom(const std::function<void(const ImxSdpRom&)>& use) const {
    std::lock_guard<std::mutex> lock(mutex_);
    use(rom_);
}

void ImxHidRom::Send(const std::vector<ImxReply>& replies) {
    if (!port_) return;
    for (const ImxReply& reply : replies) {
        std::vector<uint8_t> mode = {kModeReport};
        // The mode word goes out little-endian: 0x12345678 becomes report 3 with bytes 78 56 34
        // 12.
        for (int i = 0; i < 4; ++i) mode.push_back(static_cast<uint8_t>(reply.mode >> (8 * i)));
        port_->QueueInputReport(std::move(mode));
        for (size_t at = 0; at < reply.data.size(); at += kStatusReportSize) {
            std::vector<uint8_t> report(1 + kStatusReportSize, 0);
            report[0] = kStatusReport;
            // The last chunk may be short and its tail stays zero: a 4-byte status fills bytes 1-4
            // of a 65-byte report.
            const size_t n = std::min(kStatusReportSize, reply.data.size() - at);
            std::copy_n(reply.data.begin() + static_cast<long>(at), n, report.begin() + 1);
            port_->QueueInputReport(std::move(report));
        }
    }
}

void ImxHidRom::OnOutputReport(const uint8_t* report, size_t length) {
    if (length < 1) return;
    bool jumped = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (rom_.Jumped()) return;
        // A command report shorter than the ID plus kCommandSize, or any other report ID, is
        // ignored without a reply.
        if (report[0] == kCommandReport && length >= 1 + kCommandSize) {
            Send(rom_.Command(report + 1));
        } else if (report[0] == kDataReport) {
            Send(rom_.Data(report + 1, length - 1));
        }
        jumped = rom_.Jumped();
        if (jumped && port_) port_->LeaveBus();
    }
    if (jumped && onJump_) onJump_(rom_);  // the ROM does not change any more
}

}  // namespace sim::imx
