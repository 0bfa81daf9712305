// The serial download ROM core, driven with command bytes and checked against exact replies.

#include "ImxSdpRom.h"

#include <gtest/gtest.h>

namespace {

using namespace sim::imx;

// A command: type, address, format, count, data, all big-endian in 16 bytes.
std::vector<uint8_t> sCommand(uint16_t type, uint32_t address, uint8_t format, uint32_t count,
                              uint32_t data = 0) {
    // Builds 16 bytes: 2 of type, 4 of address, 1 of format, 4 of count, 4 of data and one pad
    // byte. Each multi-byte field goes most significant byte first.
    std::vector<uint8_t> c = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
    for (uint32_t v : {address}) for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<uint8_t>(v >> s));
    c.push_back(format);
    for (uint32_t v : {count, data}) for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<uint8_t>(v >> s));
    c.push_back(0);
    return c;
}

// Reply words go the other way, least significant byte first: sWord(0x11223344) gives 44 33 22 11.
std::vector<uint8_t> sWord(uint32_t w) {
    return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
            static_cast<uint8_t>(w >> 24)};
}

// An image vector table at the start of `image`, its entry at `entry`.
void sPutIvt(std::vector<uint8_t>& image, uint32_t entry) {
    // Only the header and the entry word are set; the rest of the table stays as the caller filled
    // it, which is zeros in these tests.
    const uint8_t header[4] = {0xD1, 0x00, 0x20, 0x41};
    std::copy(header, header + 4, image.begin());
    const std::vector<uint8_t> e = sWord(entry);
    std::copy(e.begin(), e.end(), image.begin() + 4);
}

// Sends a write file command, then the bytes in chunks of at most 1024. It stops as soon as any
// call returns a reply, whether a refusal at the command or the completion after the last byte.
std::vector<ImxReply> sWriteFile(ImxSdpRom& rom, uint32_t address, const std::vector<uint8_t>& bytes) {
    std::vector<ImxReply> replies =
        rom.Command(sCommand(0x0404, address, 0x20, static_cast<uint32_t>(bytes.size())).data());
    for (size_t at = 0; at < bytes.size() && replies.empty(); at += 1024) {
        replies = rom.Data(bytes.data() + at, std::min<size_t>(1024, bytes.size() - at));
    }
    return replies;
}

struct ReplyCase {
    const char* name;
    std::vector<uint8_t> command;
    std::vector<uint8_t> reply;  // the data after the mode word
};

class ImxSdpRomReplies : public ::testing::TestWithParam<ReplyCase> {};

// Each table command must get exactly one reply in the open mode, and its data after the mode word
// must match byte for byte.
TEST_P(ImxSdpRomReplies, AsTheRomAnswers) {
    ImxRomConfig config;
    config.uid = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
    ImxSdpRom rom(config);
    const std::vector<ImxReply> replies = rom.Command(GetParam().command.data());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].mode, kHabOpen);
    EXPECT_EQ(replies[0].data, GetParam().reply);
}

// Fuse word n of the configured UID sits at 0x401F4410 + 0x10 * n. WriteFilePastRam starts at
// 0x2001FFF0, but its 32 bytes run to 0x20020010 and are refused, and an empty write is refused
// like a bad address.
const ReplyCase kReplies[] = {
    {"ErrorStatusAfterReset", sCommand(0x0505, 0, 0, 0), sWord(kStatusOk)},
    {"FuseWord0", sCommand(0x0101, 0x401F4410, 0x20, 4), sWord(0x11223344)},
    {"FuseWord1", sCommand(0x0101, 0x401F4420, 0x20, 4), sWord(0x55667788)},
    {"FuseWord3", sCommand(0x0101, 0x401F4440, 0x20, 4), sWord(0xDDEEFF00)},
    {"UnmappedReadsZero", sCommand(0x0101, 0x60000000, 0x20, 4), sWord(0)},
    {"WriteRegister", sCommand(0x0202, 0x20000000, 0x20, 4, 7), sWord(kWriteComplete)},
    {"WriteFileOutsideRam", sCommand(0x0404, 0x60000000, 0x20, 16), sWord(kStatusBadAddress)},
    {"WriteFilePastRam", sCommand(0x0404, 0x2001FFF0, 0x20, 32), sWord(kStatusBadAddress)},
    {"WriteFileEmpty", sCommand(0x0404, 0x20000000, 0x20, 0), sWord(kStatusBadAddress)},
    {"SkipDcdHeader", sCommand(0x0C0C, 0, 0, 0), sWord(kSkipDcdComplete)},
    {"JumpWithoutImage", sCommand(0x0B0B, 0x20000400, 0, 0), sWord(kStatusBadImage)},
    {"JumpOutsideRam", sCommand(0x0B0B, 0x70000000, 0, 0), sWord(kStatusBadImage)},
};

INSTANTIATE_TEST_SUITE_P(Table, ImxSdpRomReplies, ::testing::ValuesIn(kReplies),
                         [](const auto& info) { return std::string(info.param.name); });

// The 5000 bytes go in as four chunks of 1024 and one of 904; the check before each chunk fails if
// any earlier chunk drew a reply.
TEST(ImxSdpRomWriteFile, DataLandsInRamAndCompletes) {
    ImxSdpRom rom;
    std::vector<uint8_t> image(5000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 1);
    const auto command = sCommand(0x0404, 0x20000000, 0x20, 5000);
    EXPECT_TRUE(rom.Command(command.data()).empty());  // nothing until the data is in
    EXPECT_EQ(rom.DataExpected(), 5000u);
    std::vector<ImxReply> replies;
    for (size_t at = 0; at < 5000; at += 1024) {
        EXPECT_TRUE(replies.empty()) << "a reply before the last byte";
        replies = rom.Data(image.data() + at, std::min<size_t>(1024, 5000 - at));
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].data, sWord(kWriteFileComplete));
    EXPECT_EQ(rom.Read(0x20000000, 5000), image);
    // The base starts at 1 rather than 0, so a base left untouched by WrittenRam would show.
    uint32_t base = 1;
    EXPECT_EQ(rom.WrittenRam(&base), image);
    EXPECT_EQ(base, 0x20000000u);
}

// A 32-byte table sits at offset 0x400 of a 0x800-byte image written at 0x20000000, so the jump
// names 0x20000400, and the entry word in that table is what Entry reports.
TEST(ImxSdpRomJump, AValidVectorTableStartsTheImageAndSilencesTheRom) {
    ImxSdpRom rom;
    std::vector<uint8_t> image(0x800, 0);
    std::vector<uint8_t> ivt(32, 0);
    sPutIvt(ivt, 0x20000801);
    std::copy(ivt.begin(), ivt.end(), image.begin() + 0x400);
    sWriteFile(rom, 0x20000000, image);
    const auto jump = rom.Command(sCommand(0x0B0B, 0x20000400, 0, 0).data());
    ASSERT_EQ(jump.size(), 1u);
    EXPECT_TRUE(jump[0].data.empty());  // the mode word only
    EXPECT_TRUE(rom.Jumped());
    EXPECT_EQ(rom.JumpAddress(), 0x20000400u);
    EXPECT_EQ(rom.Entry(), 0x20000801u);
    // After the jump the ROM answers nothing, not even a status command.
    EXPECT_TRUE(rom.Command(sCommand(0x0505, 0, 0, 0).data()).empty());
}

// The table is written straight to 0x20000400, but its entry 0x60000000 lies outside RAM. The
// refusal is also kept as the status that the next status command reports.
TEST(ImxSdpRomJump, AnEntryOutsideRamIsRefused) {
    ImxSdpRom rom;
    std::vector<uint8_t> ivt(32, 0);
    sPutIvt(ivt, 0x60000000);
    sWriteFile(rom, 0x20000400, ivt);
    const auto jump = rom.Command(sCommand(0x0B0B, 0x20000400, 0, 0).data());
    ASSERT_EQ(jump.size(), 1u);
    EXPECT_EQ(jump[0].data, sWord(kStatusBadImage));
    EXPECT_FALSE(rom.Jumped());
    EXPECT_EQ(rom.Command(sCommand(0x0505, 0, 0, 0).data())[0].data, sWord(kStatusBadImage));
}

// `repliesAtCommand` counts the replies to the write file command itself, before any data arrives.
struct FaultCase {
    const char* name;
    ImxRomConfig config;
    size_t repliesAtCommand;
    std::vector<uint8_t> completion;  // the data of the reply after the last byte; empty: none
};

class ImxSdpRomFaults : public ::testing::TestWithParam<FaultCase> {};

// Writes 2048 bytes to 0x20200000 in two halves; whatever the first half draws is ignored, and
// only the replies to the last byte are checked.
TEST_P(ImxSdpRomFaults, StrikeTheWriteFile) {
    ImxSdpRom rom(GetParam().config);
    const std::vector<uint8_t> image(2048, 0x5A);
    EXPECT_EQ(rom.Command(sCommand(0x0404, 0x20200000, 0x20, 2048).data()).size(),
              GetParam().repliesAtCommand);
    rom.Data(image.data(), 1024);
    const auto replies = rom.Data(image.data() + 1024, 1024);
    if (GetParam().completion.empty()) {
        EXPECT_TRUE(replies.empty());
    } else {
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].data, GetParam().completion);
    }
}

ImxRomConfig sFault(bool silent, bool during, bool noCompletion) {
    ImxRomConfig config;
    config.silent = silent;
    config.reportDuringTransfer = during;
    config.noCompletion = noCompletion;
    return config;
}

// Silent gives no completion. ReportDuringTransfer adds one reply at the command yet still
// completes normally. NoCompletion ends the transfer with the bad-image status instead of the
// completion word.
const FaultCase kFaults[] = {
    {"None", sFault(false, false, false), 0, sWord(kWriteFileComplete)},
    {"Silent", sFault(true, false, false), 0, {}},
    {"ReportDuringTransfer", sFault(false, true, false), 1, sWord(kWriteFileComplete)},
    {"NoCompletion", sFault(false, false, true), 0, sWord(kStatusBadImage)},
};

INSTANTIATE_TEST_SUITE_P(Table, ImxSdpRomFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs 20000 pseudo-random 16-byte commands from a linear congruential generator, and any reply
// data over 0x10000 bytes fails the test. When a command opens a data phase, the same 16 bytes are
// fed as its data.
TEST(ImxSdpRomRobustness, GarbageCommandsNeverCrashOrOverrun) {
    ImxSdpRom rom;
    uint8_t command[16];
    uint32_t state = 7;
    for (int round = 0; round < 20000; ++round) {
        for (uint8_t& b : command) b = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
        // The known command types repeat one byte twice, as 0x0505 or 0x0B0B do, so copying byte 0
        // to byte 1 makes a known type likely.
        if (round % 3 == 0) command[1] = command[0];  // often a known command type
        for (const ImxReply& reply : rom.Command(command)) EXPECT_LE(reply.data.size(), 0x10000u);
        if (rom.DataExpected() > 0) rom.Data(command, sizeof command);
        // After a jump the ROM answers nothing more, so the loop ends there.
        if (rom.Jumped()) break;
    }
}

}  // namespace
