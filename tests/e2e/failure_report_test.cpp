// What a person or a script meets when a command does not do what was asked: the exit status,
// the failure's own line and the line after it that says where, why and what to do next. One
// row per situation users reported, run against the simulators with a private store.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "Process.h"
#include "UpdateServerSim.h"

using servertest::SimServer;
using testsupport::ProcessResult;
using testsupport::RunProcess;
using testsupport::TempDir;

namespace fs = std::filesystem;

namespace {

// Same version line as in cli_test.cpp. Rows that print anything to standard output expect it to
// start with this line, except the -q rows.
const std::string kVersion = "Updater (Version: 2.11.2 Apr 29 2025)\n";
// Serial used for the server layout, the BIRD files and the rows. The expected texts spell it out
// literally, so changing it means changing them too.
const std::string kSerial = "1A2B3C4D";
// For a kFollowedByUsage row, standard error must continue with this text directly after the row's
// own text.
const std::string kUsageStart = "\nApplication Usage:\n";

// The temporary stream is opened, written and closed within the statement, and it replaces any
// earlier content of the file.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A BIRD file for kSerial that an update accepts: a loader and a firmware block.
void MakeBird(const std::string& path, unsigned build, const std::string& scratch) {
    // The image lives in scratch and is rewritten on every call.
    const std::string image = scratch + "/image.bin";
    std::string bytes;
    // Byte i is (i*7 + build) & 0xFF. For example, build 101 gives 101, 108, 115, and so on, so
    // images of different builds differ.
    for (unsigned i = 0; i < 300; ++i) bytes += static_cast<char>((i * 7 + build) & 0xFF);
    WriteText(image, bytes);
    // The same image is written as both the -f block and the -l block, each at the address given
    // after '@'. Version 1.2.3 and the build number match the entry in builds.txt.
    ProcessResult r = RunProcess({std::string(UPDATER_BIN_DIR) + "/bird-writer", "-o", path, "-m",
                                  "Beryl", "-s", kSerial, "-v", "1.2.3", "-b",
                                  std::to_string(build), "-f", image + "@0x1000", "-l",
                                  image + "@0x20000000"});
    // A fatal assertion in a helper returns only from MakeBird. SetUp carries on, but the test is
    // already marked failed.
    ASSERT_EQ(r.exit_status, 0) << r.err;
}

// base_ serves as HOME and holds the store and the given file, while root_ is the folder the
// simulator serves. SetUp starts a new simulator for each test.
class FailureReport : public ::testing::Test {
public:
    void SetUp() override {
        // Folders a less privileged user can reach: the rows about permissions run as one.
        chmod(base_.path().c_str(), 0755);
        // The server root gets a folder named after kSerial holding device.txt, builds.txt and
        // 101.bird, so the download rows expect build 101.
        const std::string device = root_.path() + "/" + kSerial;
        fs::create_directories(device);
        WriteText(device + "/device.txt", "firmware=beryl-fw\nlatest=101\n");
        WriteText(device + "/builds.txt", "101;1.2.3\n");
        MakeBird(device + "/101.bird", 101, root_.path());
        // A second copy at File() serves as the -f input, and one row copies it into the store.
        MakeBird(File(), 101, root_.path());
        // The simulator is given root_ through --root.
        server_ = std::make_unique<SimServer>(std::vector<std::string>{"--root", root_.path()});
        // The port comes from ClosedPort, and the rows expect "Connection refused" for this
        // address.
        down_ = "http://127.0.0.1:" + std::to_string(servertest::ClosedPort()) + "/cgi/u";
    }

    std::string Store() const { return base_.path() + "/store"; }
    std::string Updater() const { return Store() + "/updater"; }
    std::string DeviceFolder() const { return Updater() + "/" + kSerial; }
    std::string File() const { return base_.path() + "/given.bird"; }

    // Runs the program; `unprivileged` drops root (which no folder permission stops) to an
    // ordinary user, so that a folder's permissions count as they do for a user.
    ProcessResult Run(std::vector<std::string> args, bool unprivileged) {
        args.insert(args.begin(), UPDATER_BIN);
        // Only a root run is wrapped: setpriv then runs the program as uid and gid 65534 with no
        // supplementary groups. A run that is not root is left as it is.
        if (unprivileged && geteuid() == 0)
            args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups", "--"});
        // HOME points at base_ for every run, privileged or not.
        return RunProcess(args, {{"HOME", base_.path()}});
    }

    // The row's texts with the places of this run filled in.
    std::string Fill(std::string text) const {
        // {STORE} becomes the updater folder inside the store rather than Store() itself, matching
        // the paths the program prints.
        const std::pair<std::string, std::string> places[] = {
            {"{DOWN}", down_}, {"{UP}", server_->Url()}, {"{STORE}", Updater()},
            {"{BASE}", base_.path()}, {"{FILE}", File()}};
        // Every occurrence of each placeholder is replaced, and each search starts again from the
        // beginning of the text.
        for (const auto& [name, value] : places)
            for (size_t at; (at = text.find(name)) != std::string::npos;)
                text.replace(at, name.size(), value);
        return text;
    }

    TempDir base_;
    TempDir root_;
    std::unique_ptr<SimServer> server_;
    std::string down_;
};

// One reported situation: its setup, its options and the exact outcome expected.
struct Row {
    const char* what;                   // what was tried
    // May be null. It runs after the store has been emptied and before the program starts.
    std::function<void(FailureReport&)> arrange;
    std::vector<std::string> args;      // -i is added unless the row names it
    // When true and the test runs as root, the program runs as an ordinary user, so folder
    // permissions take effect.
    bool unprivileged;
    int status;
    std::string out;                    // all of standard output
    std::string err;                    // all of standard error, unless `errIs` says otherwise
    // kAll compares standard error exactly. kFollowedByUsage compares only the row's text plus
    // kUsageStart and checks standard output only for the version prefix. kAmong accepts extra
    // lines between the expected ones.
    enum ErrIs { kAll, kFollowedByUsage, kAmong } errIs = kAll;  // kAmong: its lines are among
                                                                  // those of standard error
};

// Ends each line that reports a module as missing or silent.
const std::string kModuleHint =
    "check the cable and permissions, or list modules with: Updater -D";

// Each row sets up the store, runs one command and checks status, standard output and standard
// error with the placeholders filled in.
TEST_F(FailureReport, EveryReportedSituationEndsWithItsStatusAndSaysWhatToDo) {
    const Row rows[] = {
        {"build list with the server down", nullptr, {"-B", "-d", kSerial, "-u", "{DOWN}"}, false,
         1, kVersion + "No builds found for device [1A2B3C4D]\n",
         "Server request failed for {DOWN}\nCannot reach the update server {DOWN}: Couldn't "
         "connect to server (Connection refused); check the address given with -u and the "
         "network\n"},
        {"token with the server down", nullptr, {"-J", "-d", kSerial, "-u", "{DOWN}"}, false, 1,
         kVersion + "\n",
         "Server request failed for {DOWN}\nCannot reach the update server {DOWN}: Couldn't "
         "connect to server (Connection refused); check the address given with -u and the "
         "network\n"},
        {"a typo that leaves no command", nullptr, {"--dicover"}, false, 1, "",
         "Unknown option --dicover ignored\n", Row::kFollowedByUsage},
        {"an unknown option beside a command", nullptr, {"-x", "-L", "-d", kSerial}, false, 0,
         kVersion + "No builds found for device [1A2B3C4D]\n", "Unknown option -x ignored\n"},
        {"--version", nullptr, {"--version"}, false, 0, kVersion, ""},
        {"-v shows the server exchange", nullptr, {"-v", "-B", "-d", kSerial, "-u", "{DOWN}"},
         false, 1, kVersion + "No builds found for device [1A2B3C4D]\n",
         "ping ==> [Couldn't connect to server]\nServer request failed for {DOWN}\nCannot reach "
         "the update server {DOWN}: Couldn't connect to server (Connection refused); check the "
         "address given with -u and the network\n",
         Row::kAmong},
        {"-q keeps only the result", nullptr, {"-D", "-q"}, false, 0,
         "Discovered Devices: (USB)\n    No devices found.\n", ""},
        {"-q keeps errors", nullptr, {"-q", "-G", "-d", kSerial, "-u", "{DOWN}"}, false, 1, "",
         "Server request failed for {DOWN}\nCannot reach the update server {DOWN}: Couldn't "
         "connect to server (Connection refused); check the address given with -u and the "
         "network\n"},
        {"store folder not writable",
         [](FailureReport& t) {
             // The updater folder exists but is read-only, so creating the device folder fails
             // with "Permission denied". This only holds for a user other than root, hence the
             // unprivileged flag.
             fs::create_directories(t.Updater());
             chmod(t.Updater().c_str(), 0555);
         },
         {"-G", "-d", kSerial, "-u", "{UP}"}, true, 1,
         kVersion + "Retrieving firmware for device with serial number 1A2B3C4D\nNo build "
                    "specified\nUsing Latest build\n",
         "Could not create directory for storing BIRD file\nCannot create {STORE}/1A2B3C4D: "
         "Permission denied; give a writable folder with: Updater -i DIRECTORY\n"},
        {"device folder not writable",
         [](FailureReport& t) {
             // The device folder is created with a .settings file before it is locked read-only,
             // while the updater folder stays writable. The download therefore gets as far as
             // writing 101.bird.
             fs::create_directories(t.DeviceFolder());
             WriteText(t.DeviceFolder() + "/.settings", "");
             chmod(t.DeviceFolder().c_str(), 0555);
             chmod(t.Updater().c_str(), 0755);
         },
         {"-G", "-d", kSerial, "-u", "{UP}"}, true, 1,
         kVersion + "Retrieving firmware for device with serial number 1A2B3C4D\nNo build "
                    "specified\nUsing Latest build\nRetrieving build 101\nValidating build 101 "
                    "with server\nBuild 101 is valid\n",
         "Failed to write file with 3\nCould not write {STORE}/1A2B3C4D/101.bird: Permission "
         "denied\n"},
        {"-i of a folder the user may not enter",
         [](FailureReport& t) {
             // Mode 0700 on a folder owned by the test user keeps uid 65534 out, so the program
             // cannot create updater inside it.
             fs::create_directories(t.base_.path() + "/private");
             chmod((t.base_.path() + "/private").c_str(), 0700);
         },
         {"-L", "-d", kSerial, "-i", "{BASE}/private"}, true, 1, kVersion,
         "Could not find updater directory at {BASE}/private/updater\nCannot create "
         "{BASE}/private/updater: Permission denied; give a writable folder with: Updater -i "
         "DIRECTORY\n"},
        {"update to a build never downloaded", nullptr, {"-U", "-d", kSerial, "-b", "7777"},
         false, 1, kVersion + "Updating firmware with build: 7777\n",
         "Failed to load bird file\nCannot read {STORE}/1A2B3C4D/7777.bird: No such file or "
         "directory; fetch it with: Updater -G -d 1A2B3C4D -b 7777\n"},
        {"no module connected", nullptr, {"-U", "-d", kSerial, "-f", "{FILE}"}, false, 1,
         kVersion + "Updating from Birdfile: {FILE}\n",
         "Failed to connect to module [1A2B3C4D]\nModule 1A2B3C4D did not answer over USB or "
         "TCP/IP; " + kModuleHint + "\n"},
        {"discovery of a module that is not there", nullptr, {"-D", "-d", kSerial}, false, 1,
         kVersion + "Searching for TessaLine devices\nDiscovered Devices: (USB)\n    No devices "
                    "found.\n",
         "Module 1A2B3C4D was not found; " + kModuleHint + "\n"},
        {"update with the server down falls back to the stored build",
         [](FailureReport& t) {
             // A stored 101.bird and a settings line naming it as the latest download let -U fall
             // back to build 101 when the server is unreachable. The run still fails at the
             // module.
             fs::create_directories(t.DeviceFolder());
             fs::copy_file(t.File(), t.DeviceFolder() + "/101.bird");
             WriteText(t.DeviceFolder() + "/.settings", "LATEST_DOWNLOAD=101.bird\n");
         },
         {"-U", "-d", kSerial, "-u", "{DOWN}"}, false, 1,
         kVersion + "Updating with the Latest Download\nUpdating firmware with build: 101\n",
         "Could not ask the update server {DOWN} for the newest build: Couldn't connect to "
         "server (Connection refused); choosing among the stored builds\nFailed to connect to "
         "module [1A2B3C4D]\nModule 1A2B3C4D did not answer over USB or TCP/IP; " + kModuleHint +
             "\n"},
        {"download names the stored file", nullptr, {"-G", "-d", kSerial, "-u", "{UP}"}, false, 0,
         kVersion + "Retrieving firmware for device with serial number 1A2B3C4D\nNo build "
                    "specified\nUsing Latest build\nRetrieving build 101\nValidating build 101 "
                    "with server\nBuild 101 is valid\nStored build 101 at {STORE}/1A2B3C4D/"
                    "101.bird\n",
         ""},
    };
    // All rows share one fixture and one simulator, so state is reset at the top of each row and
    // unlocked at the end.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The store is emptied and the private folder removed, so files written by an earlier row,
        // such as a downloaded 101.bird, do not change a later row.
        fs::remove_all(Store());
        fs::create_directories(Store());
        fs::remove_all(base_.path() + "/private");
        if (row.arrange) row.arrange(*this);
        std::vector<std::string> args;
        // Placeholders are filled before the search, so a row that gives its own -i keeps it.
        for (const std::string& arg : row.args) args.push_back(Fill(arg));
        // Only when the row names no -i is the private store added.
        if (std::find(args.begin(), args.end(), "-i") == args.end())
            args.insert(args.end(), {"-i", Store()});

        ProcessResult r = Run(args, row.unprivileged);

        EXPECT_EQ(r.exit_status, row.status);
        const std::string err = Fill(row.err);
        switch (row.errIs) {
            case Row::kFollowedByUsage:
                // Only the start of standard error is compared, since the usage text that follows
                // is already checked in cli_test.cpp. continue skips the standard output
                // comparison and the unlock step for this row.
                EXPECT_EQ(r.err.substr(0, err.size() + kUsageStart.size()), err + kUsageStart);
                EXPECT_EQ(r.out.rfind(kVersion, 0), 0u) << r.out;
                continue;
            case Row::kAmong:
                // Each expected line, with its newline, must appear somewhere in standard error.
                // Extra lines from -v may come before, between or after them.
                for (const std::string& line : e2e::Lines(err))
                    EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << line << "\n" << r.err;
                break;
            case Row::kAll:
                EXPECT_EQ(r.err, err);
                break;
        }
        // Standard output is compared exactly, after the placeholders are filled in.
        EXPECT_EQ(r.out, Fill(row.out));
        // Undo the locks, so the next row (and the clean-up) can use the folders.
        for (const std::string& folder : {Updater(), DeviceFolder(), base_.path() + "/private"})
            if (fs::exists(folder)) chmod(folder.c_str(), 0755);
    }
}

}  // namespace
