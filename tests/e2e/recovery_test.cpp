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

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "E2eSupport.h"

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

struct Outcome {
    ProcessResult result;
    std::chrono::milliseconds elapsed;
};

// Runs Updater with `args`, a private store and the dead server; as the unprivileged user
// nobody when `unprivileged` (so that port permissions and exclusive holds apply).
Outcome RunUpdater(const Strings& args, const TempDir& store, bool unprivileged = false) {
    Strings argv;
    if (unprivileged)
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.push_back(kBinDir + "/Updater");
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-u", kNoServer, "-i", store.path()});
    const auto start = std::chrono::steady_clock::now();
    ProcessResult r = RunProcess(argv, {{"HOME", store.path()}}, std::chrono::seconds(60));
    return {r, std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)};
}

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
                   {"Could not get Device Identifier"},
                   1},
        SilentCase{"RecoverWithAMissingLoaderFile",
                   {"-U", "-t", "RECOVER", "-s", "PORT", "-d", "1A2B3C4D", "-f", "missing.bird"},
                   {},
                   {"Could not get Device Identifier"},
                   1},
        SilentCase{"RecoverOnAMissingPort",
                   {"-U", "-t", "RECOVER", "-s", "/dev/no-such-serial-port"},
                   {},
                   {"Could not get Device Identifier"},
                   1}),
    [](const ::testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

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

struct LpcCase {
    const char* name;
    Strings romOptions;
    bool generic;
    Strings err;
    int status;
    bool written;  // the flash must hold the image; otherwise sector 0 must still be erased
};

class LpcRecoveryTest : public ::testing::TestWithParam<LpcCase> {};

// -U -t RECOVER -f FILE on the simulated ROM: the decoded image lands in flash byte for byte, or
// the run fails with its message and leaves a chip that still boots into ISP.
TEST_P(LpcRecoveryTest, RecoversFromAFileOrFailsSafely) {
    const LpcCase& c = GetParam();
    TempDir dir;
    const std::string low = Random(6000, 1), high = Random(9000, 2);
    std::ofstream(dir.path() + "/low.bin", std::ios::binary) << low;
    std::ofstream(dir.path() + "/high.bin", std::ios::binary) << high;
    Strings writer = {kBinDir + "/bird-writer", "-o", dir.path() + "/image.bird", "-m", "Beryl",
                      "-s", "1A2B3C4D", "-b", "77", "-f", dir.path() + "/low.bin@0",
                      "-f", dir.path() + "/high.bin@32768",
                      "-p", "11223344,55667788,99AABBCC,DDEEFF00"};
    if (c.generic) writer.insert(writer.end(), {"-g", "256,512"});
    const ProcessResult written = RunProcess(writer);
    ASSERT_EQ(written.exit_status, 0) << written.err;

    LpcRom rom(dir, c.romOptions);
    ASSERT_EQ(rom.Port().rfind("/dev/", 0), 0u) << rom.Port();
    const Outcome o = RunUpdater({"-U", "-t", "RECOVER", "-s", rom.Port(), "-d", "1A2B3C4D", "-f",
                                  dir.path() + "/image.bird"},
                                 dir);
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
        LpcCase{"ChecksumResentOnce", {"--resend", "1"}, false, {}, 0, true},
        LpcCase{"GenericImageRefused", {}, true, {"Updater does not support offline recovery"}, 1, false},
        LpcCase{"ChecksumResentBeyondTheRetries", {"--resend", "3"}, false, {}, 1, false},
        LpcCase{"LineDroppedMidWrite", {"--hang-up-after-writes", "2"}, false, {}, 1, false},
        LpcCase{"SilentRom", {"--silent"}, false, {"Could not get Device Identifier"}, 1, false}),
    [](const ::testing::TestParamInfo<LpcCase>& info) { return std::string(info.param.name); });

TEST(LpcFingerprint, PrintsTheChipsUniqueId) {
    TempDir dir;
    LpcRom rom(dir, {});
    const Outcome o = RunUpdater({"-N", "-s", rom.Port()}, dir);
    EXPECT_EQ(o.result.exit_status, 0) << o.result.err;
    EXPECT_EQ(Lines(o.result.out), (Strings{kVersionLine, "[ 11223344 55667788 99AABBCC DDEEFF00 ]"}));
    EXPECT_EQ(o.result.err, "");
}

}  // namespace
