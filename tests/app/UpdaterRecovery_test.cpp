// Recovery through an LPC boot ROM, driven through Updater on a pseudo-terminal whose far end
// keeps a RAM stage and a flash array: the order of the ISP commands, the chunking and sector
// arithmetic, the vector-table chunk written last, the messages, and the flash contents.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "CaptureDisplay.h"
#include "IspPeer.h"
#include "NXPSerialClass.h"
#include "Process.h"
#include "UpdateServerSim.h"
#include "Updater.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::IspPeer;

constexpr uint32_t kFingerprint[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
constexpr size_t kFlashSize = 0x80000;

// An ISP far end good enough to be written through: identity, status 0 for every command, RAM
// writes with checksums, copies from the RAM stage into flash. Records the command lines.
struct IspFlash {
    Bytes ram = Bytes(4096, 0);
    Bytes flash = Bytes(kFlashSize, 0xFF);
    std::vector<std::string> commands;
    Bytes pending;
    uint32_t writeLeft = 0, writeAt = 0;
    uint32_t failCopyAt = UINT32_MAX;  // flash address whose copy the ROM refuses
    // Replies that replace the usual one for commands starting with the first text.
    std::vector<std::pair<std::string, std::string>> overrides;

    std::string operator()(const std::string& line) {
        if (line == "?") return "Synchronized\r\n";
        if (line == "Synchronized\r\n" || line == "14746\r\n") return "OK\r\n";
        const std::string body = line.substr(0, line.size() - 2);
        if (writeLeft > 0) return DataLine(body);
        commands.push_back(body);
        for (const auto& [prefix, reply] : overrides)
            if (body.rfind(prefix, 0) == 0) return reply;
        unsigned a = 0, b = 0, c = 0;
        if (body == "N")
            return "0\r\n" + std::to_string(kFingerprint[0]) + "\r\n" + std::to_string(kFingerprint[1]) +
                   "\r\n" + std::to_string(kFingerprint[2]) + "\r\n" + std::to_string(kFingerprint[3]) + "\r\n";
        if (sscanf(body.c_str(), "W %u %u", &a, &b) == 2) {
            writeAt = 0;
            writeLeft = b;
            pending.clear();
        }
        if (sscanf(body.c_str(), "C %u %u %u", &a, &b, &c) == 3) {
            if (a == failCopyAt) return "9\r\n";
            if (a + c > flash.size() || c > ram.size()) return "14\r\n";  // ADDR_NOT_MAPPED
            std::copy(ram.begin(), ram.begin() + c, flash.begin() + a);
        }
        return body[0] == 'G' ? "" : "0\r\n";
    }

    std::string DataLine(const std::string& body) {
        if (body.find_first_not_of("0123456789") == std::string::npos) {  // checksum
            uint32_t sum = 0;
            for (uint8_t v : pending) sum += v;
            if (std::to_string(sum) != body) {
                pending.clear();
                return "RESEND\r\n";
            }
            std::copy(pending.begin(), pending.end(), ram.begin() + writeAt);
            writeAt += uint32_t(pending.size());
            writeLeft -= uint32_t(pending.size());
            pending.clear();
            return "OK\r\n";
        }
        uint8_t out[64];
        const size_t n = NXPSerialClass::uudecode(body.c_str(), body.size(), out, sizeof out);
        pending.insert(pending.end(), out, out + n);
        return "";
    }
};

void PutWord(Bytes& bytes, size_t at, uint32_t word) {
    for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = uint8_t(word >> (8 * i));
}

// Bytes that compress poorly, as firmware does (the reader inflates to at most 8 times the body),
// starting as a startable image does: a stack pointer at the top of local RAM and a reset
// handler in flash (Thumb).
Bytes Pattern(size_t size, uint32_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = uint8_t(seed >> 16);
    }
    if (size >= 8) {
        PutWord(bytes, 0, 0x10008000);
        PutWord(bytes, 4, 0x000002C1);
    }
    return bytes;
}

class UpdaterRecoveryLpc : public ::testing::Test {
protected:
    // A device-bound image: 5000 bytes at 0 (holding the vector table), 10000 at 0x8000 and the
    // 4-byte end block.
    std::string WriteImage(bool generic) {
        birdsim::BirdWriter writer;
        writer.AddInfo({77, "1.2.3", 0x1A2B3C4D, "Beryl"});
        writer.AddFirmware(0x0, low).AddFirmware(0x8000, high).AddFirmware(0x20000, Bytes(4, 0));
        if (generic) writer.AddSerialOffsets(0x100, 0x200);
        writer.BindToFingerprint(kFingerprint[0], kFingerprint[1], kFingerprint[2], kFingerprint[3]);
        const Bytes file = writer.Build();
        const std::string path = dir.path() + "/image.bird";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                   std::streamsize(file.size()));
        return path;
    }

    testsupport::TempDir dir;
    testsupport::CaptureDisplay display;
    Bytes low = Pattern(5000, 1), high = Pattern(10000, 2);
};

TEST_F(UpdaterRecoveryLpc, WritesTheImageWithTheVectorTableLast) {
    IspFlash rom;
    IspPeer peer([&](const std::string& l) { return rom(l); });
    Updater updater("http://127.0.0.1:9/cgi/u", dir.path() + "/store", display);
    ASSERT_TRUE(updater.Recover_Firmware(peer.Name(), 0, 115200, 0, WriteImage(false), false));
    // The client does not wait for the reply to its last command (start the code).
    ASSERT_TRUE(peer.WaitUntilAnswered("G ", std::chrono::seconds(2)));

    const std::vector<std::string> expected = {
        "N", "U 23130", "P 0 29", "E 0 29", "A 0",
        "W 268439552 1024", "P 1 1", "C 4096 268439552 1024",
        "W 268439552 4096", "P 8 8", "C 32768 268439552 4096",
        "W 268439552 4096", "P 9 9", "C 36864 268439552 4096",
        "W 268439552 4096", "P 10 10", "C 40960 268439552 4096",
        "W 268439552 4096", "P 0 0", "C 0 268439552 4096",
        "A 1", "G 0 T"};
    EXPECT_EQ(rom.commands, expected);

    Bytes image(kFlashSize, 0xFF);
    std::copy(low.begin(), low.end(), image.begin());
    std::copy(high.begin(), high.end(), image.begin() + 0x8000);
    EXPECT_TRUE(rom.flash == image) << "flash differs from the decoded image";
    EXPECT_EQ(display.info.at(1), "Transferring firmware block 1 of 2, 5000 bytes");
    EXPECT_EQ(display.info.at(2), "Transferring firmware block 2 of 2, 10000 bytes");
    EXPECT_EQ(display.info.at(3), "Transferred 2 blocks, 15000 total bytes");
    EXPECT_EQ(display.info.at(4), "Rebooting Device");
    EXPECT_EQ(display.info.at(5).rfind("Update time: ", 0), 0u);
    EXPECT_TRUE(display.errors.empty());
}

TEST_F(UpdaterRecoveryLpc, AFailureMidWayLeavesTheVectorTableErased) {
    IspFlash rom;
    rom.failCopyAt = 0x9000;
    IspPeer peer([&](const std::string& l) { return rom(l); });
    Updater updater("http://127.0.0.1:9/cgi/u", dir.path() + "/store", display);
    EXPECT_FALSE(updater.Recover_Firmware(peer.Name(), 0, 115200, 0, WriteImage(false), false));
    EXPECT_TRUE(std::all_of(rom.flash.begin(), rom.flash.begin() + 0x1000, [](uint8_t v) { return v == 0xFF; }))
        << "with sector 0 blank the boot ROM stays in ISP";
    ASSERT_TRUE(peer.WaitUntilAnswered("C 36864", std::chrono::seconds(2)));
    EXPECT_EQ(std::count(rom.commands.begin(), rom.commands.end(), "C 36864 268439552 4096"), 1);
    EXPECT_EQ(std::count(rom.commands.begin(), rom.commands.end(), "C 0 268439552 4096"), 0);
    EXPECT_EQ(display.errors, std::vector<std::string>{
                                  "Recovery failed: firmware block 2, copying 4096 bytes to flash at "
                                  "0x00009000: the boot ROM answered "
                                  "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"});
    EXPECT_EQ(display.info.back().rfind("Update time: ", 0), 0u);
}

// A boot ROM that refuses or stops answering a step: the run ends with a line naming the step
// and the cause.
TEST_F(UpdaterRecoveryLpc, AFailedRomStepIsNamedWithItsCause) {
    const struct { const char* command; const char* reply; const char* error; } rows[] = {
        {"U ", "15\r\n", "Recovery failed: unlocking the flash: the boot ROM answered CMD_LOCKED"},
        {"U ", "", "Recovery failed: unlocking the flash: the boot ROM did not answer"},
        {"E ", "11\r\n", "Recovery failed: erasing the flash: the boot ROM answered BUSY"},
        {"W ", "", "Recovery failed: firmware block 1, writing 904 bytes for 0x00001000 to RAM: "
                   "the boot ROM did not answer"},
    };
    for (const auto& row : rows) {
        IspFlash rom;
        rom.overrides = {{row.command, row.reply}};
        IspPeer peer([&](const std::string& l) { return rom(l); });
        testsupport::CaptureDisplay out;
        Updater updater("http://127.0.0.1:9/cgi/u", dir.path() + "/store", out);
        EXPECT_FALSE(updater.Recover_Firmware(peer.Name(), 0, 115200, 0, WriteImage(false), false))
            << row.error;
        EXPECT_EQ(out.errors, std::vector<std::string>{row.error});
    }
}

// A loader that never answers the closing echo command: the flash is written, so the result is
// true, and the reported code is that of a reply the status check rejects (2), not a time-out.
TEST_F(UpdaterRecoveryLpc, AnUnansweredEchoCommandAfterWritingReportsTheRejectedStatus) {
    IspFlash rom;
    rom.overrides = {{"A 1", ""}};
    IspPeer peer([&](const std::string& l) { return rom(l); });
    Updater updater("http://127.0.0.1:9/cgi/u", dir.path() + "/store", display);
    EXPECT_TRUE(updater.Recover_Firmware(peer.Name(), 0, 115200, 0, WriteImage(false), false));
    EXPECT_EQ(display.errors,
              std::vector<std::string>{"Recovery Error transfering data to device ==> [2, aErrParam]"});
}

// Files that cannot recover this chip are refused before the flash is erased: nothing to write,
// an image not bound to this chip, or one the ROM could not take. A file without any firmware
// block is refused before the chip is even asked for its identity.
TEST_F(UpdaterRecoveryLpc, AFileThatCannotRecoverTheChipIsRefusedBeforeErasing) {
    const uint32_t other[4] = {1, 2, 3, 4};
    const struct {
        const char* name;
        std::function<void(birdsim::BirdWriter&)> build;
        std::vector<std::string> commands;
        const char* error;
    } rows[] = {
        {"no firmware block", [](birdsim::BirdWriter&) {}, {},
         "the firmware file holds no firmware block"},
        {"only the 4-byte end block", [](birdsim::BirdWriter& w) { w.AddFirmware(0x20000, Bytes(4, 0)); },
         {"N"}, "the firmware file holds no firmware to write"},
        {"bound to another chip",
         [&](birdsim::BirdWriter& w) {
             w.AddFirmware(0x0, low).BindToFingerprint(other[0], other[1], other[2], other[3]);
         },
         {"N"},
         "the image is bound to another device (decoded with this chip's fingerprint it has no "
         "valid vector table)"},
        {"not bound", [&](birdsim::BirdWriter& w) { w.AddFirmware(0x0, low); }, {"N"},
         "the image is not bound to this device (it is a plain image; recovery needs the one the "
         "server binds to the chip's fingerprint)"},
        {"no vector table", [&](birdsim::BirdWriter& w) { w.AddFirmware(0x8000, high); }, {"N"},
         "the image holds no vector table (no firmware block at address 0), so the chip could "
         "never start it"},
        {"unaligned block", [&](birdsim::BirdWriter& w) { w.AddFirmware(0x0, low).AddFirmware(0x8010, high); },
         {"N"}, "firmware block 2 starts at 0x00008010, not on a 256-byte boundary"},
        {"beyond the flash", [&](birdsim::BirdWriter& w) { w.AddFirmware(0x0, low).AddFirmware(0x7F000, high); },
         {"N"}, "firmware block 2 (10000 bytes at 0x0007F000) does not fit in the flash"},
    };
    for (const auto& row : rows) {
        birdsim::BirdWriter writer;
        writer.AddInfo({77, "1.2.3", 0x1A2B3C4D, "Beryl"});
        row.build(writer);
        if (std::string(row.name) != "bound to another chip" && std::string(row.name) != "not bound")
            writer.BindToFingerprint(kFingerprint[0], kFingerprint[1], kFingerprint[2], kFingerprint[3]);
        const std::string path = dir.path() + "/refused.bird";
        writer.WriteTo(path);
        IspFlash rom;
        IspPeer peer([&](const std::string& l) { return rom(l); });
        testsupport::CaptureDisplay out;
        Updater updater("http://127.0.0.1:9/cgi/u", dir.path() + "/store", out);
        EXPECT_FALSE(updater.Recover_Firmware(peer.Name(), 0, 115200, 0, path, false)) << row.name;
        EXPECT_EQ(out.errors, std::vector<std::string>{std::string("Recovery failed: ") + row.error})
            << row.name;
        EXPECT_EQ(rom.commands, row.commands) << row.name;
    }
}

TEST_F(UpdaterRecoveryLpc, ARecoveryWithoutAPortSaysSo) {
    Updater updater("http://127.0.0.1:9/cgi/u", dir.path() + "/store", display);
    EXPECT_FALSE(updater.Recover_Firmware("", 0, 115200, 0, WriteImage(false), false));
    EXPECT_EQ(display.errors, std::vector<std::string>{"Must specify the serial port used for connecting"});
}

TEST_F(UpdaterRecoveryLpc, AGenericImageIsRefusedBeforeAnyWrite) {
    IspFlash rom;
    IspPeer peer([&](const std::string& l) { return rom(l); });
    Updater updater("http://127.0.0.1:9/cgi/u", dir.path() + "/store", display);
    EXPECT_FALSE(updater.Recover_Firmware(peer.Name(), 0, 115200, 0, WriteImage(true), false));
    EXPECT_EQ(display.errors, std::vector<std::string>{"Updater does not support offline recovery"});
    EXPECT_EQ(rom.commands, std::vector<std::string>{"N"});
}

// This machine has no USB: an i.MX recovery over USB HID cannot open the boot ROM, and its last
// line says so with hidapi's own words for the failed open.
TEST(UpdaterRecoveryImx, AnUnopenedRomIsNamedWithHidapisWords) {
    testsupport::TempDir dir;
    testsupport::CaptureDisplay display;
    birdsim::BirdWriter writer;
    writer.AddInfo({77, "1.2.3", 0x1A2B3C4D, "Beryl"});
    writer.AddLoader(0x20000000, Bytes(64, 1)).AddFirmware(0x0, Bytes(64, 2));
    const std::string image = dir.path() + "/image.bird";
    writer.WriteTo(image);
    Updater updater("http://127.0.0.1:9/cgi/u", dir.path() + "/store", display);
    EXPECT_FALSE(updater.Recover_Firmware("USB", 0, 115200, 0x1A2B3C4D, image, false));
    ASSERT_EQ(display.errors.size(), 2u) << ::testing::PrintToString(display.errors);
    EXPECT_EQ(display.errors[0], "Could not get Device Identifier");
    const std::string prefix =
        "Recovery failed: no LPC boot loader answered; as an i.MX chip: opening the boot ROM on "
        "USB HID 1FC9:0130: ";
    EXPECT_EQ(display.errors[1].rfind(prefix, 0), 0u) << display.errors[1];
    EXPECT_GT(display.errors[1].size(), prefix.size());
    EXPECT_EQ(display.errors[1].find("the device did not open"), std::string::npos)
        << "hidapi's text, not the tool's fallback";
}

TEST_F(UpdaterRecoveryLpc, FingerprintReadsTheDeviceIdWords) {
    IspFlash rom;
    IspPeer peer([&](const std::string& l) { return rom(l); });
    Updater updater("http://127.0.0.1:9/cgi/u", dir.path() + "/store", display);
    Fingerprint fingerprint;
    ASSERT_TRUE(updater.Get_Fingerprint(fingerprint, peer.Name(), 0xDEADDEAD, "", 115200, true));
    EXPECT_EQ(std::vector<uint32_t>(fingerprint.words, fingerprint.words + 4),
              std::vector<uint32_t>(kFingerprint, kFingerprint + 4));
}

}  // namespace

namespace {

// Recovery that asks the simulated update server which module the fingerprint belongs to and
// downloads the device-bound image into the store.
struct ServerCase {
    const char* name;
    std::string recoveryLine;  // recovery.txt; empty: the server does not know the fingerprint
    uint32_t buildArgument;    // -b
    std::vector<std::string> errors;
    bool result;
    unsigned installed;  // the build whose image must be in flash; 0 when none is written
};

class UpdaterRecoveryServer : public UpdaterRecoveryLpc,
                              public ::testing::WithParamInterface<ServerCase> {
protected:
    // Builds 101 and 102 of module 1A2B3C4D, each bound to the fingerprint; 102 is the latest.
    void WriteServerFolder(const std::string& root, const std::string& recoveryLine) {
        const std::string device = root + "/1A2B3C4D";
        std::filesystem::create_directories(device);
        std::ofstream(root + "/recovery.txt") << recoveryLine << "\n";
        std::ofstream(device + "/device.txt") << "firmware=beryl-fw\n";
        std::ofstream(device + "/builds.txt") << "101;1.0.1\n102;1.0.2\n";
        for (unsigned build : {101u, 102u}) {
            birdsim::BirdWriter writer;
            writer.AddInfo({build, "1.0." + std::to_string(build - 100), 0x1A2B3C4D, "Beryl"});
            writer.AddFirmware(0x0, Pattern(6000, build)).AddFirmware(0x20000, Bytes(4, 0));
            writer.BindToFingerprint(kFingerprint[0], kFingerprint[1], kFingerprint[2],
                                     kFingerprint[3]);
            writer.WriteTo(device + "/" + std::to_string(build) + ".bird");
        }
    }
};

TEST_P(UpdaterRecoveryServer, InstallsTheBuildTheServerOrTheUserChose) {
    const ServerCase& c = GetParam();
    const std::string root = dir.path() + "/server";
    WriteServerFolder(root, c.recoveryLine);
    servertest::SimServer server({"--root", root});
    IspFlash rom;
    IspPeer peer([&](const std::string& l) { return rom(l); });
    Updater updater(server.Url(), dir.path() + "/store", display);
    EXPECT_EQ(updater.Recover_Firmware(peer.Name(), c.buildArgument, 115200, 0, "", false), c.result);
    EXPECT_EQ(display.errors, c.errors);
    Bytes expected(kFlashSize, 0xFF);
    if (c.installed != 0) {
        const Bytes image = Pattern(6000, c.installed);
        std::copy(image.begin(), image.end(), expected.begin());
        EXPECT_TRUE(std::filesystem::exists(dir.path() + "/store/1A2B3C4D/" +
                                            std::to_string(c.installed) + ".bird"));
    }
    EXPECT_TRUE(rom.flash == expected) << "flash differs from build " << c.installed;
}

const std::string kKnown = "11223344 55667788 99AABBCC DDEEFF00 1A2B3C4D";

INSTANTIATE_TEST_SUITE_P(
    Recovery, UpdaterRecoveryServer,
    ::testing::Values(
        ServerCase{"ServerChoosesLatest", kKnown, 0, {}, true, 102},
        ServerCase{"ServerChoosesItsBuild", kKnown + " 101", 0, {}, true, 101},
        ServerCase{"UserChoosesBuild", kKnown, 101, {}, true, 101},
        ServerCase{"UnknownFingerprint",
                   "01010101 02020202 03030303 04040404 1A2B3C4D",
                   0,
                   {"Failed to retrieve recovery information from Quillmet server"},
                   false,
                   0},
        ServerCase{"MissingBuild", kKnown, 999, {"No valid build 999", "Failed to load bird file"}, false, 0}),
    [](const ::testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.name); });

}  // namespace
