// The in-process pipe: the host's aStream on a simulated module.

#include "SimPipeStream.h"

#include <gtest/gtest.h>
#include <time.h>

#include <memory>

#include "SimTestSupport.h"

namespace {

using namespace sim::tessaline;
using namespace std::chrono_literals;
using simtest::Bytes;
using simtest::Hex;

using Clock = std::chrono::steady_clock;

// CPU time used by the calling thread alone, so a test can tell a blocking wait from a busy loop.
// Seconds and nanoseconds are summed into one duration.
std::chrono::nanoseconds sThreadCpuTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

class SimPipeStreamTest : public ::testing::Test {
  protected:
    // The module is held by shared_ptr because CreatePipeStream shares ownership of it (see
    // TheStreamKeepsTheModuleAlive). The ASSERTs stop the test before any stream call is made on a
    // failed create.
    void SetUp() override {
        module = std::make_shared<SimModule>();
        ASSERT_EQ(CreatePipeStream(module, &stream), aErrNone);
        ASSERT_NE(stream, nullptr);
    }
    // The guard is needed because some tests destroy the stream themselves. aStream_Destroy nulls
    // the ref, so TearDown then skips it.
    void TearDown() override {
        if (stream) {
            EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
        }
    }

    void Write(const std::string& hex) {
        std::vector<uint8_t> bytes = Bytes(hex);
        ASSERT_EQ(aStream_Write(stream, bytes.data(), bytes.size()), aErrNone);
    }
    // Reads `count` bytes the way the link engine does: wait for readability, then get.
    std::string Read(size_t count) { return Hex(simtest::ReadUntil(stream, count)); }

    std::shared_ptr<SimModule> module;
    aStreamRef stream = nullptr;
};

TEST_F(SimPipeStreamTest, CarriesAProbeAndItsAnswer) {
    // The probe AD 00 is answered with 02 00. AF 01 01 is never read back, so WaitIdle lets the
    // module finish handling it before ForceRoute is checked.
    Write("AD 00");
    EXPECT_EQ(Read(2), "02 00");
    Write("AF 01 01");
    EXPECT_TRUE(module->WaitIdle(10s));
    EXPECT_EQ(module->ForceRoute(), std::optional<bool>(true));
}

TEST_F(SimPipeStreamTest, SingleBytePutsReachTheModule) {
    const uint8_t probe[] = {0xAD, 0x00};
    // aStream_Write sends a single byte through put.
    ASSERT_EQ(aStream_Write(stream, &probe[0], 1), aErrNone);
    ASSERT_EQ(aStream_Write(stream, &probe[1], 1), aErrNone);
    EXPECT_EQ(Read(2), "02 00");
}

// With nothing pending, a one-byte read returns aErrNotReady instead of blocking. The one-second
// bound only catches a read that waits.
TEST_F(SimPipeStreamTest, GetAnswersNotReadyAtOnceWhenNothingWaits) {
    uint8_t byte = 0;
    const auto start = Clock::now();
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(SimPipeStreamTest, WaitBlocksUpToItsBoundWithoutSpinning) {
    const auto start = Clock::now();
    const auto cpuStart = sThreadCpuTime();
    EXPECT_EQ(aStream_WaitReadable(stream, 300), aErrTimeout);
    EXPECT_GE(Clock::now() - start, 300ms);
    // A spinning wait would burn most of the 300 ms.
    EXPECT_LT(sThreadCpuTime() - cpuStart, 100ms);
}

// The send is scheduled 20 ms ahead so the wait is already blocking when it lands. The 30 s bound
// against the 20 s check shows the wait ended on data, not on its timeout.
TEST_F(SimPipeStreamTest, WaitEndsWhenTheModuleSends) {
    module->Schedule(20ms, [this] { module->Send(SimPacket{0x02, {0x00, 0x00}}); });
    const auto start = Clock::now();
    EXPECT_EQ(aStream_WaitReadable(stream, 30000), aErrNone);
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_EQ(Read(4), "02 02 00 00");
}

// Bytes sent before Disconnect stay readable. Once they are drained, reads and writes fail with
// aErrConnection, while WaitReadable returns at once so the caller reaches a read that reports the
// error.
TEST_F(SimPipeStreamTest, AModuleDisconnectBreaksThePipeAfterWhatWasSent) {
    Write("AD 00");
    ASSERT_TRUE(module->WaitIdle(10s));
    module->Disconnect();
    EXPECT_EQ(aStream_WaitReadable(stream, 30000), aErrNone);
    EXPECT_EQ(Read(2), "02 00");  // delivered before the hang-up
    uint8_t byte;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrConnection);
    const uint8_t probe[] = {0xAD, 0x00};
    EXPECT_EQ(aStream_Write(stream, probe, 2), aErrConnection);
    const auto start = Clock::now();
    EXPECT_EQ(aStream_WaitReadable(stream, 30000), aErrNone);  // get has an error to report
    EXPECT_LT(Clock::now() - start, 20s);
}

// Destroy takes the ref by address, nulls it and detaches the module from the pipe.
TEST_F(SimPipeStreamTest, DestroyingTheStreamDetachesTheModule) {
    EXPECT_TRUE(module->IsAttached());
    ASSERT_EQ(aStream_Destroy(&stream), aErrNone);
    EXPECT_EQ(stream, nullptr);
    EXPECT_FALSE(module->IsAttached());
}

// After the test drops its own reference, the stream's share keeps the module answering.
// Destroying the stream releases the last reference.
TEST_F(SimPipeStreamTest, TheStreamKeepsTheModuleAlive) {
    std::weak_ptr<SimModule> weak = module;
    module.reset();
    ASSERT_FALSE(weak.expired());
    Write("AD 00");
    EXPECT_EQ(Read(2), "02 00");
    ASSERT_EQ(aStream_Destroy(&stream), aErrNone);
    EXPECT_TRUE(weak.expired());
}

// A null module and a null out pointer are each rejected with aErrParam.
TEST(SimPipeStream, RefusesMissingArguments) {
    aStreamRef stream = nullptr;
    EXPECT_EQ(CreatePipeStream(nullptr, &stream), aErrParam);
    EXPECT_EQ(CreatePipeStream(std::make_shared<SimModule>(), nullptr), aErrParam);
}

}  // namespace
