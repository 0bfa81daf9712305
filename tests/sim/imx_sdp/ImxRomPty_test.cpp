// The serial download ROM on a pseudo-terminal (its UART), driven by the raw exchanges of a host
// and by an independent client (imx_uart of imx-usb-loader) that loads an image and jumps to it.

#include "ImxRomPty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "Process.h"
#include "ReadUntil.h"

namespace {

using namespace sim::imx;
using namespace std::chrono_literals;

std::string sOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

void sPut32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// An image for `load`, with its image vector table at offset 0x400 (entry `entry`) and the boot
// data after it (start, length), as boot images for these ROMs are laid out.
std::vector<uint8_t> sBootImage(uint32_t load, size_t length, uint32_t entry) {
    std::vector<uint8_t> image(length);
    uint32_t state = 99;
    for (uint8_t& b : image) b = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 16);
    const uint32_t ivt = load + 0x400;
    const uint8_t header[4] = {0xD1, 0x00, 0x20, 0x41};
    std::copy(header, header + 4, image.begin() + 0x400);
    const uint32_t words[7] = {entry, 0, 0, ivt + 0x20, ivt, 0, 0};
    for (size_t i = 0; i < 7; ++i) sPut32(image, 0x404 + 4 * i, words[i]);
    sPut32(image, 0x420, load);
    sPut32(image, 0x424, static_cast<uint32_t>(length));
    sPut32(image, 0x428, 0);
    return image;
}

struct ImxUartCase {
    const char* name;
    std::vector<std::string> flags;
};

class ImxUartLoads : public ::testing::TestWithParam<ImxUartCase> {};

TEST_P(ImxUartLoads, AnImageIntoRamAndJumpsToIt) {
    const std::string imxUart = sOnPath("imx_uart");
    if (imxUart.empty()) GTEST_SKIP() << "imx_uart is not installed";
    testsupport::TempDir dir;
    std::atomic<uint32_t> jumpedTo{0};
    // The started image prints on the UART, as a boot loader does: imx_uart waits for it.
    ImxRomPty pty({}, [&](const ImxSdpRom& rom) { jumpedTo = rom.JumpAddress(); }, "BOOT");
    ASSERT_TRUE(pty.Open());
    const std::vector<uint8_t> image = sBootImage(0x20200000, 0x2400, 0x20201001);
    std::ofstream(dir.path() + "/image.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // The part's memory for the client: transfer kind, packet size, RAM addresses and sizes.
    std::ofstream(dir.path() + "/rt.conf")
        << "mxrt\nhid,1024,0x20200000,0x20200000,256K,0x20200000,0x40000\n";

    std::vector<std::string> argv = {imxUart};
    argv.insert(argv.end(), GetParam().flags.begin(), GetParam().flags.end());
    // A pseudo-terminal has no RTS/CTS lines: the client must not use them.
    for (const char* a : {"-n", "PTY", "rt.conf", "image.bin"}) argv.push_back(a);
    argv[argv.size() - 3] = pty.SlavePath();
    argv[argv.size() - 2] = dir.path() + "/rt.conf";
    argv[argv.size() - 1] = dir.path() + "/image.bin";
    const auto result = testsupport::RunProcess(argv, {}, 30s);
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("succeeded (security 0x56787856, status 0x88888888)"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("jumping to 0x20200400"), std::string::npos) << result.out;
    // The ROM answers the jump (and the started image prints) before it reports the jump here.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (jumpedTo.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(jumpedTo.load(), 0x20200400u);
    pty.WithRom([&](const ImxSdpRom& rom) {
        uint32_t base = 0;
        EXPECT_EQ(rom.WrittenRam(&base), image);
        EXPECT_EQ(base, 0x20200000u);
        EXPECT_EQ(rom.Entry(), 0x20201001u);
    });
}

const ImxUartCase kImxUart[] = {
    {"Plain", {}},
    {"Verified", {"-v"}},  // reads the RAM back with read-register commands
    {"WithoutAssociation", {"-N"}},
};

INSTANTIATE_TEST_SUITE_P(Clients, ImxUartLoads, ::testing::ValuesIn(kImxUart),
                         [](const auto& info) { return std::string(info.param.name); });

// The host side of the raw line.
class UartHost {
  public:
    explicit UartHost(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios settings{};
        if (fd_ >= 0 && tcgetattr(fd_, &settings) == 0) {
            cfmakeraw(&settings);
            tcsetattr(fd_, TCSANOW, &settings);
        }
    }
    ~UartHost() {
        if (fd_ >= 0) close(fd_);
    }
    bool Send(const std::vector<uint8_t>& bytes) {
        return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // What arrives within `wait`.
    std::vector<uint8_t> Receive(std::chrono::milliseconds wait) {
        return testsupport::ReadUntil(fd_, SIZE_MAX, wait);
    }

  private:
    int fd_ = -1;
};

std::vector<uint8_t> sCommand(uint16_t type, uint32_t address, uint8_t format, uint32_t count) {
    std::vector<uint8_t> c(16, 0);
    c[0] = static_cast<uint8_t>(type >> 8);
    c[1] = static_cast<uint8_t>(type);
    for (int i = 0; i < 4; ++i) c[2 + static_cast<size_t>(i)] = static_cast<uint8_t>(address >> (24 - 8 * i));
    c[6] = format;
    for (int i = 0; i < 4; ++i) c[7 + static_cast<size_t>(i)] = static_cast<uint8_t>(count >> (24 - 8 * i));
    return c;
}

TEST(ImxRomPtyUart, RepliesAreTheModeWordThenTheWordOnTheWire) {
    ImxRomConfig config;
    config.uid = {0x01020304, 0, 0, 0};
    ImxRomPty pty(config);
    ASSERT_TRUE(pty.Open());
    UartHost host(pty.SlavePath());
    ASSERT_TRUE(host.Send(sCommand(0x0505, 0, 0, 0)));
    EXPECT_EQ(host.Receive(100ms), (std::vector<uint8_t>{0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0}));
    ASSERT_TRUE(host.Send(sCommand(0x0101, 0x401F4410, 0x20, 4)));
    EXPECT_EQ(host.Receive(100ms), (std::vector<uint8_t>{0x56, 0x78, 0x78, 0x56, 4, 3, 2, 1}));
    // A write file: nothing while the data goes in, the completion word after the last byte.
    ASSERT_TRUE(host.Send(sCommand(0x0404, 0x20000000, 0x20, 8)));
    ASSERT_TRUE(host.Send({1, 2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(host.Receive(50ms).empty());
    ASSERT_TRUE(host.Send({8}));
    EXPECT_EQ(host.Receive(100ms), (std::vector<uint8_t>{0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88}));
}

// Bytes of a command that stop arriving for longer than the command gap are dropped; a command
// that arrives in pieces close together is still one command.
TEST(ImxRomPtyUart, APauseDropsACommandCutShort) {
    const std::vector<uint8_t> status = sCommand(0x0505, 0, 0, 0);
    const struct {
        const char* name;
        std::vector<uint8_t> first;
        std::chrono::milliseconds pause;
        std::vector<uint8_t> second;
    } rows[] = {
        {"stray byte, then a command", {'?'}, 2 * ImxRomPty::kCommandGap, status},
        {"a command in two pieces", std::vector<uint8_t>(status.begin(), status.begin() + 8),
         ImxRomPty::kCommandGap / 5, std::vector<uint8_t>(status.begin() + 8, status.end())},
    };
    for (const auto& row : rows) {
        ImxRomPty pty({});
        ASSERT_TRUE(pty.Open());
        UartHost host(pty.SlavePath());
        ASSERT_TRUE(host.Send(row.first));
        std::this_thread::sleep_for(row.pause);
        ASSERT_TRUE(host.Send(row.second));
        EXPECT_EQ(host.Receive(100ms),
                  (std::vector<uint8_t>{0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0}))
            << row.name;
    }
}

}  // namespace
