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
