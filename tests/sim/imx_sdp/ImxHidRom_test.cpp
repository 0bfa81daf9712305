// The HID front end of the serial download ROM: reports in, reports out, leaving the bus on a
// jump. The port is a recorder here; hidapi against the emulated bus is exercised by usb-sim.

#include "ImxHidRom.h"

#include <gtest/gtest.h>

namespace {

using namespace sim::imx;

// The port keeps every queued input report in order and records a LeaveBus call, so tests read the
// replies from `reports` and the effect of a jump from `left`.
class RecordingPort : public sim::usb::HidDevicePort {
  public:
    void QueueInputReport(std::vector<uint8_t> report) override { reports.push_back(std::move(report)); }
    void LeaveBus() override { left = true; }
    std::vector<std::vector<uint8_t>> reports;
    bool left = false;
};

// This prepends the report ID, so sReport(2, {a, b}) gives {2, a, b}.
std::vector<uint8_t> sReport(uint8_t id, std::vector<uint8_t> bytes) {
    bytes.insert(bytes.begin(), id);
    return bytes;
}

// This builds the 16-byte command carried in report 1: type in bytes 0–1, address in 2–5, format
// in 6 and count in 7–10, each big-endian, with the rest zero. With the ID byte the report is 17
// bytes long.
std::vector<uint8_t> sCommand(uint16_t type, uint32_t address, uint8_t format, uint32_t count) {
    std::vector<uint8_t> c(16, 0);
    c[0] = static_cast<uint8_t>(type >> 8);
    c[1] = static_cast<uint8_t>(type);
    for (int i = 0; i < 4; ++i) c[2 + static_cast<size_t>(i)] = static_cast<uint8_t>(address >> (24 - 8 * i));
    c[6] = format;
    for (int i = 0; i < 4; ++i) c[7 + static_cast<size_t>(i)] = static_cast<uint8_t>(count >> (24 - 8 * i));
    return sReport(1, c);
}

TEST(ImxHidRom, RepliesAreReport3ThenReport4Of64Bytes) {
    ImxRomConfig config;
    config.uid = {0xA1B2C3D4, 0, 0, 0};
    ImxHidRom rom(config);
    RecordingPort port;
    rom.OnAttached(port);
    const auto read = sCommand(0x0101, 0x401F4410, 0x20, 4);
    rom.OnOutputReport(read.data(), read.size());
    ASSERT_EQ(port.reports.size(), 2u);
    EXPECT_EQ(port.reports[0], (std::vector<uint8_t>{3, 0x56, 0x78, 0x78, 0x56}));
    std::vector<uint8_t> status(65, 0);
    status[0] = 4;
    // The word is the configured uid[0], 0xA1B2C3D4, sent low byte first.
    status[1] = 0xD4, status[2] = 0xC3, status[3] = 0xB2, status[4] = 0xA1;
    EXPECT_EQ(port.reports[1], status);  // 5 + 65 = 70 bytes in all, the word at byte 6
}

TEST(ImxHidRom, WriteFileInDataReportsThenJumpLeavesTheBus) {
    int jumps = 0;
    // The callback receives the ROM on a jump. Read little-endian, the IVT bytes 01 05 00 20 that
    // follow its header give 0x20000501, the value Entry must report.
    ImxHidRom rom({}, [&](const ImxSdpRom& r) {
        ++jumps;
        EXPECT_EQ(r.Entry(), 0x20000501u);
    });
    RecordingPort port;
    rom.OnAttached(port);
    std::vector<uint8_t> image(1100, 0);
    const uint8_t ivt[8] = {0xD1, 0x00, 0x20, 0x41, 0x01, 0x05, 0x00, 0x20};
    std::copy(ivt, ivt + 8, image.begin() + 0x400);
    const auto write = sCommand(0x0404, 0x20000000, 0x20, 1100);
    rom.OnOutputReport(write.data(), write.size());
    EXPECT_TRUE(port.reports.empty());
    // The 1100 bytes arrive as 1024 and then 76, each in a report with ID 2.
    const auto first = sReport(2, std::vector<uint8_t>(image.begin(), image.begin() + 1024));
    const auto last = sReport(2, std::vector<uint8_t>(image.begin() + 1024, image.end()));
    rom.OnOutputReport(first.data(), first.size());
    EXPECT_TRUE(port.reports.empty()) << "a report while data is still due";
    rom.OnOutputReport(last.data(), last.size());
    ASSERT_EQ(port.reports.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(port.reports[1].begin(), port.reports[1].begin() + 5),
              (std::vector<uint8_t>{4, 0x88, 0x88, 0x88, 0x88}));

    // The jump targets 0x20000400, which is the load address 0x20000000 plus the 0x400 offset
    // where the IVT was copied.
    const auto jump = sCommand(0x0B0B, 0x20000400, 0, 0);
    rom.OnOutputReport(jump.data(), jump.size());
    EXPECT_EQ(port.reports.size(), 3u);  // report 3 only
    EXPECT_TRUE(port.left);
    EXPECT_EQ(jumps, 1);
    rom.OnOutputReport(jump.data(), jump.size());  // nobody answers any more
    EXPECT_EQ(port.reports.size(), 3u);
    EXPECT_EQ(jumps, 1);
}

// A command report carrying only four bytes, the unknown ID 9 and a zero-length report each draw
// no reply.
TEST(ImxHidRom, ShortOrUnknownReportsAreIgnored) {
    ImxHidRom rom({});
    RecordingPort port;
    rom.OnAttached(port);
    const uint8_t shortCommand[5] = {1, 5, 5, 0, 0};
    rom.OnOutputReport(shortCommand, sizeof shortCommand);
    const uint8_t other[3] = {9, 1, 2};
    rom.OnOutputReport(other, sizeof other);
    rom.OnOutputReport(other, 0);
    EXPECT_TRUE(port.reports.empty());
}

}  // namespace
