// The ISP boot ROM on a pseudo-terminal, driven by independent ISP clients (lpc21isp, and lpcprog
// of lpctools) exactly as they drive a real part: if they identify, program and read back the
// simulated part, the simulator answers the public protocol as the part does.

#include "LpcRomPty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Process.h"
#include "ReadUntil.h"

namespace {

using namespace sim::lpc;
using namespace std::chrono_literals;
using testsupport::RunProcess;
using testsupport::TempDir;

// The program `name` as found on PATH; "" when it is not installed.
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

std::vector<uint8_t> sImage(size_t length) {
    std::vector<uint8_t> bytes(length);
    uint32_t state = 0x12345678;
    for (uint8_t& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

void sWrite(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string sText(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Intel hex of `bytes` at address 0: 16-byte data records, an extended linear address record
// at every 64 KiB, and the end record.
std::string sIntelHex(const std::vector<uint8_t>& bytes) {
    std::string hex;
    char line[64];
    for (size_t at = 0; at < bytes.size(); at += 16) {
        if (at % 0x10000 == 0) {
            const size_t upper = at >> 16;
            snprintf(line, sizeof line, ":02000004%04zX%02zX\n", upper,
                     (0x100 - ((6 + (upper >> 8) + (upper & 0xFF)) & 0xFF)) & 0xFF);
            hex += line;
        }
        const size_t n = std::min<size_t>(16, bytes.size() - at);
        const size_t offset = at & 0xFFFF;
        uint32_t sum = static_cast<uint32_t>(n + (offset >> 8) + (offset & 0xFF));
        snprintf(line, sizeof line, ":%02zX%04zX00", n, offset);
        hex += line;
        for (size_t i = 0; i < n; ++i) {
            snprintf(line, sizeof line, "%02X", bytes[at + i]);
            hex += line;
            sum += bytes[at + i];
        }
        snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        hex += line;
    }
    return hex + ":00000001FF\n";
}

// A client that programs address 0 makes the image bootable: word 7 of the vector table becomes
// the two's complement of the sum of words 0 to 6, as the boot ROM checks it.
std::vector<uint8_t> sWithVectorChecksum(std::vector<uint8_t> image) {
    uint32_t sum = 0;
    for (int i = 0; i < 7; ++i) {
        uint32_t word = 0;
        for (int k = 3; k >= 0; --k) word = (word << 8) | image[static_cast<size_t>(i * 4 + k)];
        sum += word;
    }
    const uint32_t check = 0u - sum;
    for (int k = 0; k < 4; ++k) image[static_cast<size_t>(28 + k)] = static_cast<uint8_t>(check >> (8 * k));
    return image;
}

std::vector<uint8_t> sFlashHead(const LpcRomPty& pty, size_t length) {
    std::vector<uint8_t> head;
    pty.WithRom([&](const LpcIspRom& rom) {
        head.assign(rom.Flash().begin(), rom.Flash().begin() + static_cast<long>(length));
    });
    return head;
}

class LpcRomPtyTest : public ::testing::Test {
  protected:
    void Start(LpcIspConfig config = {}, bool pace = false) {
        pty = std::make_unique<LpcRomPty>(std::move(config), pace);
        ASSERT_TRUE(pty->Open());
        path = pty->SlavePath();
    }
    TempDir dir;
    std::unique_ptr<LpcRomPty> pty;
    std::string path;
};

struct Lpc21ispCase {
    const char* name;
    bool hex;
    size_t length;
};

class Lpc21ispPrograms : public LpcRomPtyTest, public ::testing::WithParamInterface<Lpc21ispCase> {};

TEST_P(Lpc21ispPrograms, AnImageThatReadsBackByteIdentical) {
    const std::string lpc21isp = sOnPath("lpc21isp");
    if (lpc21isp.empty()) GTEST_SKIP() << "lpc21isp is not installed";
    Start();
    const std::vector<uint8_t> image = sImage(GetParam().length);
    const std::string file = dir.path() + (GetParam().hex ? "/image.hex" : "/image.bin");
    sWrite(file, GetParam().hex ? sIntelHex(image) : sText(image));
    const auto result = RunProcess({lpc21isp, GetParam().hex ? "-hex" : "-bin", "-donotstart",
                                    file, path, "115200", "14746"},
                                   {}, 60s);
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("LPC1768"), std::string::npos) << result.out;  // the part detected
    EXPECT_EQ(sFlashHead(*pty, image.size()), sWithVectorChecksum(image));
    pty->WithRom([&](const LpcIspRom& rom) {
        // Nothing written past the sector holding the image's end (the client pads that one).
        const int next = LpcSectorOf(static_cast<uint32_t>(image.size() - 1)) + 1;
        EXPECT_EQ(rom.Flash()[LpcSectorStart(next)], 0xFF);
        EXPECT_FALSE(rom.Running());
    });
}

const Lpc21ispCase kLpc21isp[] = {
    {"Binary", false, 20000},  // sectors 0 to 4, the last one partly
    {"IntelHex", true, 70000}, // into the first 32 KiB sector
};

INSTANTIATE_TEST_SUITE_P(Images, Lpc21ispPrograms, ::testing::ValuesIn(kLpc21isp),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LpcRomPtyTest, Lpc21ispDetectsThePartAndStartsTheCode) {
    const std::string lpc21isp = sOnPath("lpc21isp");
    if (lpc21isp.empty()) GTEST_SKIP() << "lpc21isp is not installed";
    Start();
    const std::string file = dir.path() + "/image.bin";
    sWrite(file, sText(sImage(1024)));
    const auto result = RunProcess({lpc21isp, "-bin", file, path, "115200", "12000"}, {}, 60s);
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    pty->WithRom([](const LpcIspRom& rom) {
        EXPECT_TRUE(rom.Running());
        EXPECT_EQ(rom.GoAddress(), 0u);
    });
}

TEST_F(LpcRomPtyTest, LpcprogIdentifiesFlashesAndDumps) {
    const std::string lpcprog = sOnPath("lpcprog");
    if (lpcprog.empty()) GTEST_SKIP() << "lpcprog is not installed";
    LpcIspConfig config;
    config.uid = {0x01020304, 0xA0B0C0D0, 0, 0xFFFFFFFF};
    Start(config);
    // lpcprog knows only parts with sectors of one size: this part as its first 16 sectors.
    const std::string parts = dir.path() + "/parts.def";
    sWrite(parts,
           "0x26013F37, LPC1768, 0x00000000, 0x10000, 16, 0x04, 0x10000000, 0x8000, 0x800, "
           "0x800, 1\n");

    auto id = RunProcess({lpcprog, "-d", path, "-c", "id", "-p", parts}, {}, 30s);
    ASSERT_EQ(id.exit_status, 0) << id.out << id.err;
    const std::string all = id.out + id.err;
    EXPECT_NE(all.find("Part ID is 0x26013f37"), std::string::npos) << all;
    EXPECT_NE(all.find("UID: 0x01020304 - 0xa0b0c0d0 - 0x00000000 - 0xffffffff"), std::string::npos)
        << all;
    EXPECT_NE(all.find("Boot code version is 4.1"), std::string::npos) << all;

    const std::vector<uint8_t> image = sImage(9000);
    const std::string file = dir.path() + "/image.bin";
    sWrite(file, sText(image));
    auto flash = RunProcess({lpcprog, "-d", path, "-c", "flash", "-p", parts, file}, {}, 60s);
    ASSERT_EQ(flash.exit_status, 0) << flash.out << flash.err;
    EXPECT_EQ(sFlashHead(*pty, image.size()), sWithVectorChecksum(image));

    const std::string dump = dir.path() + "/dump.bin";
    auto read = RunProcess({lpcprog, "-d", path, "-c", "dump", "-p", parts, dump}, {}, 60s);
    ASSERT_EQ(read.exit_status, 0) << read.out << read.err;
    EXPECT_EQ(testsupport::ReadFile(dump), sText(sFlashHead(*pty, 0x10000)));
}

// A host port opened raw at `baud`.
int sOpenPort(const std::string& path, speed_t baud) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (fd >= 0 && tcgetattr(fd, &settings) == 0) {
        cfmakeraw(&settings);
        cfsetspeed(&settings, baud);
        tcsetattr(fd, TCSANOW, &settings);
    }
    return fd;
}

// Everything the port delivers until `expected` bytes came or 5 s passed.
std::string sReceive(int fd, size_t expected) {
    const std::vector<uint8_t> bytes = testsupport::ReadUntil(fd, expected, 5s);
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(LpcRomPtyTest, PacedBytesTakeTheTimeOfTheHostsRate) {
    Start({}, true);
    const int fd = sOpenPort(path, B9600);
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(write(fd, "?", 1), 1);
    EXPECT_EQ(sReceive(fd, 14), "Synchronized\r\n");
    // 14 characters out at 9600 baud take 14.6 ms at the very least (the "?" may overlap them:
    // the line carries both directions at once).
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 14ms);
    EXPECT_LT(took, 1s);
    EXPECT_EQ(pty->Baud(), 9600u);
    // 14 characters in, echoed while they arrive, then "OK\r\n": about 18 character times.
    const auto again = std::chrono::steady_clock::now();
    ASSERT_EQ(write(fd, "Synchronized\r\n", 14), 14);
    EXPECT_EQ(sReceive(fd, 18), "Synchronized\r\nOK\r\n");
    EXPECT_GE(std::chrono::steady_clock::now() - again, 18ms);
    close(fd);
}

TEST_F(LpcRomPtyTest, AHangUpFaultDropsTheLine) {
    LpcIspConfig config;
    config.hangUpAfterLines = 1;
    Start(config);
    const int fd = sOpenPort(path, B115200);
    ASSERT_GE(fd, 0);
    const std::string talk = "?Synchronized\r\n14746\r\nA 0\r\nW 268439552 4\r\n";
    ASSERT_EQ(write(fd, talk.data(), talk.size()), static_cast<ssize_t>(talk.size()));
    EXPECT_EQ(sReceive(fd, 54), "Synchronized\r\nSynchronized\r\nOK\r\n14746\r\nOK\r\nA 0\r\n0\r\n0\r\n");
    ASSERT_EQ(write(fd, "$````\r\n", 7), 7);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pty->HungUp() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(pty->HungUp());
    char byte;
    EXPECT_LE(read(fd, &byte, 1), 0);  // the line is gone
    close(fd);
}

}  // namespace

namespace {

// Once the babble fault has fired, the line carries nothing but its text, paced or not, and
// keeps doing so for as long as the host reads.
TEST_F(LpcRomPtyTest, ABabbleFaultFillsTheLineAfterTheAutobaud) {
    for (const bool paced : {false, true}) {
        LpcIspConfig config;
        config.babbleAfterSync = "x";
        Start(config, paced);
        const int fd = sOpenPort(path, B115200);
        ASSERT_GE(fd, 0);
        const std::string talk = "?Synchronized\r\n14746\r\n";
        ASSERT_EQ(write(fd, talk.data(), talk.size()), static_cast<ssize_t>(talk.size()));
        const std::string sync = "Synchronized\r\nSynchronized\r\nOK\r\n14746\r\nOK\r\n";
        EXPECT_EQ(sReceive(fd, sync.size()), sync) << paced;
        ASSERT_EQ(write(fd, "N\r\n", 3), 3);
        EXPECT_EQ(sReceive(fd, 2000), std::string(2000, 'x')) << paced;
        close(fd);
        pty.reset();
    }
}

}  // namespace
