// The serial-download client's packets and results, over a transport double that records what
// is sent and plays back scripted ROM replies (8-byte UART-style replies, word at offset 4).

#include "SDPLoader.h"

#include <deque>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Shared by reference between the test and its transport; "sent" keeps every packet in order.
struct Script {
    std::vector<Bytes> sent;
    std::deque<Bytes> replies;  // one per readData with a timeout; an empty one is silence
    // Whether a 0 ms poll made during the image finds bytes.
    bool speakDuringData = false;
};

class ScriptedTransport : public SDPLoader_Interface {
public:
    explicit ScriptedTransport(Script& script, bool opens = true) : s(script), opens(opens) {}
    bool init() override { return opens; }
    ssize_t writeData(const Bytes& packet) override {
        s.sent.push_back(packet);
        return ssize_t(packet.size());
    }
    ssize_t readData(Bytes& buffer, int timeoutMs) override {
        // A 0 ms read is a poll. It never consumes a scripted reply, and it finds eight 0x12 bytes
        // only when speakDuringData is set.
        if (timeoutMs == 0) {
            if (!s.speakDuringData) return 0;
            buffer.assign(8, 0x12);
            return 8;
        }
        // Once the script is used up, every read is silence (0 bytes).
        if (s.replies.empty()) return 0;
        Bytes reply = s.replies.front();
        s.replies.pop_front();
        // The reply is appended to whatever the buffer already holds.
        buffer.insert(buffer.end(), reply.begin(), reply.end());
        return ssize_t(reply.size());
    }
    bool getDataFromBuffer(const Bytes& buffer, size_t offset, uint32_t& word) const override {
        // Matches the 8-byte replies, where the word sits at 4 + offset. The buffer needs (offset
        // + 2) * 4 bytes, so offset 0 needs 8. The word is ORed in, so callers must start it at 0.
        if (offset > 15 || buffer.size() < (offset + 2) * 4) return false;
        word |= uint32_t(buffer[4 + offset]) | uint32_t(buffer[5 + offset]) << 8 |
                uint32_t(buffer[6 + offset]) << 16 | uint32_t(buffer[7 + offset]) << 24;
        return true;
    }

private:
    Script& s;
    bool opens;
};

// Four header bytes are followed by the word, least significant byte first.
Bytes Reply(uint32_t word) {
    return {0x56, 0x78, 0x78, 0x56, uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16),
            uint8_t(word >> 24)};
}

Bytes Zeros(size_t n) { return Bytes(n, 0); }

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each packet is 17 bytes: report id 1, the command twice, a big-endian address, a format byte, a
// big-endian count, and zero padding. For example, a count of 5000 becomes 0x13 0x88.
TEST(SDPLoaderPackets, CommandPacketsAsTheRomExpectsThem) {
    const struct { Bytes packet; Bytes expected; } rows[] = {
        {SDPLoader::commandPacket(SDPLoader::ERROR_STATUS, 0, 0, 0), Concat({1, 5, 5}, Zeros(14))},
        {SDPLoader::commandPacket(SDPLoader::WRITE_FILE, 0x20000000, 0x20, 5000),
         Concat({1, 4, 4, 0x20, 0, 0, 0, 0x20, 0, 0, 0x13, 0x88}, Zeros(5))},
        {SDPLoader::commandPacket(SDPLoader::JUMP_ADDRESS, 0x20000400, 0, 0),
         Concat({1, 0x0B, 0x0B, 0x20, 0, 4, 0}, Zeros(10))},
        {SDPLoader::commandPacket(SDPLoader::READ_REGISTER, 0x401F4410, 0x20, 4),
         Concat({1, 1, 1, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4}, Zeros(5))},
    };
    for (const auto& row : rows) EXPECT_EQ(row.packet, row.expected);
}

// Without a transport, init gives aErrMemory. A null transport and a second transport are both
// refused, and a refused unique_ptr is not moved from. A transport whose init fails gives aErrIO.
TEST(SDPLoaderSetup, TakesExactlyOneTransport) {
    Script script;
    SDPLoader loader;
    EXPECT_EQ(loader.init(), aErrMemory);
    std::unique_ptr<SDPLoader_Interface> none;
    EXPECT_FALSE(loader.setLoader(std::move(none)));
    auto first = std::make_unique<ScriptedTransport>(script);
    EXPECT_TRUE(loader.setLoader(std::move(first)));
    std::unique_ptr<SDPLoader_Interface> second = std::make_unique<ScriptedTransport>(script, false);
    EXPECT_FALSE(loader.setLoader(std::move(second)));
    EXPECT_NE(second, nullptr) << "a refused transport stays with the caller";
    EXPECT_EQ(loader.init(), aErrNone) << "the first transport is still in place";

    SDPLoader closed;
    closed.setLoader(std::make_unique<ScriptedTransport>(script, false));
    EXPECT_EQ(closed.init(), aErrIO);
}

// The first reply answers the status query and the second is the completion word. 5000 bytes go as
// four reports of 1024 data bytes and one of 904, each with a DATA_REPORT byte in front, hence
// sizes of 1025 and 905.
TEST(SDPLoaderWrite, SendsTheImageInReportsOfAtMost1024Bytes) {
    Script script;
    script.replies = {Reply(0x12345678), Reply(SDPLoader::WRITE_COMPLETE)};
    SDPLoader loader;
    loader.setLoader(std::make_unique<ScriptedTransport>(script));
    Bytes image(5000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
    ASSERT_EQ(loader.writeLoader(image, 0x20000000), 0);
    ASSERT_EQ(script.sent.size(), 2u + 5u);
    EXPECT_EQ(script.sent[0], SDPLoader::commandPacket(SDPLoader::ERROR_STATUS, 0, 0, 0));
    EXPECT_EQ(script.sent[1], SDPLoader::commandPacket(SDPLoader::WRITE_FILE, 0x20000000, 0x20, 5000));
    Bytes received;
    const size_t sizes[] = {1025, 1025, 1025, 1025, 905};
    for (size_t i = 0; i < 5; ++i) {
        const Bytes& packet = script.sent[2 + i];
        EXPECT_EQ(packet.size(), sizes[i]);
        EXPECT_EQ(packet[0], SDPLoader::DATA_REPORT);
        received.insert(received.end(), packet.begin() + 1, packet.end());
    }
    EXPECT_EQ(received, image);
}

// Code 2 is a silent ROM, 3 is bytes found by a poll during the image, and 4 is a wrong or short
// completion reply. In the last row, two silent reads before the status reply do not fail the
// write.
TEST(SDPLoaderWrite, EachRomFaultHasItsCode) {
    const struct { std::deque<Bytes> replies; bool speaks; int expected; } rows[] = {
        {{}, false, 2},                                              // silent ROM
        {{Reply(0x12345678)}, true, 3},                              // speaks during the image
        {{Reply(0x12345678), Reply(0x12345678)}, false, 4},          // wrong completion word
        {{Reply(0x12345678), Bytes{1, 2, 3}}, false, 4},             // short completion reply
        {{Bytes{}, Bytes{}, Reply(0), Reply(SDPLoader::WRITE_COMPLETE)}, false, 0},  // late ack
    };
    for (const auto& row : rows) {
        Script script;
        script.replies = row.replies;
        script.speakDuringData = row.speaks;
        SDPLoader loader;
        loader.setLoader(std::make_unique<ScriptedTransport>(script));
        EXPECT_EQ(loader.writeLoader(Bytes(2048, 0xAB), 0x20000000), row.expected);
    }
}

// No reply is scripted, yet exactly one JUMP_ADDRESS packet must go out.
TEST(SDPLoaderStart, JumpsToTheEntry) {
    Script script;
    SDPLoader loader;
    loader.setLoader(std::make_unique<ScriptedTransport>(script));
    loader.startLoader(0x20000400);
    ASSERT_EQ(script.sent.size(), 1u);
    EXPECT_EQ(script.sent[0], SDPLoader::commandPacket(SDPLoader::JUMP_ADDRESS, 0x20000400, 0, 0));
}

// Every packet that goes out or comes in is dumped to the debug log: the image's data packets,
// what a 0 ms poll during the image finds, and the reply to the jump.
TEST(SDPLoaderTrace, DumpsEveryPacketSentOrReceived) {
    // Dumps are hex bytes separated by spaces, with no leading zero on small values. The first
    // dump is the DATA_REPORT byte followed by the four image bytes.
    const struct { const char* name; bool speaks; std::vector<std::string> dumps; } rows[] = {
        {"data packets and the jump reply", false,
         {"2 1 2 3 4 \n", "56 78 78 56 88 88 88 88 \n", "56 78 78 56 EF BE AD DE \n"}},
        {"what a poll during the image finds", true, {"12 12 12 12 12 12 12 12 \n"}},
    };
    for (const auto& row : rows) {
        Script script;
        script.replies = {Reply(0x12345678), Reply(SDPLoader::WRITE_COMPLETE), Reply(0xDEADBEEF)};
        script.speakDuringData = row.speaks;
        SDPLoader loader;
        loader.setLoader(std::make_unique<ScriptedTransport>(script));
        // Created after setup, so it captures only the write and the jump.
        testsupport::LogCapture log(DEBUG_iMXSerial);
        loader.writeLoader(Bytes{1, 2, 3, 4}, 0x20000000);
        loader.startLoader(0x20000400);
        for (const std::string& dump : row.dumps)
            EXPECT_NE(log.Text().find(dump), std::string::npos) << row.name << ": " << dump;
    }
}

// After a status reply, the first fuse word becomes the low half and the second the high half. A
// silent ROM gives 2. A short second reply gives 7, with the low word already stored in "out".
TEST(SDPLoaderFingerprint, ReadsBothFuseWords) {
    const struct { std::deque<Bytes> replies; int expected; uint64_t value; } rows[] = {
        {{Reply(0), Reply(0x89ABCDEF), Reply(0x01234567)}, 0, 0x0123456789ABCDEFull},
        {{}, 2, 0},
        {{Reply(0), Reply(0x89ABCDEF), Bytes{1}}, 7, 0x89ABCDEF},
    };
    for (const auto& row : rows) {
        Script script;
        script.replies = row.replies;
        SDPLoader loader;
        loader.setLoader(std::make_unique<ScriptedTransport>(script));
        uint64_t out = 0;
        EXPECT_EQ(loader.getFingerprint(out), row.expected);
        EXPECT_EQ(out, row.value);
    }
}

}  // namespace
