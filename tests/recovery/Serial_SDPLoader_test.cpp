// The UART transport on a pseudo-terminal: raw packets without the report ID, 8-byte replies,
// bounded writes, and open failures that name the port.

#include "Serial_SDPLoader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

class Pty {
public:
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        name = ptsname(master);
    }
    ~Pty() { close(master); }
    std::string ReadAll(int waitMs) {
        std::string out;
        pollfd p{master, POLLIN, 0};
        while (poll(&p, 1, waitMs) > 0) {
            char buffer[256];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, size_t(n));
        }
        return out;
    }
    int master;
    std::string name;
};

TEST(Serial_SDPLoaderReply, TheWordFollowsTheFirstFourBytes) {
    const struct { size_t size; size_t offset; bool found; uint32_t word; } rows[] = {
        {8, 0, true, 0x04030201}, {7, 0, false, 0}, {12, 0, true, 0x04030201},
        {12, 1, true, 0x05040302}, {11, 1, false, 0}, {100, 16, false, 0},
    };
    Serial_SDPLoader serial("unused");
    for (const auto& row : rows) {
        std::vector<uint8_t> reply(row.size);
        for (size_t i = 0; i < row.size; ++i) reply[i] = uint8_t(i >= 4 ? i - 3 : 0xEE);
        uint32_t word = 0;
        EXPECT_EQ(serial.getDataFromBuffer(reply, row.offset, word), row.found) << row.size;
        EXPECT_EQ(word, row.word);
    }
}

TEST(Serial_SDPLoaderOpen, FailuresNameThePort) {
    char dir[] = "sdp-open-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string plain = std::string(dir) + "/plain-file";
    close(open(plain.c_str(), O_CREAT | O_WRONLY, 0644));
    const std::string missing = std::string(dir) + "/missing";
    const struct { std::string path; std::string message; } rows[] = {
        {plain, "Not a serial port: " + plain},
        {missing, "Could not open serial port " + missing + ": No such file or directory"},
    };
    for (const auto& row : rows) {
        Serial_SDPLoader serial(row.path.c_str());
        EXPECT_FALSE(serial.init());
        EXPECT_EQ(serial.OpenError(), row.message);
    }
    unlink(plain.c_str());
    rmdir(dir);
}

TEST(Serial_SDPLoaderTransfer, PacketsGoOutWithoutTheReportIdAndRepliesComeBack) {
    Pty pty;
    Serial_SDPLoader serial(pty.name.c_str());
    ASSERT_TRUE(serial.init());
    EXPECT_EQ(serial.writeData({1, 5, 5, 0, 0}), 4);
    EXPECT_EQ(pty.ReadAll(100), std::string("\x05\x05\x00\x00", 4));

    const std::string reply("\x56\x78\x78\x56\x88\x88\x88\x88", 8);
    ASSERT_EQ(write(pty.master, reply.data(), reply.size()), 8);
    std::vector<uint8_t> buffer;
    EXPECT_EQ(serial.readData(buffer, 20), 8);
    uint32_t word = 0;
    ASSERT_TRUE(serial.getDataFromBuffer(buffer, 0, word));
    EXPECT_EQ(word, 0x88888888u);

    // A port that takes nothing fails the write instead of looping on it.
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> big(1 << 20, 0x5A);
    big[0] = 2;
    EXPECT_LT(serial.writeData(big), 0);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(Serial_SDPLoader::WRITE_STALL_LIMIT_MS));
    EXPECT_LT(elapsed, std::chrono::milliseconds(Serial_SDPLoader::WRITE_STALL_LIMIT_MS + 2000));
}

}  // namespace
