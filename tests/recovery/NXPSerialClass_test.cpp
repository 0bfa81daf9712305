// The ISP client against a scripted far end on a pseudo-terminal: the peer answers each line the
// client sends through a per-test responder and records everything it received.

#include "NXPSerialClass.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IspPeer.h"
#include "LogCapture.h"

namespace {

using testsupport::IspPeer;
using testsupport::Responder;

// Never answers, which models a port with no loader on it: Sync then fails with aErrNotReady and
// Resume with aErrIO.
std::string Silent(const std::string&) { return ""; }

// A responder that answers every command line with status 0 and ignores data lines.
std::string AllOk(const std::string& line) {
    // "?" is the autobaud probe, and the loader answers it with the "Synchronized" banner.
    if (line == "?") return "Synchronized\r\n";
    // The client's echo of the banner and the clock line "14746" are both acknowledged with "OK",
    // which completes the three-line handshake that the Sync test checks.
    if (line == "Synchronized\r\n" || line == "14746\r\n") return "OK\r\n";
    // Every other line gets status 0, so commands such as "A 0", "U 23130", "P", "E" and "C" all
    // succeed.
    return "0\r\n";
}

// Connected client with echo off (as during recovery writes), against `peer`.
void ConnectNoEcho(NXPSerialClass& isp, IspPeer& peer) {
    // An ASSERT in a void helper only returns from the helper, so the calling test goes on after a
    // failed connect and reports its own failures too.
    ASSERT_EQ(isp.Connect(peer.Name(), 115200), aErrNone);
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
}

// Sectors are 4 KB (0x1000) up to 0xFFFF, which makes sectors 0 to 15, then 32 KB each from
// 0x10000: 0x18000 is sector 17 and 0x7FFFF is 16 + 0x6FFFF / 0x8000 = 29. Any address from
// 0x80000 up, including 0xFFFFFFFF, gives 30.
TEST(NXPSerialClassStatic, SectorFromAddressFollowsTheSectorTable) {
    const struct { uint32_t address, sector; } rows[] = {
        {0x0, 0}, {0xFFF, 0}, {0x1000, 1}, {0x0FFFF, 15}, {0x10000, 16}, {0x17FFF, 16},
        {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30},
    };
    for (const auto& row : rows)
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(row.address), row.sector) << row.address;
}

// Counts round up to 256, 512, 1024 or 4096, with no 2048 step (1025 and 1808 both give 4096). A
// count above 4096 is returned unchanged.
TEST(NXPSerialClassStatic, CopyLengthRoundsUpToAnAllowedSize) {
    const struct { uint32_t count, copy; } rows[] = {
        {1, 256}, {256, 256}, {257, 512}, {300, 512}, {1000, 1024}, {1025, 4096}, {1808, 4096},
        {4096, 4096}, {4097, 4097},
    };
    for (const auto& row : rows) EXPECT_EQ(NXPSerialClass::CopyLength(row.count), row.copy);
}

// The rows fix the rounding. Fourteen characters take 2 ms at 115200 and 16 ms at 9600, and a zero
// count or a zero rate still gives at least 1 ms, with no division by zero.
TEST(NXPSerialClassStatic, WaitTimeCoversTheCharactersOnTheWire) {
    const struct { uint32_t count, baud, ms; } rows[] = {
        {14, 115200, 2}, {14, 9600, 16}, {0, 115200, 1}, {4, 0, 1}, {100, 2400, 383},
    };
    for (const auto& row : rows) EXPECT_EQ(WAIT_TIME_MS(row.count, row.baud), row.ms);
}

// Only the leading decimal status is read, so "6" without a line end still maps. A non-numeric or
// empty line, an unlisted code such as 20, and a number too large for any code all give "Unknown
// error".
TEST(NXPSerialClassStatic, ErrorTextOfReplyLines) {
    const struct { const char* line; const char* text; } rows[] = {
        {"0\r\n", "CMD_SUCCESS"},     {"19\r\n", "CODE_READ_PROTECTION_ENABLED"},
        {"15\r\n", "CMD_LOCKED"},     {"20\r\n", "Unknown error"},
        {"OK\r\n", "Unknown error"},  {"", "Unknown error"},
        {"6", "COUNT_ERROR"},         {"99999999999999999999\r\n", "Unknown error"},
    };
    for (const auto& row : rows) EXPECT_STREQ(NXPSerialClass::GetErrorText(row.line), row.text);
}

// Three zero bytes are four zero sextets, and each is written as '`' rather than a space. The
// length character '#' is 32 + 3, giving 1 + 4 = 5 characters in all.
TEST(NXPSerialClassStatic, UuencodeOfZerosUsesTheGraveAccent) {
    const uint8_t zeros[3] = {0, 0, 0};
    char line[64];
    EXPECT_EQ(NXPSerialClass::uuencode(zeros, 3, line), 5u);
    EXPECT_STREQ(line, "#````");
}

// Checks every data length a single line can carry, from 1 to 45 bytes. The encoded length is 1 +
// 4 * ceil(n / 3); for example n = 4 gives 9. When the output room is one byte short, decoding
// returns 0 rather than a partial result.
TEST(NXPSerialClassStatic, UudecodeReversesUuencodeForEveryLineLength) {
    std::vector<uint8_t> data(45);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 11);
    for (size_t n = 1; n <= 45; ++n) {
        char line[64];
        const size_t length = NXPSerialClass::uuencode(data.data(), n, line);
        EXPECT_EQ(length, 1 + 4 * ((n + 2) / 3));
        uint8_t out[45] = {};
        ASSERT_EQ(NXPSerialClass::uudecode(line, length, out, sizeof out), n);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), std::vector<uint8_t>(data.begin(), data.begin() + long(n)));
        EXPECT_EQ(NXPSerialClass::uudecode(line, length, out, n - 1), 0u) << "room too small";
    }
}

// The length character 'M' announces 45 bytes, but only four data characters follow, which carry 3
// bytes. The decoder returns those 3 bytes and logs the overrun.
TEST(NXPSerialClassStatic, UudecodeStopsAtAShortLine) {
    testsupport::LogCapture log(DEBUG_NXPSerial);
    uint8_t out[45];
    EXPECT_EQ(NXPSerialClass::uudecode("M!!!!", 5, out, sizeof out), 3u);
    EXPECT_NE(log.Text().find("Error buffer overrun\n"), std::string::npos);
}

// The peer stays silent, so this exercises rate selection only. 100000 rounds up to 115200 and 0
// gives the lowest rate, 2400. A rate above every listed one (1000000) falls back to 9600.
TEST(NXPSerialClassConnect, ChoosesTheFirstRateNotBelowTheWantedOne) {
    IspPeer peer(Silent, false);
    const struct { uint32_t wanted, chosen; } rows[] = {
        {115200, 115200}, {100000, 115200}, {1000000, 9600}, {0, 2400}, {230400, 230400},
    };
    for (const auto& row : rows) {
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(peer.Name(), row.wanted), aErrNone);
        EXPECT_EQ(isp.BaudRate(), row.chosen);
        EXPECT_EQ(isp.PortName(), peer.Name());
    }
}

// A port that does not exist gives aErrNotFound, and the client that was never connected then
// refuses Sync with aErrConnection.
TEST(NXPSerialClassConnect, AMissingPortIsReported) {
    NXPSerialClass isp;
    EXPECT_EQ(isp.Connect("/dev/no-such-serial-port", 115200), aErrNotFound);
    EXPECT_EQ(isp.Sync(), aErrConnection);
}

// Only the probe, the echoed banner and the clock line may reach the peer, so Sync sends no
// command of its own after the handshake.
TEST(NXPSerialClassSync, SynchronisesWithAnAnsweringLoader) {
    IspPeer peer(AllOk);
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(peer.Name(), 115200), aErrNone);
    EXPECT_EQ(isp.Sync(), aErrNone);
    EXPECT_EQ(peer.Lines(), (std::vector<std::string>{"?", "Synchronized\r\n", "14746\r\n"}));
}

// Both failures must come within a second, so Sync may not wait out long retries. Silence gives
// aErrNotReady; an answered probe followed by "ERR" gives aErrIO.
TEST(NXPSerialClassSync, FailsPromptlyOnASilentOrRefusingPort) {
    const struct { Responder responder; bool echoes; aErr expected; } rows[] = {
        {Silent, false, aErrNotReady},
        {[](const std::string& l) { return l == "?" ? "Synchronized\r\n" : "ERR\r\n"; }, true, aErrIO},
    };
    for (const auto& row : rows) {
        IspPeer peer(row.responder, row.echoes);
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(peer.Name(), 115200), aErrNone);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(isp.Sync(), row.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
}

// A loader left synchronised by an earlier session is taken up as it is, whatever its echo
// state; a port where nothing acknowledges is not mistaken for one.
TEST(NXPSerialClassSync, ResumesALoaderLeftSynchronised) {
    // Only "A 1" (echo on) is acknowledged, so Resume can succeed only by sending that line and
    // getting status 0, whichever echo state the loader was left in. After success the client
    // reports echo on.
    const Responder synchronised = [](const std::string& l) {
        return l == "A 1\r\n" ? "0\r\n" : "1\r\n";
    };
    const struct { const char* name; Responder responder; bool echoes; aErr expected; } rows[] = {
        {"echo on", synchronised, true, aErrNone},
        {"echo off", synchronised, false, aErrNone},
        {"silent", Silent, false, aErrIO},
        {"refusing", [](const std::string&) { return "1\r\n"; }, true, aErrIO},
    };
    for (const auto& row : rows) {
        IspPeer peer(row.responder, row.echoes);
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(peer.Name(), 115200), aErrNone);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(isp.Resume(), row.expected) << row.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << row.name;
        if (row.expected == aErrNone) {
            EXPECT_TRUE(isp.Echo()) << row.name;
        }
    }
}

// Unlock sends "U 23130", and only the status 0 succeeds. "10" shows that the check is not made on
// the last digit alone, and an empty reply also gives aErrParam.
TEST(NXPSerialClassCommands, StatusLinesDecideTheResult) {
    const struct { const char* reply; bool echo; aErr expected; } rows[] = {
        {"0\r\n", false, aErrNone},
        {"0\r\n", true, aErrNone},
        {"19\r\n", false, aErrParam},
        {"15\r\n", true, aErrParam},
        {"10\r\n", true, aErrParam},  // a status ending in 0 is still a failure
        {"", false, aErrParam},  // a reply that never comes is a short line the check rejects
    };
    for (const auto& row : rows) {
        std::string reply = row.reply;
        // "A" lines get status 0 so that SetEcho(false) succeeds first. The lambda holds "reply"
        // by reference, and "reply" is declared before "peer", so it outlives the peer thread.
        IspPeer peer([&](const std::string& line) { return line[0] == 'A' ? "0\r\n" : reply; });
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(peer.Name(), 115200), aErrNone);
        if (!row.echo) {
            ASSERT_EQ(isp.SetEcho(false), aErrNone);
        }
        EXPECT_EQ(isp.Unlock(), row.expected) << row.reply << " echo " << row.echo;
        EXPECT_EQ(peer.Lines().back(), "U 23130\r\n");
    }
}

// Prepare, Erase and CopyToFlash log a bad status with its text; the other commands do not.
TEST(NXPSerialClassCommands, ABadStatusIsLoggedWithItsTextForFlashCommandsOnly) {
    // Each command meets a peer that answers status 9 everywhere, and each returns aErrParam. The
    // rows differ only in whether the named error text is logged.
    const struct { const char* name; std::function<aErr(NXPSerialClass&)> run; bool logged; } rows[] = {
        {"prepare", [](NXPSerialClass& i) { return i.Prepare(0, 29); }, true},
        {"erase", [](NXPSerialClass& i) { return i.Erase(0, 29); }, true},
        {"copy", [](NXPSerialClass& i) { return i.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256); }, true},
        {"unlock", [](NXPSerialClass& i) { return i.Unlock(); }, false},
        {"echo", [](NXPSerialClass& i) { return i.SetEcho(false); }, false},
        {"device id", [](NXPSerialClass& i) { return i.GetDeviceID(); }, false},
    };
    for (const auto& row : rows) {
        IspPeer peer([](const std::string&) { return "9\r\n"; });
        testsupport::LogCapture log(DEBUG_NXPSerial);
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(peer.Name(), 115200), aErrNone);
        EXPECT_EQ(row.run(isp), aErrParam) << row.name;
        EXPECT_EQ(log.Text().find("Error response ==>[SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION]\n") !=
                      std::string::npos,
                  row.logged)
            << row.name << log.Text();
    }
}

// "A 0" comes from ConnectNoEcho. Arguments go out in decimal, so 0x8000 is sent as 32768. The
// sleep gives the peer thread time to record "G 0 T" before the lines are read.
TEST(NXPSerialClassCommands, CommandLinesAsSent) {
    IspPeer peer(AllOk);
    NXPSerialClass isp;
    ConnectNoEcho(isp, peer);
    EXPECT_EQ(isp.Unlock(), aErrNone);
    EXPECT_EQ(isp.Prepare(3, 7), aErrNone);
    EXPECT_EQ(isp.Erase(0, 29), aErrNone);
    EXPECT_EQ(isp.CopyToFlash(0x8000, NXPSerialClass::WRITE_ADDRESS, 4096), aErrNone);
    EXPECT_EQ(isp.SetBaudRate(57600), aErrNone);
    EXPECT_EQ(isp.ExecuteFrom(0), aErrNone);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(peer.Lines(), (std::vector<std::string>{
                                "A 0\r\n", "U 23130\r\n", "P 3 7\r\n", "E 0 29\r\n",
                                "C 32768 268439552 4096\r\n", "B 57600 1\r\n", "G 0 T\r\n"}));
    EXPECT_FALSE(isp.Echo());
}

// Reversed sector ranges, a copy length of 2048, a destination of 0x8080 (not a multiple of 256),
// write counts of 6 and 0, and a read count of 6 are all refused. The client rejects each of them
// before sending anything.
TEST(NXPSerialClassCommands, RejectedArgumentsSendNothing) {
    IspPeer peer(AllOk);
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(peer.Name(), 115200), aErrNone);
    const uint8_t data[8] = {};
    uint8_t buffer[8];
    EXPECT_EQ(isp.Prepare(5, 3), aErrParam);
    EXPECT_EQ(isp.Erase(5, 3), aErrParam);
    EXPECT_EQ(isp.CopyToFlash(0x8000, NXPSerialClass::WRITE_ADDRESS, 2048), aErrParam);
    EXPECT_EQ(isp.CopyToFlash(0x8080, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 6, data), aErrParam);
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 0, data), aErrParam);
    EXPECT_EQ(isp.Read(0, 6, buffer), aErrParam);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(peer.Lines().empty());
}

// Each reply is a status line followed by decimal values. "N" brings four words, "J" one, and "K"
// two, which are returned in the order they arrive.
TEST(NXPSerialClassIdentity, ReadsDeviceIdPartNumberAndVersion) {
    IspPeer peer([](const std::string& line) -> std::string {
        if (line == "N\r\n") return "0\r\n4026597449\r\n1\r\n305419896\r\n3735928559\r\n";
        if (line == "J\r\n") return "0\r\n637606711\r\n";
        if (line == "K\r\n") return "0\r\n1\r\n4\r\n";
        return "0\r\n";
    });
    NXPSerialClass isp;
    ConnectNoEcho(isp, peer);
    ASSERT_EQ(isp.GetDeviceID(), aErrNone);
    EXPECT_EQ(std::vector<uint32_t>(isp.DeviceId(), isp.DeviceId() + 4),
              (std::vector<uint32_t>{4026597449u, 1u, 305419896u, 3735928559u}));
    int64_t part = 0;
    ASSERT_EQ(isp.GetPartNumber(part), aErrNone);
    EXPECT_EQ(part, 637606711);
    uint8_t first = 0, second = 0;
    ASSERT_EQ(isp.GetBootLoaderVersion(first, second), aErrNone);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 4);
}

// The third reply has a valid first word (1), yet DeviceId()[0] stays 0. A failed read therefore
// leaves no partly parsed id behind.
TEST(NXPSerialClassIdentity, ARefusedOrTruncatedIdIsAFailure) {
    const char* replies[] = {"15\r\n", "0\r\n1\r\n2\r\n", "0\r\n1\r\nxyz\r\n3\r\n4\r\n"};
    for (const char* reply : replies) {
        IspPeer peer([&](const std::string& line) { return line[0] == 'A' ? "0\r\n" : std::string(reply); });
        NXPSerialClass isp;
        ConnectNoEcho(isp, peer);
        EXPECT_NE(isp.GetDeviceID(), aErrNone) << reply;
        EXPECT_EQ(isp.DeviceId()[0], 0u);
    }
}

// A RAM-write far end: decodes data lines, answers checksums from a script ("OK" once the
// script is used up), and keeps what was acknowledged.
struct RamWriteEnd {
    // Replies are used in order, one per checksum line, and once they run out every checksum is
    // answered "OK".
    std::vector<std::string> checksumReplies;
    size_t checksumsSeen = 0;
    size_t dataLines = 0;
    std::vector<uint8_t> pending, ram;
    // Records the data-line count at each checksum, for example 20, 40, 60, 80 and 92 for 4096
    // bytes.
    std::vector<size_t> checksumAfterLine;

    std::string operator()(const std::string& line) {
        // Write ("W") and echo ("A") commands are acknowledged with status 0, which opens the data
        // phase.
        if (line.rfind("W ", 0) == 0 || line.rfind("A ", 0) == 0) return "0\r\n";
        // Drops the trailing CR LF, which every line the client sends is assumed to carry.
        const std::string body = line.substr(0, line.size() - 2);
        // A line made only of digits is a checksum; anything else is taken as uuencoded data.
        if (!body.empty() && isdigit(uint8_t(body[0])) && body.find_first_not_of("0123456789") == std::string::npos) {
            checksumAfterLine.push_back(dataLines);
            uint32_t total = 0;
            // The byte sum, held in 32 bits, of the lines received since the last checksum.
            for (uint8_t b : pending) total += b;
            std::string reply = checksumsSeen < checksumReplies.size() ? checksumReplies[checksumsSeen] : "OK\r\n";
            ++checksumsSeen;
            // A wrong checksum overrides the scripted reply, so corrupted data is always asked for
            // again.
            if (std::to_string(total) != body) reply = "RESEND\r\n";
            // Only "OK" commits the block, and the pending bytes are cleared in every case. A
            // block that is sent again is therefore never stored twice.
            if (reply == "OK\r\n") ram.insert(ram.end(), pending.begin(), pending.end());
            pending.clear();
            return reply;
        }
        // Counts every data line received, including lines sent again, which the retry test relies
        // on.
        ++dataLines;
        uint8_t out[64];
        // A line carries at most 45 bytes, so the 64-byte buffer is enough.
        const size_t n = NXPSerialClass::uudecode(body.c_str(), body.size(), out, sizeof out);
        pending.insert(pending.end(), out, out + n);
        return "";
    }
};

// Mixing in i >> 8 makes each 256-byte stretch differ, so a misplaced block would not compare
// equal.
std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = uint8_t((i * 131) ^ (i >> 8));
    return data;
}

// Lines carry 45 bytes and a checksum follows every 20 lines and the last one. 4096 bytes make 91
// full lines plus 1, so 92 lines; 900 bytes make exactly 20 lines with a single checksum; 904
// bytes spill a 21st line that gets its own checksum.
TEST(NXPSerialClassWrite, SendsLinesWithChecksumsEveryTwentyLines) {
    const struct { size_t size; size_t lines; std::vector<size_t> checksums; } rows[] = {
        {4096, 92, {20, 40, 60, 80, 92}},
        {4, 1, {1}},
        {900, 20, {20}},
        {904, 21, {20, 21}},
    };
    for (const auto& row : rows) {
        RamWriteEnd end;
        IspPeer peer([&](const std::string& l) { return end(l); });
        NXPSerialClass isp;
        ConnectNoEcho(isp, peer);
        const std::vector<uint8_t> data = Pattern(row.size);
        ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, uint32_t(data.size()), data.data()), aErrNone);
        EXPECT_EQ(end.dataLines, row.lines);
        EXPECT_EQ(end.checksumAfterLine, row.checksums);
        EXPECT_EQ(end.ram, data);
    }
}

// Each RESEND sends the first 20-line block again: one RESEND gives 92 + 20 lines and two give 92
// + 40. A third RESEND ends the write after 60 lines with aErrTimeout. A reply that is neither OK
// nor RESEND stops at once with aErrIO.
TEST(NXPSerialClassWrite, ResendsUntilTheRetriesAreUsedUp) {
    const struct { std::vector<std::string> replies; aErr expected; size_t dataLines; } rows[] = {
        {{"RESEND\r\n"}, aErrNone, 92 + 20},
        {{"RESEND\r\n", "RESEND\r\n"}, aErrNone, 92 + 40},
        {{"RESEND\r\n", "RESEND\r\n", "RESEND\r\n"}, aErrTimeout, 60},
        {{"OK\r\n", "garbage\r\n"}, aErrIO, 40},
    };
    for (const auto& row : rows) {
        RamWriteEnd end;
        end.checksumReplies = row.replies;
        IspPeer peer([&](const std::string& l) { return end(l); });
        NXPSerialClass isp;
        ConnectNoEcho(isp, peer);
        const std::vector<uint8_t> data = Pattern(4096);
        EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), row.expected);
        EXPECT_EQ(end.dataLines, row.dataLines);
        if (row.expected == aErrNone) {
            EXPECT_EQ(end.ram, data);
        }
    }
}

// The peer echoes every line, and echo stays on here, so Write has to skip the echoes to read the
// checksum replies.
TEST(NXPSerialClassWrite, WorksWithTheLoaderEchoing) {
    RamWriteEnd end;
    IspPeer peer([&](const std::string& l) { return end(l); }, true);
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(peer.Name(), 115200), aErrNone);
    const std::vector<uint8_t> data = Pattern(1000);
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 1000, data.data()), aErrNone);
    EXPECT_EQ(end.ram, data);
}

TEST(NXPSerialClassWrite, ASilentLoaderEndsTheWriteInBoundedTime) {
    size_t lines = 0;
    IspPeer peer([&](const std::string& l) -> std::string {
        ++lines;
        return l.rfind("W ", 0) == 0 || l.rfind("A ", 0) == 0 ? "0\r\n" : "";
    });
    NXPSerialClass isp;
    ConnectNoEcho(isp, peer);
    const std::vector<uint8_t> data = Pattern(400);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(isp.Write(NXPSerialClass::WRITE_ADDRESS, 400, data.data()), aErrNone);
    // 2000 checksum tries of about 1 ms each; the margin absorbs a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(NXPSerialClassRead, DecodesLinesAndAcknowledgesChecksums) {
    const std::vector<uint8_t> memory = Pattern(1000);
    size_t oks = 0;
    IspPeer peer([&](const std::string& line) -> std::string {
        // The client's acknowledgement is counted and gets no reply.
        if (line == "OK\r\n") { ++oks; return ""; }
        if (line.rfind("R ", 0) != 0) return "0\r\n";
        std::string reply = "0\r\n";
        uint32_t total = 0;
        size_t lines = 0;
        for (size_t pos = 0; pos < memory.size(); pos += 45) {
            const size_t n = std::min<size_t>(45, memory.size() - pos);
            char encoded[64];
            NXPSerialClass::uuencode(memory.data() + pos, n, encoded);
            reply += std::string(encoded) + "\r\n";
            for (size_t i = 0; i < n; ++i) total += memory[pos + i];
            // A checksum goes after every 20th line and after the final short line.
            if (++lines % 20 == 0 || pos + n == memory.size()) {
                reply += std::to_string(total) + "\r\n";
                total = 0;
            }
        }
        return reply;
    });
    NXPSerialClass isp;
    ConnectNoEcho(isp, peer);
    std::vector<uint8_t> buffer(1000);
    ASSERT_EQ(isp.Read(0, 1000, buffer.data()), aErrNone);
    EXPECT_EQ(buffer, memory);
    // Gives the peer thread time to record the second "OK" before it is counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(oks, 2u);
}

}  // namespace

namespace {

// A line that never falls silent (line ends, NUL bytes, or garbage after a good autobaud) ends
// every read in bounded time: each read loop is bounded in bytes as well as in empty reads.
TEST(NXPSerialClassBabble, EndlessNoiseEndsTheOperationInBoundedTime) {
    enum class Step { Sync, DeviceId };
    const struct { const char* name; const char* after; std::string noise; Step step; } rows[] = {
        {"carriage returns before sync", "", "\r", Step::Sync},
        {"line feeds before sync", "", "\n", Step::Sync},
        {"NUL bytes before sync", "", std::string(1, '\0'), Step::Sync},
        {"x after sync", "14746", "x", Step::DeviceId},
        {"NUL bytes after sync", "14746", std::string(1, '\0'), Step::DeviceId},
        {"line ends after sync", "14746", "\r\n", Step::DeviceId},
    };
    for (const auto& row : rows) {
        IspPeer peer(AllOk);
        // Per the row names, noise starts before any handshake when "after" is empty, and after
        // the clock line "14746" when it is not.
        peer.BabbleAfter(row.after, row.noise);
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(peer.Name(), 115200), aErrNone);
        // Runs on another thread so that a read that never ends shows up as a timeout instead of
        // hanging the test.
        auto run = std::async(std::launch::async, [&] {
            if (row.step == Step::Sync) return isp.Sync();
            const aErr synced = isp.Sync();
            return synced == aErrNone ? isp.GetDeviceID() : synced;
        });
        // Stopping the noise lets a stuck read end, so that run.get() and the future's destructor
        // do not block forever.
        if (run.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
            ADD_FAILURE() << row.name << ": still reading after 15 s";
            peer.StopBabbling();
        }
        // Whatever the outcome, noise must never produce success.
        EXPECT_NE(run.get(), aErrNone) << row.name;
    }
}

}  // namespace
