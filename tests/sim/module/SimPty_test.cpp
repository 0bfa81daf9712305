// The pty front end, opened the way a host opens a serial port.

#include "SimPty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <memory>

#include "SimTestSupport.h"
#include "aStream_Serial.h"

namespace {

using namespace sim::tessaline;
using namespace std::chrono_literals;
using simtest::Bytes;
using simtest::Hex;

using Clock = std::chrono::steady_clock;

// The slave side opened raw, as a serial port.
class SerialHost {
  public:
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal. cfmakeraw turns off
    // line editing and echo, which would otherwise alter the binary packets. If open fails, fd_
    // stays -1 and Open() reports false.
    explicit SerialHost(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios settings{};
        if (fd_ >= 0 && tcgetattr(fd_, &settings) == 0) {
            cfmakeraw(&settings);
            tcsetattr(fd_, TCSANOW, &settings);
        }
    }
    ~SerialHost() {
        if (fd_ >= 0) close(fd_);
    }
    bool Open() const { return fd_ >= 0; }

    // This is true only if the whole packet goes out in one write, so a short write counts as
    // failure.
    bool Send(const std::string& hex) {
        std::vector<uint8_t> bytes = Bytes(hex);
        return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    std::string Receive(size_t count) { return Hex(testsupport::ReadUntil(fd_, count, 10s)); }
    // True when the line was hung up within 10 s.
    bool HungUp() {
        // POLLHUP, or a read returning zero or less, counts as a hang-up. A timeout, or a byte of
        // real data, does not.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        if (p.revents & POLLHUP) return true;
        uint8_t byte;
        return read(fd_, &byte, 1) <= 0;
    }

  private:
    int fd_ = -1;
};

class SimPtyTest : public ::testing::Test {
  protected:
    // Open must succeed and publish a slave path before any test can open the port.
    void SetUp() override {
        module = std::make_shared<SimModule>();
        pty = std::make_unique<SimPty>(module);
        ASSERT_EQ(pty->Open(), aErrNone);
        ASSERT_FALSE(pty->SlavePath().empty());
    }

    std::shared_ptr<SimModule> module;
    std::unique_ptr<SimPty> pty;
};

TEST_F(SimPtyTest, AnswersAProbeOnTheSlaveSide) {
    SerialHost host(pty->SlavePath());
    ASSERT_TRUE(host.Open());
    // The route packet and the probe go in one write. Only the probe's 02 00 is read back, and
    // ForceRoute shows the first packet was handled too.
    ASSERT_TRUE(host.Send("AF 01 01 AD 00"));
    EXPECT_EQ(host.Receive(2), "02 00");
    EXPECT_EQ(module->ForceRoute(), std::optional<bool>(true));
}

// Two rounds check that the library's serial stream can open, use and close the same slave more
// than once. The module's stats count both probes.
TEST_F(SimPtyTest, TheLibrarysSerialStreamOpensItAgainAndAgain) {
    for (int round = 0; round < 2; ++round) {
        aStreamRef stream = nullptr;
        ASSERT_EQ(
            aStream_CreateSerial(pty->SlavePath().c_str(), aSerialBaud115200, false, 0, 0, &stream),
            aErrNone);
        const uint8_t probe[] = {0xAD, 0x00};
        ASSERT_EQ(aStream_Write(stream, probe, 2), aErrNone);
        EXPECT_EQ(Hex(simtest::ReadUntil(stream, 2)), "02 00") << "round " << round;
        EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    }
    EXPECT_EQ(module->Stats().probesAnswered, 2u);
}

// Close hangs up the host side, clears the slave path and detaches the module. Open then makes a
// new line, and a second Open while it is open returns aErrBusy.
TEST_F(SimPtyTest, CloseHangsUpAndOpenMakesAFreshLine) {
    SerialHost host(pty->SlavePath());
    ASSERT_TRUE(host.Open());
    pty->Close();
    EXPECT_FALSE(pty->IsOpen());
    EXPECT_TRUE(pty->SlavePath().empty());
    EXPECT_FALSE(module->IsAttached());
    EXPECT_TRUE(host.HungUp());

    ASSERT_EQ(pty->Open(), aErrNone);
    EXPECT_EQ(pty->Open(), aErrBusy);
    SerialHost again(pty->SlavePath());
    ASSERT_TRUE(again.Open());
    ASSERT_TRUE(again.Send("AD 00"));
    EXPECT_EQ(again.Receive(2), "02 00");
}

// Here the module side hangs up. IsOpen turns false only later, so the loop polls it for up to 10
// s before reopening.
TEST_F(SimPtyTest, AModuleDisconnectHangsUpTheLine) {
    SerialHost host(pty->SlavePath());
    ASSERT_TRUE(host.Open());
    module->Disconnect();
    EXPECT_TRUE(host.HungUp());
    const auto deadline = Clock::now() + 10s;
    while (pty->IsOpen() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(pty->IsOpen());
    ASSERT_EQ(pty->Open(), aErrNone);  // collects the old line's thread first
}

// 200 writes of 1024 bytes make 204800 bytes with no reader. WaitIdle must still return true, and
// BytesLost counts what the line could not hold.
TEST_F(SimPtyTest, OutputNobodyReadsIsLostWithoutBlockingTheModule) {
    // No host has the port open: the line fills up and the rest is lost, as on a serial line.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(module->SendRaw(std::vector<uint8_t>(1024, 0x55)), aErrNone);
    EXPECT_TRUE(module->WaitIdle(30s));
    EXPECT_GT(pty->BytesLost(), 0u);

    // A host that opens the port afterwards starts clean and is answered.
    aStreamRef stream = nullptr;
    ASSERT_EQ(
        aStream_CreateSerial(pty->SlavePath().c_str(), aSerialBaud115200, false, 0, 0, &stream),
        aErrNone);
    const uint8_t probe[] = {0xAD, 0x00};
    ASSERT_EQ(aStream_Write(stream, probe, 2), aErrNone);
    EXPECT_EQ(Hex(simtest::ReadUntil(stream, 2)), "02 00");
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

}  // namespace
