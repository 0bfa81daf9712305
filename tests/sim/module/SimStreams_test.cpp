// The simulated module's stream service: subscriptions with wildcards, the replies byte for byte,
// samples of every type and the byte transfer, the rate, refusals and silence.

#include "SimStreams.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "SimTestSupport.h"

namespace {

using namespace sim::tessaline;
using namespace std::chrono_literals;
using simtest::Bytes;
using simtest::Hex;

class SimStreamsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        module = std::make_unique<SimModule>();
        module->Attach(host.Sink());
        streams = SimStreams::Install(*module);
        // DefaultSources supplies the values that Emit samples below. Without them, no option used
        // in these tests would have data.
        for (const SimStreamSource& source : SimStreams::DefaultSources()) streams->AddSource(source);
    }
    void TearDown() override { module.reset(); }
    std::string Exchange(const std::string& hex) {
        return simtest::Exchange(*module, host, hex);
    }
    // What the module sends for one emitted sample, with the 8 time-stamp bytes blanked.
    std::string Sample(uint8_t option, size_t timeStampAt) {
        host.Clear();
        EXPECT_EQ(streams->Emit(3, option, 0), 1u);
        EXPECT_TRUE(module->WaitIdle(10s));
        std::vector<uint8_t> bytes = host.Bytes();
        for (size_t i = 0; i < 8 && timeStampAt + i < bytes.size(); ++i) bytes[timeStampAt + i] = 0;
        return Hex(bytes);
    }

    simtest::ByteRecorder host;
    std::unique_ptr<SimModule> module;
    std::shared_ptr<SimStreams> streams;
};

// Subscription keys are the four bytes after index 20, packed big-endian, so 02 03 1B 00 becomes
// 0x02031B00. A key with FF is stored as its own key, not expanded. The 41 get answers 00 before
// anything is subscribed and 01 after.
TEST_F(SimStreamsTest, SubscriptionsWithWildcardsAndTheirReplies) {
    EXPECT_EQ(Exchange("02 03 5D 41 20"), "02 04 5D 01 00 00");
    EXPECT_EQ(Exchange("02 07 5D 81 20 02 03 1B 00"), "02 07 5D C1 00 02 03 1B 00");
    EXPECT_EQ(Exchange("02 07 5D 81 20 02 03 FF 00"), "02 07 5D C1 00 02 03 FF 00");
    EXPECT_EQ(streams->Subscriptions(), (std::set<uint32_t>{0x02031B00, 0x0203FF00}));
    EXPECT_EQ(Exchange("02 03 5D 41 20"), "02 04 5D 01 00 01");
    // The wildcard's unsubscription takes every key it matches.
    EXPECT_EQ(Exchange("02 07 5D 82 20 02 03 FF 00"), "02 07 5D C2 00 02 03 FF 00");
    EXPECT_TRUE(streams->Subscriptions().empty());
    // With nothing subscribed, Emit sends no sample even for an option that has a source.
    EXPECT_EQ(streams->Emit(3, 27, 0), 0u);
    // An unknown option is refused with 80 and 1D, with the reply bit added to its option byte (99
    // to D9).
    EXPECT_EQ(Exchange("02 03 5D 99 20"), "02 04 5D D9 80 1D");  // unknown option
}

TEST_F(SimStreamsTest, SamplesOfEveryTypeAndTheByteTransfer) {
    // A single subscription with FF in its last three bytes covers every sample emitted below.
    Exchange("02 07 5D 81 20 02 FF FF FF");
    // address, length, command, option, 0x40 | index, type, [sub-index], time stamp, value, 0
    EXPECT_EQ(Sample(4, 6), "02 0E 03 04 40 01 00 00 00 00 00 00 00 00 01 00");
    // Length counts the bytes after itself: 0F is 15 here, one more than option 4's 0E, for a
    // value one byte wider. 13 88 is 5000.
    EXPECT_EQ(Sample(12, 6), "02 0F 03 0C 40 02 00 00 00 00 00 00 00 00 13 88 00");
    EXPECT_EQ(Sample(27, 6), "02 11 03 1B 40 03 00 00 00 00 00 00 00 00 00 00 61 A8 00");
    EXPECT_EQ(Sample(41, 7), "02 0F 03 29 40 05 01 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(Sample(21, 7), "02 10 03 15 40 06 02 00 00 00 00 00 00 00 00 01 2C 00");
    EXPECT_EQ(Sample(22, 7), "02 12 03 16 40 07 03 00 00 00 00 00 00 00 00 00 01 86 A0 00");
    // The second sample of option 27 reads 61 A9, one more than the first sample's 61 A8 (25000).
    EXPECT_EQ(Sample(27, 6), "02 11 03 1B 40 03 00 00 00 00 00 00 00 00 00 00 61 A9 00");
    // The 40-byte name: 24 bytes with "more follow", then 16 with sequence 1.
    const std::vector<uint8_t> bytes = [&] {
        host.Clear();
        streams->Emit(3, 32, 0);
        module->WaitIdle(10s);
        return host.Bytes();
    }();
    ASSERT_EQ(bytes.size(), 2u + 28 + 2 + 20);
    EXPECT_EQ(Hex({bytes.begin(), bytes.begin() + 5}), "02 1C 03 20 40");
    EXPECT_EQ(bytes[29], 0x80);
    EXPECT_EQ(Hex({bytes.begin() + 30, bytes.begin() + 35}), "02 14 03 20 40");
    EXPECT_EQ(bytes.back(), 0x01);
}

TEST_F(SimStreamsTest, TimeStampsAreMonotonicMicroseconds) {
    Exchange("02 07 5D 81 20 02 03 1B 00");
    // The 8 bytes from offset 6 are read as one big-endian number. After a 20 ms sleep they must
    // have grown by at least 20000, which fits a count in microseconds. The 2,000,000 ceiling
    // allows for scheduling delay.
    auto stamp = [&] {
        host.Clear();
        streams->Emit(3, 27, 0);
        module->WaitIdle(10s);
        const std::vector<uint8_t> b = host.Bytes();
        uint64_t value = 0;
        for (size_t i = 6; i < 14; ++i) value = value << 8 | b[i];
        return value;
    };
    const uint64_t first = stamp();
    std::this_thread::sleep_for(20ms);
    const uint64_t second = stamp();
    EXPECT_GE(second - first, 20000u);
    EXPECT_LT(second - first, 2000000u);
}

// Each rate runs for 200 ms: 2000/s should give about 400 samples, bounded by 200 and 1000, and
// 200/s about 40, bounded by 20 and 100. Each option-27 sample is 2 + 0x11 = 19 bytes, so the byte
// total must equal samples times 19. That also shows no unsubscribed value was sent.
TEST_F(SimStreamsTest, TheRateSendsSamplesOfSubscribedValuesOnly) {
    Exchange("02 07 5D 81 20 02 03 1B 00");
    // 2000/s is two samples a tick; 200/s is one every fifth tick, which must add up too.
    const struct {
        uint32_t rate;
        uint64_t atLeast, below;
    } cases[] = {{2000, 200, 1000}, {200, 20, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        host.Clear();
        const uint64_t before = streams->SamplesSent();
        streams->SetRate(c.rate);
        std::this_thread::sleep_for(200ms);
        streams->SetRate(0);
        // SetRate(0) stops the ticks. WaitIdle lets samples already queued reach the host before
        // they are counted.
        ASSERT_TRUE(module->WaitIdle(10s));
        const uint64_t sent = streams->SamplesSent() - before;
        EXPECT_GT(sent, c.atLeast);
        EXPECT_LT(sent, c.below);
        EXPECT_EQ(host.Bytes().size(), sent * 19);  // option 27 samples only
    }
}

// A set error refuses the subscription with 80 05 and records nothing. Silence drops the request
// with no reply and also records nothing.
TEST_F(SimStreamsTest, RefusalsAndSilence) {
    streams->SetError(aErrBusy);
    EXPECT_EQ(Exchange("02 07 5D 81 20 02 03 1B 00"), "02 04 5D C1 80 05");
    EXPECT_TRUE(streams->Subscriptions().empty());
    streams->SetError(aErrNone);
    streams->SetSilent(true);
    EXPECT_EQ(Exchange("02 07 5D 81 20 02 03 1B 00"), "");
    EXPECT_TRUE(streams->Subscriptions().empty());
}

}  // namespace
