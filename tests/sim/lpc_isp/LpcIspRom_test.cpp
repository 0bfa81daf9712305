// The ISP boot ROM core, driven with the host's text and checked against the exact answers.

#include "LpcIspRom.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using namespace sim::lpc;

// A ROM synchronised at 14746 kHz with echo switched off, so that answers read plainly.
LpcIspRom sQuietRom(LpcIspConfig config = {}) {
    // Each step's answer is dropped. The steps are the autobaud character, the synchronised reply,
    // the crystal value and echo off, the same sequence the sync tests check one by one.
    LpcIspRom rom(std::move(config));
    rom.Receive("?");
    rom.Receive("Synchronized\r\n");
    rom.Receive("14746\r\n");
    rom.Receive("A 0\r\n");
    return rom;
}

// Writes `bytes` to RAM at `address` as a host does: uuencoded lines of 45, a checksum after
// every 20 lines and after the last, the block sent again on "RESEND" (three attempts).
// Returns everything the ROM answered.
std::string sWriteRam(LpcIspRom& rom, uint32_t address, const std::vector<uint8_t>& bytes) {
    // Address and count go as decimal text; any answer but "0" means the write was refused, and
    // that answer is returned alone.
    std::string answers = rom.Receive("W " + std::to_string(address) + " " +
                                      std::to_string(bytes.size()) + "\r\n");
    if (answers != "0\r\n") return answers;
    // A block is 20 lines of 45 bytes, 900 bytes in all. For example, 4096 bytes make four full
    // blocks and one of 496 bytes, 92 lines in all. The loop also stops once the ROM asks to hang
    // up.
    for (size_t block = 0; block < bytes.size() && !rom.HangUpRequested();) {
        const size_t end = std::min(bytes.size(), block + 20 * 45);
        std::string answer;
        // A block is sent at most three times, again after each answer that is not OK; after three
        // failures the remaining blocks are not sent.
        for (int attempt = 0; attempt < 3 && answer != "OK\r\n"; ++attempt) {
            for (size_t at = block; at < end && !rom.HangUpRequested(); at += 45)
                rom.Receive(LpcUuencode(bytes.data() + at, std::min<size_t>(45, end - at)) + "\r\n");
            if (rom.HangUpRequested()) return answers;
            // The checksum is the plain sum of the block's bytes as a 32-bit number, sent as
            // decimal text.
            const uint32_t sum = std::accumulate(bytes.begin() + static_cast<long>(block),
                                                 bytes.begin() + static_cast<long>(end), 0u);
            answer = rom.Receive(std::to_string(sum) + "\r\n");
            answers += answer;
        }
        if (answer != "OK\r\n") break;
        block = end;
    }
    return answers;
}

// Reads memory as a host does: decodes the lines and acknowledges every checksum.
std::vector<uint8_t> sReadMemory(LpcIspRom& rom, uint32_t address, uint32_t count) {
    // The answer to R holds the status line and, on success, the first block of lines followed by
    // its checksum.
    std::string text = rom.Receive("R " + std::to_string(address) + " " + std::to_string(count) + "\r\n");
    std::vector<uint8_t> bytes;
    // Takes the text up to the next CRLF and removes it along with the CRLF; with no CRLF left, it
    // takes all that remains.
    auto takeLine = [&text]() {
        const size_t at = text.find("\r\n");
        std::string line = text.substr(0, at);
        text.erase(0, at == std::string::npos ? text.size() : at + 2);
        return line;
    };
    if (takeLine() != "0") return bytes;
    // Each pass decodes up to 20 lines, skips the checksum line and sends OK, whose answer
    // supplies the next block. The loop ends when `count` bytes are in or no text came back.
    while (bytes.size() < count && !text.empty()) {
        for (int lines = 0; lines < 20 && bytes.size() < count; ++lines) {
            const std::vector<uint8_t> decoded = LpcUudecode(takeLine());
            bytes.insert(bytes.end(), decoded.begin(), decoded.end());
        }
        takeLine();  // the checksum
        text += rom.Receive("OK\r\n");
    }
    return bytes;
}

// Byte i is seed + 7i + i/251 modulo 256. Since 7 * 256 is a multiple of 256, the i/251 term is
// what makes bytes 256 apart differ, by 1 or 2.
std::vector<uint8_t> sPattern(size_t length, uint8_t seed = 1) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return bytes;
}

// Echo is on until A 0, so the answers begin with the echoed line; A 1 is not echoed because echo
// is still off when it arrives.
TEST(LpcIspRomSync, AutobaudCrystalAndEchoAsTheRomAnswersThem) {
    LpcIspRom rom;
    EXPECT_EQ(rom.Receive("x\r\n"), "");  // nothing before the autobaud character
    EXPECT_EQ(rom.Receive("?"), "Synchronized\r\n");
    EXPECT_EQ(rom.Receive("Synchronized\r\n"), "Synchronized\r\nOK\r\n");
    EXPECT_EQ(rom.Receive("14746\r\n"), "14746\r\nOK\r\n");
    EXPECT_TRUE(rom.Synchronized());
    EXPECT_EQ(rom.Receive("J\r\n"), "J\r\n0\r\n637615927\r\n");
    EXPECT_EQ(rom.Receive("A 0\r\n"), "A 0\r\n0\r\n");  // echoed before it takes effect
    EXPECT_EQ(rom.Receive("A 1\r\n"), "0\r\n");
    EXPECT_TRUE(rom.Echo());
}

// A misspelt reply is echoed without OK, and the ROM waits for the autobaud character again, which
// it then answers as at first.
TEST(LpcIspRomSync, AWrongAnswerStartsTheAutobaudAgain) {
    LpcIspRom rom;
    rom.Receive("?");
    EXPECT_EQ(rom.Receive("Synchronised\r\n"), "Synchronised\r\n");
    EXPECT_FALSE(rom.Synchronized());
    EXPECT_EQ(rom.Receive("?"), "Synchronized\r\n");
}

// With `silent` set, neither the autobaud character nor the lines after it draw any answer.
TEST(LpcIspRomSync, ASilentRomNeverAnswers) {
    LpcIspConfig config;
    config.silent = true;
    LpcIspRom rom(config);
    EXPECT_EQ(rom.Receive("?"), "");
    EXPECT_EQ(rom.Receive("Synchronized\r\n14746\r\nJ\r\n"), "");
}

struct CommandCase {
    const char* name;
    std::vector<std::string> before;  // sent first, answers not checked
    std::string command;
    std::string answer;
};

class LpcIspRomCommands : public ::testing::TestWithParam<CommandCase> {};

// Each command runs on a freshly synchronised ROM with echo off, so the expected answer holds the
// status line and any values, with no echo.
TEST_P(LpcIspRomCommands, AnswerAsTheRom) {
    LpcIspConfig config;
    config.uid = {1, 2, 0xFFFFFFFF, 305419896};
    LpcIspRom rom = sQuietRom(config);
    for (const std::string& line : GetParam().before) rom.Receive(line + "\r\n");
    EXPECT_EQ(rom.Receive(GetParam().command + "\r\n"), GetParam().answer);
}

// Addresses are decimal: 268439552 is 0x10001000, where these tests write RAM, and 268468220 is
// 0x10007FFC, so 8 bytes from it cross 0x10008000. Sectors 0 to 15 are 4096 bytes each, so sector
// 8 starts at 32768 and 3840 + 512 runs into sector 1. Erased flash reads 0xFF, so four read bytes
// sum to 4 * 255 = 1020.
const CommandCase kCommands[] = {
    {"PartId", {}, "J", "0\r\n637615927\r\n"},
    {"BootVersionMinorFirst", {}, "K", "0\r\n1\r\n4\r\n"},
    {"UniqueId", {}, "N", "0\r\n1\r\n2\r\n4294967295\r\n305419896\r\n"},
    {"UnknownCommand", {}, "X 1", "1\r\n"},
    {"CommandLetterRunOn", {}, "JJ", "1\r\n"},
    {"GarbageNumber", {}, "P 1x 2", "12\r\n"},
    {"MissingArgument", {}, "P 1", "12\r\n"},
    {"NumberTooLarge", {}, "P 0 4294967296", "12\r\n"},
    {"LineTooLong", {}, "J" + std::string(300, ' '), "12\r\n"},
    {"EmptyLineIgnored", {}, "", ""},
    {"UnlockWrongCode", {}, "U 1234", "16\r\n"},
    {"Unlock", {}, "U 23130", "0\r\n"},
    {"EraseLocked", {"P 0 29"}, "E 0 29", "15\r\n"},
    {"EraseNotPrepared", {"U 23130", "P 0 3"}, "E 0 4", "9\r\n"},
    {"Erase", {"U 23130", "P 0 29"}, "E 0 29", "0\r\n"},
    {"EraseProtectsAgain", {"U 23130", "P 0 29", "E 0 29"}, "E 0 0", "9\r\n"},
    {"PrepareSectorPastFlash", {}, "P 0 30", "7\r\n"},
    {"PrepareBackwards", {}, "P 5 3", "7\r\n"},
    {"EchoBadValue", {}, "A 2", "12\r\n"},
    {"BaudUnknown", {}, "B 1000 1", "17\r\n"},
    {"BaudStopBits", {}, "B 115200 3", "18\r\n"},
    {"Baud", {}, "B 57600 1", "0\r\n"},
    {"WriteCountNotWords", {}, "W 268439552 10", "6\r\n"},
    {"WriteZeroCount", {}, "W 268439552 0", "6\r\n"},
    {"WriteAddressNotWord", {}, "W 268439554 4", "13\r\n"},
    {"WriteToFlash", {}, "W 0 4", "14\r\n"},
    {"WritePastRam", {}, "W 268468220 8", "14\r\n"},
    {"CopyLocked", {"P 0 0"}, "C 0 268439552 256", "15\r\n"},
    {"CopySourceNotWord", {"U 23130", "P 0 0"}, "C 0 268439554 256", "2\r\n"},
    {"CopyDestinationNotPage", {"U 23130", "P 0 0"}, "C 128 268439552 256", "3\r\n"},
    {"CopySize2048", {"U 23130", "P 0 0"}, "C 0 268439552 2048", "6\r\n"},
    {"CopySourceNotRam", {"U 23130", "P 0 0"}, "C 0 4096 256", "4\r\n"},
    {"CopyPastFlash", {"U 23130", "P 29 29"}, "C 524032 268439552 512", "5\r\n"},
    {"CopyNotPrepared", {"U 23130", "P 0 0"}, "C 4096 268439552 256", "9\r\n"},
    {"CopySpanningUnpreparedSector", {"U 23130", "P 0 0"}, "C 3840 268439552 512", "9\r\n"},
    {"Copy", {"U 23130", "P 8 8"}, "C 32768 268439552 4096", "0\r\n"},
    {"BlankCheckErased", {}, "I 0 29", "0\r\n"},
    {"BlankCheckAfterCopy",
     {"U 23130", "P 1 1", "C 4096 268439552 256"},
     "I 0 29",
     "8\r\n4096\r\n0\r\n"},
    {"CompareEqual", {}, "M 0 4096 64", "0\r\n"},
    {"CompareDiffers", {"U 23130", "P 1 1", "C 4096 268439552 256"}, "M 0 4096 64", "10\r\n0\r\n"},
    {"GoLocked", {}, "G 0 T", "15\r\n"},
    {"GoArmMode", {"U 23130"}, "G 0 A", "12\r\n"},
    {"GoNotMapped", {"U 23130"}, "G 1073741824 T", "14\r\n"},
    {"GoOddAddress", {"U 23130"}, "G 1 T", "13\r\n"},
    {"ReadCountNotWords", {}, "R 0 6", "6\r\n"},
    {"ReadNotMapped", {}, "R 1073741824 4", "14\r\n"},
    {"ReadErasedFlash", {}, "R 0 4", "0\r\n$_____P``\r\n1020\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, LpcIspRomCommands, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

// The same 4096 bytes go into RAM, then into flash at sector 9 (9 * 4096 = 36864) by unlocking,
// preparing and copying, and back out through the uuencoded read.
TEST(LpcIspRomWrite, RamWriteCopyAndReadBackAreByteIdentical) {
    LpcIspRom rom = sQuietRom();
    const std::vector<uint8_t> image = sPattern(4096);
    // 92 lines: checksums after 20, 40, 60, 80 and 92.
    EXPECT_EQ(sWriteRam(rom, 0x10001000, image), "0\r\nOK\r\nOK\r\nOK\r\nOK\r\nOK\r\n");
    EXPECT_EQ(rom.ReadMemory(0x10001000, 4096), image);
    // Three commands in one call, each answered 0 with echo off: unlock, prepare sector 9, then
    // copy 4096 bytes from 0x10001000 to 36864.
    EXPECT_EQ(rom.Receive("U 23130\r\nP 9 9\r\nC 36864 268439552 4096\r\n"), "0\r\n0\r\n0\r\n");
    EXPECT_EQ(std::vector<uint8_t>(rom.Flash().begin() + 36864, rom.Flash().begin() + 40960),
              image);

    EXPECT_EQ(sReadMemory(rom, 36864, 4096), image);
    EXPECT_EQ(rom.Receive("J\r\n"), "0\r\n637615927\r\n");  // back in command mode
}

// Flash bytes of 0x0F programmed with 0x3C give 0x0C, which is 0x0F AND 0x3C, since nothing erases
// first. Byte 256 lies beyond initialFlash and reads as erased 0xFF.
TEST(LpcIspRomWrite, ProgrammingWithoutEraseOnlyClearsBits) {
    LpcIspConfig config;
    config.initialFlash = std::vector<uint8_t>(256, 0x0F);
    LpcIspRom rom = sQuietRom(config);
    sWriteRam(rom, 0x10001000, std::vector<uint8_t>(256, 0x3C));
    rom.Receive("U 23130\r\nP 0 0\r\nC 0 268439552 256\r\n");
    EXPECT_EQ(rom.Flash()[0], 0x0C);
    EXPECT_EQ(rom.Flash()[256], 0xFF);
}

// The checksum 1 is wrong for this data, so the ROM asks for the block again; the correct sum then
// gets OK, and the data lands in RAM.
TEST(LpcIspRomWrite, AWrongChecksumIsAnsweredResendAndTheBlockTakenAgain) {
    LpcIspRom rom = sQuietRom();
    const std::vector<uint8_t> data = sPattern(8);
    rom.Receive("W 268439552 8\r\n");
    rom.Receive(LpcUuencode(data.data(), 8) + "\r\n");
    EXPECT_EQ(rom.Receive("1\r\n"), "RESEND\r\n");
    rom.Receive(LpcUuencode(data.data(), 8) + "\r\n");
    const uint32_t sum = std::accumulate(data.begin(), data.end(), 0u);
    EXPECT_EQ(rom.Receive(std::to_string(sum) + "\r\n"), "OK\r\n");
    EXPECT_EQ(rom.ReadMemory(0x10001000, 8), data);
    EXPECT_EQ(rom.Receive("J\r\n"), "0\r\n637615927\r\n");  // back in command mode
}

// `resends`, `hangUpAfterLines` and `hangUpAfterWrites` are copied into the configuration, and
// `hungUp` is the HangUpRequested value expected afterwards.
struct FaultCase {
    const char* name;
    int resends, hangUpAfterLines, hangUpAfterWrites;
    std::string answers;  // to two writes of 100 bytes (3 lines each) by a host that resends
    bool hungUp;
};

class LpcIspRomFaults : public ::testing::TestWithParam<FaultCase> {};

// The second write, to 0x10002000, is attempted only while the ROM hasn't asked to hang up.
TEST_P(LpcIspRomFaults, StrikeWhereConfigured) {
    LpcIspConfig config;
    config.resends = GetParam().resends;
    config.hangUpAfterLines = GetParam().hangUpAfterLines;
    config.hangUpAfterWrites = GetParam().hangUpAfterWrites;
    LpcIspRom rom = sQuietRom(config);
    const std::vector<uint8_t> data = sPattern(100);
    std::string answers = sWriteRam(rom, 0x10001000, data);
    if (!rom.HangUpRequested()) answers += sWriteRam(rom, 0x10002000, data);
    EXPECT_EQ(answers, GetParam().answers);
    EXPECT_EQ(rom.HangUpRequested(), GetParam().hungUp);
}

// The 100 bytes are lines of 45, 45 and 10 in one block, so ResendOnce draws one RESEND before OK.
// Four resends outlast the host's three attempts, and the second write then adds no answers. Each
// hang-up cuts the answers where it strikes.
const FaultCase kFaults[] = {
    {"None", 0, 0, 0, "0\r\nOK\r\n0\r\nOK\r\n", false},
    {"ResendOnce", 1, 0, 0, "0\r\nRESEND\r\nOK\r\n0\r\nOK\r\n", false},
    {"ResendBeyondTheRetries", 4, 0, 0, "0\r\nRESEND\r\nRESEND\r\nRESEND\r\n", false},
    {"HangUpMidWrite", 0, 2, 0, "0\r\n", true},
    {"HangUpAfterFirstWrite", 0, 0, 1, "0\r\nOK\r\n", true},
};

INSTANTIATE_TEST_SUITE_P(Table, LpcIspRomFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// The babble fault fires once the crystal step is answered: from then on the ROM neither echoes
// nor answers, and the front end repeats the text.
TEST(LpcIspRomFaults, BabbleStartsAfterTheCrystalStep) {
    // Babble stays empty through the autobaud character and the synchronised reply, and holds the
    // configured text only once the crystal step is answered.
    LpcIspConfig config;
    config.babbleAfterSync = "x";
    LpcIspRom rom(config);
    EXPECT_EQ(rom.Receive("?"), "Synchronized\r\n");
    EXPECT_TRUE(rom.Babble().empty());
    EXPECT_EQ(rom.Receive("Synchronized\r\n"), "Synchronized\r\nOK\r\n");
    EXPECT_EQ(rom.Receive("14746\r\n"), "14746\r\nOK\r\n");
    EXPECT_EQ(rom.Babble(), "x");
    EXPECT_EQ(rom.Receive("N\r\n"), "");
}

// Once G is answered the ROM runs user code, and later commands, even the autobaud character, get
// no answer.
TEST(LpcIspRomGo, TheRomFallsSilentOnceUserCodeRuns) {
    LpcIspRom rom = sQuietRom();
    EXPECT_EQ(rom.Receive("U 23130\r\nG 0 T\r\n"), "0\r\n0\r\n");
    EXPECT_TRUE(rom.Running());
    EXPECT_EQ(rom.Receive("J\r\n?"), "");
}

// Feeds 20000 bytes of (131i + i/7) mod 256 while a RAM write waits for data, behind a read
// command and between blank lines. Beyond not crashing, the only check is that flash keeps its
// size.
TEST(LpcIspRomRobustness, GarbageNeverCrashesOrOverruns) {
    LpcIspRom rom = sQuietRom();
    std::string garbage;
    for (int i = 0; i < 20000; ++i) garbage += static_cast<char>((i * 131 + i / 7) & 0xFF);
    rom.Receive("W 268439552 4096\r\n");
    rom.Receive(garbage);
    rom.Receive("R 0 4096\r\n" + garbage);
    rom.Receive("\r\n\r\n" + garbage + "\r\n");
    // Whatever state the garbage left, an uuencoded line can never write past the RAM.
    EXPECT_EQ(rom.Flash().size(), kFlashSize);
}

// Sectors 0 to 15 end at 0xFFFF and sectors 16 to 29 run to 0x7FFFF; the first address past flash
// maps to 30, one past the last sector.
TEST(LpcIspRomSectors, LayoutOf16SmallThen14LargeSectors) {
    EXPECT_EQ(LpcSectorOf(0xFFFF), 15);
    EXPECT_EQ(LpcSectorOf(0x10000), 16);
    EXPECT_EQ(LpcSectorOf(0x7FFFF), 29);
    EXPECT_EQ(LpcSectorOf(0x80000), 30);
    EXPECT_EQ(LpcSectorStart(29) + LpcSectorSize(29), kFlashSize);
}

// '#' is the length character of a 3-byte line, and each zero six-bit group is the grave accent,
// not a space. A full 45-byte line must also decode back to the same bytes.
TEST(LpcIspRomUuencode, ZerosUseTheGraveAccentAndDecodeBack) {
    const uint8_t zeros[3] = {0, 0, 0};
    EXPECT_EQ(LpcUuencode(zeros, 3), "#````");
    const std::vector<uint8_t> bytes = sPattern(45);
    EXPECT_EQ(LpcUudecode(LpcUuencode(bytes.data(), bytes.size())), bytes);
    EXPECT_EQ(LpcUudecode("M").size(), 45u);  // a truncated line decodes as zeros, bounded
}

}  // namespace
