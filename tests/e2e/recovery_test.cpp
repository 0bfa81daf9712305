// The fingerprint (-N) and recovery (-U -t RECOVER) commands of the Updater program on serial
// ports where no boot ROM answers, or that the user cannot have: console text, exit status and
// a bounded run time. The tests run inside the suite's private network namespace; the server
// URL points at a loopback port where nothing listens.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "E2eSupport.h"
#include "UpdateServerSim.h"

using e2e::kBinDir;
using e2e::kVersionLine;
using e2e::Lines;
using testsupport::ProcessResult;
using testsupport::RunProcess;
using testsupport::TempDir;

namespace {

using Strings = std::vector<std::string>;

const std::string kNoServer = "http://127.0.0.1:9/cgi/u";

// A pseudo-terminal whose far end never answers: a serial port with a dead boot ROM behind it.
class SilentPort {
  public:
    SilentPort() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master_);
        unlockpt(master_);
        name_ = ptsname(master_);
    }
    ~SilentPort() {
        if (held_ >= 0) close(held_);
        close(master_);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    const std::string& Name() const { return name_; }

    // Opens the port for exclusive use, as a program that already holds it would.
    void HoldExclusively() {
        held_ = open(name_.c_str(), O_RDWR | O_NOCTTY);
        ioctl(held_, TIOCEXCL);
    }

  private:
    int master_ = -1;
    int held_ = -1;
    std::string name_;
};

// A pseudo-terminal whose far end never stops sending `noise`: a serial line that babbles.
class BabblingPort {
  public:
    explicit BabblingPort(std::string noise) : noise_(std::move(noise)) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        grantpt(master_);
        unlockpt(master_);
        name_ = ptsname(master_);
        thread_ = std::thread([this] {
            std::string chunk;
            while (chunk.size() < 256) chunk += noise_;
            while (!stop_) {
                if (write(master_, chunk.data(), chunk.size()) <= 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                char sink[256];
                while (read(master_, sink, sizeof sink) > 0) {
                }
            }
        });
    }
    ~BabblingPort() {
        stop_ = true;
        thread_.join();
        close(master_);
    }
    BabblingPort(const BabblingPort&) = delete;
    BabblingPort& operator=(const BabblingPort&) = delete;
    const std::string& Name() const { return name_; }

  private:
    std::string noise_;
    int master_ = -1;
    std::string name_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Outcome {
    ProcessResult result;
    std::chrono::milliseconds elapsed;
};

// Runs Updater with `args`, a private store and the dead server (or `server`); as the
// unprivileged user nobody when `unprivileged` (so that port permissions and exclusive holds
// apply).
Outcome RunUpdater(const Strings& args, const TempDir& store, bool unprivileged = false,
                   const std::string& server = kNoServer) {
    Strings argv;
    if (unprivileged)
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.push_back(kBinDir + "/Updater");
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-u", server, "-i", store.path()});
    const auto start = std::chrono::steady_clock::now();
    ProcessResult r = RunProcess(argv, {{"HOME", store.path()}}, std::chrono::seconds(60));
    return {r, std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)};
}

// The last line of a recovery whose port answers as no chip: the i.MX path, tried next, could
// not even begin, since it has no live loader image for the module.
const std::string kNoChipNoImage =
    "Recovery failed: no LPC boot loader answered; as an i.MX chip: finding the live loader: no "
    "recovery image for 1A2B3C4D in the store or on the update server";

struct SilentCase {
    const char* name;
    Strings args;  // "PORT" stands for the silent port
    Strings out;
    Strings err;
    int status;
};

class SilentPortTest : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentPortTest, FailsWithTheSpecifiedMessageInBoundedTime) {
    const SilentCase& c = GetParam();
    SilentPort port;
    TempDir store;
    Strings args = c.args;
    for (std::string& a : args)
        if (a == "PORT") a = port.Name();
    const Outcome o = RunUpdater(args, store);
    EXPECT_FALSE(o.result.timed_out);
    EXPECT_LT(o.elapsed, std::chrono::seconds(20));
    EXPECT_EQ(o.result.exit_status, c.status) << o.result.out << o.result.err;
    Strings out = {kVersionLine};
    out.insert(out.end(), c.out.begin(), c.out.end());
    EXPECT_EQ(Lines(o.result.out), out);
    EXPECT_EQ(Lines(o.result.err), c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Recovery, SilentPortTest,
    ::testing::Values(
        SilentCase{"FingerprintOfASilentChip", {"-N", "-s", "PORT"}, {}, {"Got no response from chip"}, 1},
        SilentCase{"FingerprintWithALoaderFileButNoSerial",
                   {"-N", "-s", "PORT", "-f", "loader.bird"},
                   {},
                   {"Add serial number or remove the bird filename to use a default recovery image.",
                    "Got no response from chip"},
                   1},
        SilentCase{"RecoverASilentChip",
                   {"-U", "-t", "RECOVER", "-s", "PORT", "-d", "1A2B3C4D"},
                   {},
                   {"Could not get Device Identifier", kNoChipNoImage},
                   1},
        SilentCase{"RecoverWithAMissingLoaderFile",
                   {"-U", "-t", "RECOVER", "-s", "PORT", "-d", "1A2B3C4D", "-f", "missing.bird"},
                   {},
                   {"Could not get Device Identifier",
                    "Recovery failed: no LPC boot loader answered; as an i.MX chip: reading the "
                    "live loader's file: Failed to load bird data"},
                   1},
        SilentCase{"RecoverWithoutAPort",
                   {"-U", "-t", "RECOVER", "-d", "1A2B3C4D"},
                   {},
                   {"Must specify the serial port used for connecting"},
                   1},
        SilentCase{"RecoverOnAMissingPort",
                   {"-U", "-t", "RECOVER", "-s", "/dev/no-such-serial-port"},
                   {},
                   {"Could not get Device Identifier",
                    "Recovery failed: no LPC boot loader answered; as an i.MX chip: finding the "
                    "live loader: no recovery image for DEADDEAD in the store or on the update "
                    "server"},
                   1}),
    [](const ::testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

// A line that sends nothing but line ends or NUL bytes holds neither command: both end with
// their failure message and status 1.
TEST(RecoveryBabblingPort, EndsWithTheFailureMessageInBoundedTime) {
    const struct { Strings command; const char* error; Strings lines; } commands[] = {
        {{"-N"}, "Got no response from chip", {"Got no response from chip"}},
        {{"-U", "-t", "RECOVER", "-d", "1A2B3C4D"}, "Could not get Device Identifier",
         {"Could not get Device Identifier", kNoChipNoImage}},
    };
    for (const std::string& noise : {std::string("\r"), std::string("\n"), std::string(1, '\0')}) {
        for (const auto& command : commands) {
            BabblingPort port(noise);
            TempDir store;
            Strings args = command.command;
            args.insert(args.end(), {"-s", port.Name()});
            const Outcome o = RunUpdater(args, store);
            EXPECT_FALSE(o.result.timed_out) << int(noise[0]) << " " << command.error;
            EXPECT_EQ(o.result.exit_status, 1) << int(noise[0]) << " " << command.error;
            EXPECT_EQ(Lines(o.result.err), command.lines) << int(noise[0]);
            EXPECT_LT(o.elapsed, std::chrono::seconds(30)) << int(noise[0]) << " " << command.error;
        }
    }
}

// A rate the tool does not offer is refused and named before any port is opened, instead of
// running silently at another rate.
TEST(RecoveryRate, ARateNotOfferedIsRefusedByName) {
    const Strings values = {"460800", "1000000", "99999999999999999999", "abc", "0"};
    for (const std::string& value : values) {
        for (const Strings& command : {Strings{"-N"}, Strings{"-U", "-t", "RECOVER"}}) {
            SilentPort port;
            TempDir store;
            Strings args = command;
            args.insert(args.end(), {"-s", port.Name(), "-o", value});
            const Outcome o = RunUpdater(args, store);
            EXPECT_EQ(o.result.exit_status, 1) << value;
            const Strings err = Lines(o.result.err);
            ASSERT_FALSE(err.empty()) << value;
            EXPECT_EQ(err.front(), "Invalid baud rate [" + value +
                                       "]: must be one of 2400, 4800, 9600, 19200, 38400, 57600, "
                                       "115200, 230400")
                << value;
            EXPECT_LT(o.elapsed, std::chrono::seconds(10)) << value;
        }
    }
}

// A port that exists but is not the user's names itself and the reason, for both probes.
TEST(RecoveryPortAccess, ABusyOrForbiddenPortIsNamedInTheMessage) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const struct { const char* name; bool exclusive; mode_t mode; const char* message; } rows[] = {
        {"forbidden", false, 0600, "Permission denied opening serial port "},
        {"busy", true, 0666, "Serial port "},
    };
    for (const auto& row : rows) {
        SilentPort port;
        chmod(port.Name().c_str(), row.mode);
        if (row.exclusive) port.HoldExclusively();
        TempDir store;
        chmod(store.path().c_str(), 0777);
        const Outcome o = RunUpdater({"-N", "-s", port.Name()}, store, true);
        EXPECT_EQ(o.result.exit_status, 1) << row.name << o.result.err;
        const Strings err = Lines(o.result.err);
        ASSERT_FALSE(err.empty()) << row.name;
        const std::string expected =
            row.exclusive ? "Serial port " + port.Name() + " is busy (in use by another program)"
                          : row.message + port.Name();
        EXPECT_EQ(err.front(), expected) << row.name;
        EXPECT_EQ(err.back(), "Got no response from chip") << row.name;
    }
}

}  // namespace

namespace {

// An LPC17xx boot ROM on a pseudo-terminal (lpc-rom-sim); its flash is read after it stops.
class LpcRom {
  public:
    LpcRom(const TempDir& dir, Strings options) : flash_(dir.path() + "/flash.bin") {
        Strings argv = {kBinDir + "/lpc-rom-sim", "--uid", "0x11223344,0x55667788,0x99AABBCC,0xDDEEFF00",
                        "--flash", flash_};
        argv.insert(argv.end(), options.begin(), options.end());
        port_ = process_.Start(argv);
    }
    const std::string& Port() const { return port_; }
    std::string StopAndReadFlash() {
        process_.Stop();
        return testsupport::ReadFile(flash_);
    }

  private:
    testsupport::BackgroundProcess process_;
    std::string flash_;
    std::string port_;
};

std::string Random(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = char(seed >> 16);
    }
    return bytes;
}

// Random bytes that start as a startable LPC image does: the initial stack pointer at the top
// of local RAM and a Thumb reset handler in flash.
std::string Firmware(size_t size, uint32_t seed) {
    std::string bytes = Random(size, seed);
    bytes.replace(0, 8, std::string("\x00\x80\x00\x10\xC1\x02\x00\x00", 8));
    return bytes;
}

// image.bird in `dir`: `low` at 0 and `high` at 0x8000, bound to the simulated chip's ID (or a
// generic image with serial-number offsets), with an info block for build 77 of 1A2B3C4D unless
// `noInfo`.
void WriteLpcImage(const TempDir& dir, const std::string& low, const std::string& high,
                   bool generic, bool noInfo = false) {
    std::ofstream(dir.path() + "/low.bin", std::ios::binary) << low;
    std::ofstream(dir.path() + "/high.bin", std::ios::binary) << high;
    Strings writer = {kBinDir + "/bird-writer", "-o", dir.path() + "/image.bird", "-m", "Beryl",
                      "-s", "1A2B3C4D", "-b", "77", "-f", dir.path() + "/low.bin@0",
                      "-f", dir.path() + "/high.bin@32768",
                      "-p", "11223344,55667788,99AABBCC,DDEEFF00"};
    if (generic) writer.insert(writer.end(), {"-g", "256,512"});
    if (noInfo) writer.push_back("--no-info");
    const ProcessResult written = RunProcess(writer);
    ASSERT_EQ(written.exit_status, 0) << written.err;
}

struct LpcCase {
    const char* name;
    Strings romOptions;
    bool generic;
    Strings err;
    int status;
    bool written;  // the flash must hold the image; otherwise sector 0 must still be erased
    bool fromServer = false;  // no -f: the image is build 77 of 1A2B3C4D on the update server,
                              // found through the chip's fingerprint
    bool noInfo = false;      // the image has no info block
};

// An update server whose recovery table names the simulated chip as 1A2B3C4D, build 77, and
// which holds image.bird of `dir` as that build.
std::unique_ptr<servertest::SimServer> LpcRecoveryServer(const TempDir& dir) {
    const std::string root = dir.path() + "/server";
    std::filesystem::create_directories(root + "/1A2B3C4D");
    std::ofstream(root + "/1A2B3C4D/device.txt") << "firmware=beryl-fw\n";
    std::ofstream(root + "/1A2B3C4D/builds.txt") << "77;1.0.7\n";
    std::ofstream(root + "/recovery.txt") << "11223344 55667788 99AABBCC DDEEFF00 1A2B3C4D 77\n";
    std::filesystem::copy_file(dir.path() + "/image.bird", root + "/1A2B3C4D/77.bird");
    return std::make_unique<servertest::SimServer>(Strings{"--root", root});
}

void PrintTo(const LpcCase& c, std::ostream* os) { *os << c.name; }

class LpcRecoveryTest : public ::testing::TestWithParam<LpcCase> {};

// -U -t RECOVER -f FILE on the simulated ROM: the decoded image lands in flash byte for byte, or
// the run fails with its message and leaves a chip that still boots into ISP.
TEST_P(LpcRecoveryTest, RecoversFromAFileOrFailsSafely) {
    const LpcCase& c = GetParam();
    TempDir dir;
    const std::string low = Firmware(6000, 1), high = Random(9000, 2);
    ASSERT_NO_FATAL_FAILURE(WriteLpcImage(dir, low, high, c.generic, c.noInfo));
    std::unique_ptr<servertest::SimServer> server;
    if (c.fromServer) server = LpcRecoveryServer(dir);

    LpcRom rom(dir, c.romOptions);
    ASSERT_EQ(rom.Port().rfind("/dev/", 0), 0u) << rom.Port();
    Strings args = {"-U", "-t", "RECOVER", "-s", rom.Port(), "-d", "1A2B3C4D"};
    if (!c.fromServer) args.insert(args.end(), {"-f", dir.path() + "/image.bird"});
    const Outcome o = RunUpdater(args, dir, false, server ? server->Url() : kNoServer);
    const std::string flash = rom.StopAndReadFlash();
    ASSERT_EQ(flash.size(), 512u * 1024u);
    EXPECT_EQ(o.result.exit_status, c.status) << o.result.out << o.result.err;
    EXPECT_EQ(Lines(o.result.err), c.err);
    if (c.written) {
        EXPECT_TRUE(flash.compare(0, low.size(), low) == 0) << "block at 0 differs";
        EXPECT_TRUE(flash.compare(0x8000, high.size(), high) == 0) << "block at 0x8000 differs";
        const Strings out = Lines(o.result.out);
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[out.size() - 2], "Rebooting Device");
        EXPECT_EQ(out.back().rfind("Update time: ", 0), 0u);
    } else {
        EXPECT_EQ(flash.substr(0, 4096), std::string(4096, '\xFF')) << "sector 0 must stay erased";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Recovery, LpcRecoveryTest,
    ::testing::Values(
        LpcCase{"DeviceBoundImage", {}, false, {}, 0, true},
        LpcCase{"DeviceBoundImageFromServer", {}, false, {}, 0, true, true},
        LpcCase{"DeviceBoundImageWithoutInfoFromServer", {}, false, {}, 0, true, true, true},
        LpcCase{"ChecksumResentOnce", {"--resend", "1"}, false, {}, 0, true},
        LpcCase{"GenericImageRefused", {}, true, {"Updater does not support offline recovery"}, 1, false},
        LpcCase{"ChecksumResentBeyondTheRetries", {"--resend", "3"}, false,
                {"Recovery failed: firmware block 1, writing 1904 bytes for 0x00001000 to RAM: the "
                 "boot ROM kept rejecting the data's checksum"},
                1, false},
        LpcCase{"LineDroppedMidWrite", {"--hang-up-after-writes", "2"}, false,
                {"Recovery failed: firmware block 2, writing 4096 bytes for 0x00008000 to RAM: the "
                 "boot ROM's answer was missing or garbled"},
                1, false},
        LpcCase{"SilentRom", {"--silent"}, false,
                {"Could not get Device Identifier",
                 "Recovery failed: no LPC boot loader answered; as an i.MX chip: loading the live "
                 "loader: the file holds no loader block"},
                1, false}),
    [](const ::testing::TestParamInfo<LpcCase>& info) { return std::string(info.param.name); });

// The fingerprint leaves the loader synchronised; a recovery of the same powered chip right
// after it must take the loader up as it is, not wait for an autobaud answer that never comes.
TEST(LpcFingerprint, ThenRecoveryOfTheSamePoweredChip) {
    TempDir dir;
    const std::string low = Firmware(6000, 1), high = Random(9000, 2);
    ASSERT_NO_FATAL_FAILURE(WriteLpcImage(dir, low, high, false));
    LpcRom rom(dir, {});
    const Outcome first = RunUpdater({"-N", "-s", rom.Port()}, dir);
    EXPECT_EQ(first.result.exit_status, 0) << first.result.err;
    EXPECT_EQ(Lines(first.result.out), (Strings{kVersionLine, "[ 11223344 55667788 99AABBCC DDEEFF00 ]"}));
    const Outcome second = RunUpdater({"-U", "-t", "RECOVER", "-s", rom.Port(), "-d", "1A2B3C4D",
                                       "-f", dir.path() + "/image.bird"},
                                      dir);
    const std::string flash = rom.StopAndReadFlash();
    EXPECT_EQ(second.result.exit_status, 0) << second.result.out << second.result.err;
    EXPECT_EQ(second.result.err, "");
    ASSERT_EQ(flash.size(), 512u * 1024u);
    EXPECT_TRUE(flash.compare(0, low.size(), low) == 0) << "block at 0 differs";
    EXPECT_TRUE(flash.compare(0x8000, high.size(), high) == 0) << "block at 0x8000 differs";
}

// Ctrl+C while the flash is being written, at several points of the ISP exchange: the tool
// finishes the ROM command under way, says what state the chip is in and ends; a second run
// then recovers the chip without a reset. The points are found in the tool's debug log.
TEST(LpcInterrupt, ARerunAfterCtrlCRecoversTheChip) {
    const struct { const char* name; const char* trigger; } rows[] = {
        {"during the erase", "Erase all memory before update:"},
        {"during a RAM write", "\t Write 4096 bytes to address 0x10001000"},
        {"between a RAM write and its copy", "\t Prepare to copy to sector(s) 8 to 8"},
    };
    for (const auto& row : rows) {
        TempDir dir;
        const std::string low = Firmware(6000, 1), high = Random(9000, 2);
        ASSERT_NO_FATAL_FAILURE(WriteLpcImage(dir, low, high, false));
        LpcRom rom(dir, {"--pace"});
        const Strings recover = {"-U", "-t", "RECOVER", "-s", rom.Port(), "-d", "1A2B3C4D", "-f",
                                 dir.path() + "/image.bird"};
        Strings argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kBinDir + "/Updater"};
        argv.insert(argv.end(), recover.begin(), recover.end());
        argv.insert(argv.end(), {"-X", "0x1", "-u", kNoServer, "-i", dir.path()});
        testsupport::BackgroundProcess updater;
        EXPECT_EQ(updater.Start(argv), kVersionLine) << row.name;
        Strings seen;
        bool interrupted = false;
        for (std::string line; updater.ReadLine(&line, std::chrono::seconds(30));) {
            seen.push_back(line);
            if (!interrupted && line.find(row.trigger) != std::string::npos) {
                kill(updater.Pid(), SIGINT);
                interrupted = true;
            }
        }
        ASSERT_TRUE(interrupted) << row.name << ::testing::PrintToString(seen);
        int status = 0;
        ASSERT_TRUE(updater.WaitForExit(std::chrono::seconds(30), &status)) << row.name;
        EXPECT_NE(status, 0) << row.name;
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& l) {
            return l.rfind("Recovery failed: interrupted after ", 0) == 0;
        })) << row.name;
        EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const std::string& l) {
            return l == "Rebooting Device";
        })) << row.name;

        const Outcome again = RunUpdater(recover, dir);
        const std::string flash = rom.StopAndReadFlash();
        EXPECT_EQ(again.result.exit_status, 0) << row.name << again.result.out << again.result.err;
        ASSERT_EQ(flash.size(), 512u * 1024u);
        EXPECT_TRUE(flash.compare(0, low.size(), low) == 0) << row.name << ": block at 0 differs";
        EXPECT_TRUE(flash.compare(0x8000, high.size(), high) == 0)
            << row.name << ": block at 0x8000 differs";
    }
}

// A boot ROM that answers the autobaud and then sends nothing but garbage or NUL bytes holds
// neither command: both end with their failure message and status 1.
TEST(LpcBabblingRom, EndsWithTheFailureMessageInBoundedTime) {
    const struct { Strings command; const char* error; Strings lines; } commands[] = {
        {{"-N"}, "Got no response from chip", {"Got no response from chip"}},
        {{"-U", "-t", "RECOVER", "-d", "1A2B3C4D"}, "Could not get Device Identifier",
         {"Could not get Device Identifier", kNoChipNoImage}},
    };
    for (const char* noise : {"x", "nul"}) {
        for (const auto& command : commands) {
            TempDir dir;
            LpcRom rom(dir, {"--babble-after-sync", noise});
            Strings args = command.command;
            args.insert(args.end(), {"-s", rom.Port()});
            const Outcome o = RunUpdater(args, dir);
            EXPECT_FALSE(o.result.timed_out) << noise << " " << command.error;
            EXPECT_EQ(o.result.exit_status, 1) << noise << " " << command.error;
            EXPECT_EQ(Lines(o.result.err), command.lines) << noise;
            EXPECT_LT(o.elapsed, std::chrono::seconds(30)) << noise << " " << command.error;
        }
    }
}

TEST(LpcFingerprint, PrintsTheChipsUniqueId) {
    TempDir dir;
    LpcRom rom(dir, {});
    const Outcome o = RunUpdater({"-N", "-s", rom.Port()}, dir);
    EXPECT_EQ(o.result.exit_status, 0) << o.result.err;
    EXPECT_EQ(Lines(o.result.out), (Strings{kVersionLine, "[ 11223344 55667788 99AABBCC DDEEFF00 ]"}));
    EXPECT_EQ(o.result.err, "");
}

}  // namespace

namespace {

// Recovery through an i.MX RT boot ROM (usb-sim: the serial download ROM on USB HID or on its
// UART, and the live loader module its jump starts): the loader blocks land in the ROM's RAM,
// the live loader is found on USB, identified and used to write the firmware.

const std::string kImxUid = "0x11111111,0x22222222,0x33333333,0x44444444";
// The live loader answers sub-index i with word i of kImxUid; the fingerprint reads them
// backwards, so sub-index 3 is printed first.
const std::string kImxFingerprint = "[ 44444444 33333333 22222222 11111111 ]";
const std::string kImxRecoveryLine = "44444444 33333333 22222222 11111111 1A2B3C4D";
constexpr uint32_t kDtcm = 0x20000000, kOcram = 0x20200000;

// A live loader image for `load`: its image vector table at +0x400, the entry inside the image.
std::string LiveLoader(uint32_t load) {
    std::string image = Random(0x800, load);
    const uint32_t entry = load + 0x101;
    image.replace(0x400, 8, std::string("\xD1\x00\x20\x41", 4) +
                                std::string{char(entry), char(entry >> 8), char(entry >> 16),
                                            char(entry >> 24)});
    return image;
}

enum class Rom { Hid, Uart };

struct ImxCase {
    const char* name;
    Rom rom;
    Strings args;          // Updater arguments; "PORT" is the ROM's port, "IMAGE" the BIRD file
    const char* loaderAs;  // serial number the live loader appears under
    uint32_t loaderBase;   // where the loader image goes
    uint32_t entry;        // the entry block's address; 0: no entry block (default entry)
    Strings bus;           // further usb-sim options; "SERIAL" is the live loader's
    Strings out;           // after the version line; "IMAGE" is the BIRD file, "TIME" the
                           // update-time line
    Strings err;
    int status;
    bool ramWritten;    // the ROM's RAM holds both loader blocks
    bool flashWritten;  // the live loader's flash holds the firmware
    bool withoutFirmware = false;  // IMAGE holds the loader blocks only
    bool withoutLoader = false;    // IMAGE holds the firmware block only
    bool serverNoInfo = false;  // the server's files (build 77, the default loader) have no
                                // info block
    bool loaderNeverComes = false;  // no live loader will answer: the tool's reconnects are
                                    // shortened, since only their outcome matters here
};

void PrintTo(const ImxCase& c, std::ostream* os) { *os << c.name; }

class ImxRecoveryTest : public ::testing::TestWithParam<ImxCase> {
  protected:
    // The recovery image of module 1A2B3C4D (two loader blocks and one firmware block) at
    // IMAGE, the same image as build 77 of 1A2B3C4D and its loader alone as build 5 of the
    // default recovery device DEADDEAD on the server.
    void SetUp() override {
        const ImxCase& c = GetParam();
        const uint32_t base = c.loaderBase;
        loaderLow_ = LiveLoader(base);
        loaderHigh_ = Random(1500, base + 1);
        firmware_ = Random(3000, 3);
        std::ofstream(dir_.path() + "/low.bin", std::ios::binary) << loaderLow_;
        std::ofstream(dir_.path() + "/high.bin", std::ios::binary) << loaderHigh_;
        std::ofstream(dir_.path() + "/firmware.bin", std::ios::binary) << firmware_;
        Strings loader = {"-l", dir_.path() + "/low.bin@" + std::to_string(base), "-l",
                          dir_.path() + "/high.bin@" + std::to_string(base + 0x1000)};
        if (c.entry != 0) loader.insert(loader.end(), {"-e", std::to_string(c.entry)});
        const std::string root = dir_.path() + "/server";
        for (const char* device : {"1A2B3C4D", "DEADDEAD"}) {
            std::filesystem::create_directories(root + "/" + device);
            std::ofstream(root + "/" + device + "/device.txt") << "firmware=beryl-fw\n";
        }
        std::ofstream(root + "/1A2B3C4D/builds.txt") << "77;1.0.7\n";
        std::ofstream(root + "/DEADDEAD/builds.txt") << "5;1.0.5\n";
        std::ofstream(root + "/recovery.txt") << kImxRecoveryLine << "\n";
        image_ = dir_.path() + "/image.bird";
        const Strings imageLoader = c.withoutLoader ? Strings{} : loader;
        Write(image_, "1A2B3C4D", "77", imageLoader, !c.withoutFirmware);
        const bool info = !c.serverNoInfo;
        Write(root + "/1A2B3C4D/77.bird", "1A2B3C4D", "77", imageLoader, !c.withoutFirmware, info);
        Write(root + "/DEADDEAD/5.bird", "DEADDEAD", "5", loader, false, info);
        server_ = std::make_unique<servertest::SimServer>(Strings{"--root", root});
    }

    void Write(const std::string& path, const std::string& serial, const std::string& build,
               const Strings& loader, bool withFirmware, bool withInfo = true) {
        Strings writer = {kBinDir + "/bird-writer", "-o", path, "-m", "Beryl", "-s", serial,
                          "-b", build};
        if (!withInfo) writer.push_back("--no-info");
        writer.insert(writer.end(), loader.begin(), loader.end());
        if (withFirmware) writer.insert(writer.end(), {"-f", dir_.path() + "/firmware.bin@0"});
        const ProcessResult r = RunProcess(writer);
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }

    // `text` with PORT (a whole argument) replaced by `port`, IMAGE by the BIRD file and SERIAL by
    // the live loader's serial number.
    std::string Substitute(std::string text, const std::string& port) const {
        if (text == "PORT") return port;
        for (const auto& [token, value] :
             {std::pair<std::string, std::string>{"IMAGE", image_}, {"SERIAL", GetParam().loaderAs}}) {
            const size_t at = text.find(token);
            if (at != std::string::npos) text.replace(at, token.size(), value);
        }
        return text;
    }

    // Runs Updater under usb-sim with the case's ROM; for the UART ROM without the pty path
    // usb-sim prints first.
    Outcome Run() {
        const ImxCase& c = GetParam();
        const bool uart = c.rom == Rom::Uart;
        Strings argv = {kBinDir + "/usb-sim", uart ? "--imx-uart-rom" : "--imx-rom",
                        std::string(c.loaderAs) + ":4:" + kImxUid, "--flash",
                        std::string(c.loaderAs) + ":" + dir_.path() + "/flash.bin", "--imx-ram",
                        dir_.path() + "/ram.bin"};
        for (const std::string& option : c.bus) argv.push_back(Substitute(option, ""));
        argv.insert(argv.end(), {"--", kBinDir + "/Updater"});
        for (const std::string& a : c.args) argv.push_back(Substitute(a, uart ? "@IMX_UART_PTY@" : "USB"));
        argv.insert(argv.end(), {"-u", server_->Url(), "-i", dir_.path()});
        const auto start = std::chrono::steady_clock::now();
        std::map<std::string, std::string> environment = {{"HOME", dir_.path()}};
        if (c.loaderNeverComes) environment["UPDATER_LOADER_RECONNECT_DELAY_MS"] = "50";
        ProcessResult r = RunProcess(argv, environment, std::chrono::seconds(90));
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        if (uart) {
            const size_t end = r.out.find('\n');
            EXPECT_EQ(r.out.rfind("/dev/", 0), 0u) << r.out;
            r.out.erase(0, end == std::string::npos ? r.out.size() : end + 1);
        }
        return {r, elapsed};
    }

    // The RAM the ROM was given, from the first loader block through the end of the second.
    std::string ExpectedRam() const {
        std::string ram(0x1000 + loaderHigh_.size(), '\0');
        ram.replace(0, loaderLow_.size(), loaderLow_);
        ram.replace(0x1000, loaderHigh_.size(), loaderHigh_);
        return ram;
    }

    TempDir dir_;
    std::string image_, loaderLow_, loaderHigh_, firmware_;
    std::unique_ptr<servertest::SimServer> server_;
};

TEST_P(ImxRecoveryTest, LoadsTheLiveLoaderThenIdentifiesOrWritesThroughIt) {
    const ImxCase& c = GetParam();
    const Outcome o = Run();
    EXPECT_FALSE(o.result.timed_out);
    EXPECT_EQ(o.result.exit_status, c.status) << o.result.out << o.result.err;
    Strings out = Lines(o.result.out);
    ASSERT_FALSE(out.empty()) << o.result.err;
    EXPECT_EQ(out.front(), kVersionLine);
    out.erase(out.begin());
    Strings expected;
    for (const std::string& line : c.out) expected.push_back(Substitute(line, ""));
    if (!out.empty() && !expected.empty() && expected.back() == "TIME") {
        EXPECT_TRUE(std::regex_match(out.back(), std::regex("Update time: [0-9]+\\.[0-9]{4} sec")))
            << out.back();
        expected.back() = out.back();
    }
    EXPECT_EQ(out, expected) << o.result.err;
    EXPECT_EQ(Lines(o.result.err), c.err);

    // The fingerprint command fetched the default recovery image (with its messages muted).
    if (c.args.front() == "-N" && c.status == 0) {
        EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/updater/DEADDEAD/5.bird"));
    }
    const std::string ram = testsupport::ReadFile(dir_.path() + "/ram.bin");
    if (c.ramWritten) {
        EXPECT_TRUE(ram == ExpectedRam()) << "RAM differs from the loader blocks";
    }
    const std::string flash = testsupport::ReadFile(dir_.path() + "/flash.bin");
    if (c.flashWritten) {
        EXPECT_TRUE(flash == firmware_) << "flash differs from the firmware";
    } else {
        EXPECT_EQ(flash, "") << "nothing may be written";
    }
}

const Strings kFromFile = {"Recovering from Birdfile: IMAGE",
                           "Transferring firmware block 1 of 1, 3004 bytes",
                           "Transferred 1 blocks, 3004 total bytes", "TIME"};
const Strings kFromServer = {"Recovering firmware with build: 77",
                             "Downloading firmware build 77",
                             "Retrieving build 77",
                             "Validating build 77 with server",
                             "Build 77 is valid",
                             "Transferring firmware block 1 of 1, 3004 bytes",
                             "Transferred 1 blocks, 3004 total bytes",
                             "TIME"};
const Strings kRecoverFile = {"-U", "-t", "RECOVER", "-s", "PORT", "-d", "1A2B3C4D", "-f", "IMAGE"};
const Strings kFingerprint = {"-N", "-s", "PORT"};

std::vector<ImxCase> ImxCases() {
    // The fingerprint step's failure, then the line naming its step and cause.
    const auto noIdentifier = [](const std::string& why) {
        return Strings{"Could not get Device Identifier",
                       "Recovery failed: no LPC boot loader answered; as an i.MX chip: " + why};
    };
    const std::string loaderBlock = "writing loader block 1 to the boot ROM: ";
    std::vector<ImxCase> cases;
    for (Rom rom : {Rom::Hid, Rom::Uart}) {
        const bool hid = rom == Rom::Hid;
        cases.push_back({hid ? "HidFromFile" : "UartFromFile", rom, kRecoverFile, "1A2B3C4D",
                         kDtcm, 0, {}, kFromFile, {}, 0, true, true});
        cases.push_back({hid ? "HidFromFileAtItsEntry" : "UartFromFileAtItsEntry", rom,
                         kRecoverFile, "1A2B3C4D", kOcram, kOcram + 0x400, {}, kFromFile, {}, 0,
                         true, true});
        cases.push_back({hid ? "HidFromServer" : "UartFromServer", rom,
                         {"-U", "-t", "RECOVER", "-s", "PORT"}, "DEADDEAD", kDtcm, 0, {},
                         kFromServer, {}, 0, true, true});
        cases.push_back({hid ? "HidFingerprint" : "UartFingerprint", rom, kFingerprint, "DEADDEAD",
                         kDtcm, 0, {}, {kImxFingerprint}, {}, 0, true, false});
        // The server's files without info blocks: nothing in them contradicts the request.
        cases.push_back({hid ? "HidFromServerWithoutInfo" : "UartFromServerWithoutInfo", rom,
                         {"-U", "-t", "RECOVER", "-s", "PORT"}, "DEADDEAD", kDtcm, 0, {},
                         kFromServer, {}, 0, true, true, false, false, true});
        cases.push_back({hid ? "HidFingerprintWithoutInfo" : "UartFingerprintWithoutInfo", rom,
                         kFingerprint, "DEADDEAD", kDtcm, 0, {}, {kImxFingerprint}, {}, 0, true,
                         false, false, false, true});
        // Faults of the ROM: the recovery ends before any firmware byte, never with success.
        cases.push_back({hid ? "HidRomReportsDuringTransfer" : "UartRomReportsDuringTransfer",
                         rom, kRecoverFile, "1A2B3C4D", kDtcm, 0,
                         {"--imx-fault", "report-during-transfer"}, {},
                         noIdentifier(loaderBlock + "the boot ROM did not accept the loader"), 1,
                         false, false});
        cases.push_back({hid ? "HidRomWithoutCompletionWord" : "UartRomWithoutCompletionWord",
                         rom, kRecoverFile, "1A2B3C4D", kDtcm, 0, {"--imx-fault", "no-completion"},
                         {}, noIdentifier(loaderBlock + "the boot ROM did not accept the loader"),
                         1, false, false});
        cases.push_back({hid ? "HidSilentRom" : "UartSilentRom", rom, kRecoverFile, "1A2B3C4D",
                         kDtcm, 0, {"--imx-fault", "silent"}, {},
                         noIdentifier(loaderBlock + "the boot ROM did not answer"), 1, false,
                         false});
        cases.push_back({hid ? "HidFingerprintOfASilentRom" : "UartFingerprintOfASilentRom", rom,
                         kFingerprint, "DEADDEAD", kDtcm, 0, {"--imx-fault", "silent"}, {},
                         {"Got no response from chip"}, 1, false, false});
        // A file with the loader but no firmware is refused before the ROM is touched.
        cases.push_back({hid ? "HidFileWithoutFirmware" : "UartFileWithoutFirmware", rom,
                         kRecoverFile, "1A2B3C4D", kDtcm, 0, {}, {},
                         {"Recovery failed: the firmware file holds no firmware block"}, 1, false,
                         false, true});
    }
    // The live loader refuses the firmware: written through the ROM, identified, then refused.
    cases.push_back({"HidLiveLoaderRefusesTheFirmware", Rom::Hid, kRecoverFile, "1A2B3C4D", kDtcm,
                     0, {"--upgrade-fault", "SERIAL:refuse-prepare"},
                     {"Recovering from Birdfile: IMAGE", "Transferring firmware block 1 of 1, 3004 bytes",
                      "Transferred 0 blocks, 0 total bytes", "TIME"},
                     {"Failed to transfer firmware",
                      "Recovery failed: the module refused firmware block 1 of 1"},
                     1, true, false});
    // A file without a loader block: nothing is sent to the ROM (no loader would ever appear).
    cases.push_back({"HidFileWithoutLoader", Rom::Hid, kRecoverFile, "1A2B3C4D", kDtcm, 0, {}, {},
                     noIdentifier("loading the live loader: the file holds no loader block"), 1,
                     false, false, false, true});
    // The live loader identifies itself and is gone before the firmware can go to it (the tool
    // makes its 15 connection attempts, shortened).
    cases.push_back({"HidLiveLoaderLostBeforeTheWrite", Rom::Hid, kRecoverFile, "1A2B3C4D", kDtcm,
                     0, {"--imx-fault", "loader-lost"}, {"Recovering from Birdfile: IMAGE", "TIME"},
                     {"Could not connect to device",
                      "Recovery failed: connecting to the live loader: it did not appear on USB as "
                      "DEADDEAD or 1A2B3C4D"},
                     1, true, false, false, false, false, true});
    // A loader image without a vector table at the default entry: the ROM refuses the jump and
    // no live loader ever appears (the tool makes its 15 connection attempts, shortened).
    cases.push_back({"HidLiveLoaderNeverAppears", Rom::Hid, kRecoverFile, "1A2B3C4D", kOcram, 0,
                     {}, {},
                     noIdentifier("waiting for the live loader: it did not appear on USB as 1A2B3C4D"),
                     1, false, false, false, false, false, true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Recovery, ImxRecoveryTest, ::testing::ValuesIn(ImxCases()),
                         [](const ::testing::TestParamInfo<ImxCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
