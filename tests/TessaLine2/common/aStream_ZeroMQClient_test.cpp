#include "aStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

// The server's end: a router socket on 127.0.0.1 that the test drives frame by frame.
class FakeServer {
  public:
    FakeServer() {
        router_ = zsock_new(ZMQ_ROUTER);
        port_ = zsock_bind(router_, "tcp://127.0.0.1:*");
        zsock_set_rcvtimeo(router_, 5000);
    }
    ~FakeServer() {
        zframe_destroy(&identity_);
        zsock_destroy(&router_);
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    uint16_t Port() const { return static_cast<uint16_t>(port_); }

    // The frames of the next message a client sent (its identity is kept for the answers);
    // none on time-out.
    std::vector<Bytes> Receive() {
        std::vector<Bytes> frames;
        zmsg_t* message = zmsg_recv(router_);
        if (!message) return frames;
        zframe_destroy(&identity_);
        identity_ = zmsg_pop(message);
        while (zframe_t* frame = zmsg_pop(message)) {
            frames.emplace_back(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
            zframe_destroy(&frame);
        }
        zmsg_destroy(&message);
        return frames;
    }

    // Sends one frame to the client last heard from.
    void Send(const Bytes& bytes) {
        zframe_t* identity = zframe_dup(identity_);
        zframe_send(&identity, router_, ZFRAME_MORE);
        zframe_t* frame = zframe_new(bytes.data(), bytes.size());
        zframe_send(&frame, router_, 0);
    }

  private:
    zsock_t* router_ = nullptr;
    zframe_t* identity_ = nullptr;
    int port_ = -1;
};

class ClientStream : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GT(server_.Port(), 0);
        ASSERT_EQ(aStream_CreateClient(kLoopback, server_.Port(), &stream_), aErrNone);
        // The router learns the client's identity from its first frame.
        const uint8_t hello[] = {0x02, 0x00};
        ASSERT_EQ(aStream_Write(stream_, hello, sizeof hello), aErrNone);
        ASSERT_EQ(server_.Receive(), std::vector<Bytes>{Bytes(hello, hello + 2)});
    }
    void TearDown() override { EXPECT_EQ(aStream_Destroy(&stream_), aErrNone); }

    // `count` bytes, one get each.
    Bytes Get(size_t count) {
        Bytes bytes;
        for (size_t i = 0; i < count; ++i) {
            uint8_t byte = 0;
            const aErr err = aStream_Read(stream_, &byte, 1);
            EXPECT_EQ(err, aErrNone) << "get " << i;
            if (err != aErrNone) break;
            bytes.push_back(byte);
        }
        return bytes;
    }

    FakeServer server_;
    aStreamRef stream_ = nullptr;
};

// Frames the server sends, and the bytes the gets return: frames are served whole, in order,
// never merged with or split from the next one; an empty frame gives nothing.
struct FrameCase {
    const char* name;
    std::vector<Bytes> frames;
    Bytes expected;
};

class ClientStreamFrames : public ClientStream, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(ClientStreamFrames, GetServesEachFrameByteByByte) {
    for (const Bytes& frame : GetParam().frames) server_.Send(frame);
    EXPECT_EQ(Get(GetParam().expected.size()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ClientStreamFrames,
    ::testing::Values(
        FrameCase{"FiveByteFrameIsFiveGetsThenTheNextFrame",
                  {{0x02, 0x03, 0x10, 0x11, 0x12}, {0x04, 0x00}},
                  {0x02, 0x03, 0x10, 0x11, 0x12, 0x04, 0x00}},
        FrameCase{"EmptyFrameIsSkipped", {{}, {0x02, 0x01, 0x7F}}, {0x02, 0x01, 0x7F}},
        FrameCase{"BatchFrameOfTwoPackets",
                  {{0x02, 0x01, 0x01, 0x02, 0x01, 0x02}},
                  {0x02, 0x01, 0x01, 0x02, 0x01, 0x02}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientStream, EachWriteOfTwoOrMoreBytesIsOneFrame) {
    const Bytes packet{0x02, 0x03, 0x05, 0x06, 0x07};
    const Bytes probe{0xAD, 0x00};
    ASSERT_EQ(aStream_Write(stream_, packet.data(), packet.size()), aErrNone);
    ASSERT_EQ(aStream_Write(stream_, probe.data(), probe.size()), aErrNone);
    EXPECT_EQ(server_.Receive(), std::vector<Bytes>{packet});
    EXPECT_EQ(server_.Receive(), std::vector<Bytes>{probe});
}

TEST_F(ClientStream, SingleBytesAreNotWritten) {
    const uint8_t byte = 0x02;
    EXPECT_EQ(aStream_Write(stream_, &byte, 1), aErrUnimplemented);
}

TEST_F(ClientStream, InterruptLetsAWaitingGetGoAtOnce) {
    std::thread interrupter([this] {
        std::this_thread::sleep_for(milliseconds(50));
        aStream_Interrupt(stream_, true);
    });
    const auto start = Clock::now();
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream_, &byte, 1), aErrNotReady);
    interrupter.join();
    EXPECT_LT(ElapsedMs(start), 500);
    // Until resumed, gets answer at once; afterwards frames are served again.
    EXPECT_EQ(aStream_Read(stream_, &byte, 1), aErrNotReady);
    ASSERT_EQ(aStream_Interrupt(stream_, false), aErrNone);
    server_.Send({0x02, 0x00});
    EXPECT_EQ(Get(2), (Bytes{0x02, 0x00}));
}

TEST(ClientStreamWithoutServer, IsMadeAndGetsAreNotReadyOncePerSecond) {
    // Port 9 on loopback in the test's own namespace: nothing listens there.
    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateClient(kLoopback, 9, &stream), aErrNone);
    const uint8_t packet[] = {0x02, 0x00};
    EXPECT_EQ(aStream_Write(stream, packet, sizeof packet), aErrNone);  // lost, not an error
    const auto start = Clock::now();
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    const long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 900);
    EXPECT_LT(elapsed, 1500);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST(ClientStreamCreation, NullOutputIsRefused) {
    EXPECT_EQ(aStream_CreateClient(kLoopback, 9, nullptr), aErrParam);
}

}  // namespace
