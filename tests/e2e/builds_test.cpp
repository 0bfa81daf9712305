// The update-server commands of the Updater program (-B, -L, -J, -G) against update-server-sim on
// loopback, with a private store: console text, exit status and the files the store holds.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"
#include "UpdateServerSim.h"

using servertest::SimServer;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::RunProcess;
using testsupport::TempDir;

namespace fs = std::filesystem;

namespace {

// Every run prints this version line first, so each expected stdout starts with it.
const std::string kVersion = "Updater (Version: 2.11.2 Apr 29 2025)\n";
// The serial names the simulator's device folder, the -d argument and the serial written into each
// BIRD file.
const char kSerial[] = "1234ABCD";
const char kToken[] = "eyJhbGciOi.eyJmZWF0dXJlcyI6.c2lnbmF0dXJl";

// Overwrites any existing file; write errors are not checked.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A BIRD file for the device made by the simulators' own writer; `options` replace or add to
// the writer's (model Beryl, the device's serial number, one firmware block at 0x1000), and
// "NOFIRMWARE" among them leaves the firmware block out.
void MakeBird(const std::string& path, const std::string& version, unsigned build,
              const std::string& scratch, std::vector<std::string> options = {}) {
    const std::string image = scratch + "/image.bin";
    std::string bytes;
    // The bytes depend on the build, so builds 101 and 102 get different images: for i = 1 and
    // build 101 the byte is 7 + 101 = 108.
    for (unsigned i = 0; i < 300; ++i) bytes += static_cast<char>((i * 7 + build) & 0xFF);
    WriteText(image, bytes);
    std::vector<std::string> argv = {std::string(UPDATER_BIN_DIR) + "/bird-writer", "-o", path,
                                     "-m", "Beryl", "-s", kSerial, "-v", version, "-b",
                                     std::to_string(build)};
    // "NOFIRMWARE" is a marker for this helper, not a writer option, so it is taken out before the
    // options are passed on.
    const auto noFirmware = std::find(options.begin(), options.end(), "NOFIRMWARE");
    if (noFirmware == options.end())
        argv.insert(argv.end(), {"-f", image + "@0x1000"});
    else
        options.erase(noFirmware);
    argv.insert(argv.end(), options.begin(), options.end());  // getopt: a later option wins
    ProcessResult r = RunProcess(argv);
    // A fatal failure here returns only from MakeBird; the calling test goes on and is reported as
    // failed.
    ASSERT_EQ(r.exit_status, 0) << r.err;
}

// root_ holds the simulator's data, one folder named by the serial; store_ is the Updater's local
// store and also its HOME.
class BuildCommands : public ::testing::Test {
protected:
    void SetUp() override {
        device_ = root_.path() + "/" + kSerial;
        fs::create_directories(device_);
        // The device entry gives the firmware name, the token and 101 as the newest build.
        WriteText(device_ + "/device.txt", std::string("firmware=beryl-fw\ntoken=") + kToken +
                                               "\nlatest=101\n");
        // Builds 100, 101 and 99 are offered, with versions that sort differently as text and as
        // numbers.
        WriteText(device_ + "/builds.txt", "100;1.2.3\n101;1.10.0\n99;2.0.0\n");
        MakeBird(device_ + "/101.bird", "1.10.0", 101, root_.path());
        // 102.bird exists on the server but is not offered, so it can be downloaded only when
        // validation is skipped.
        MakeBird(device_ + "/102.bird", "1.11.0", 102, root_.path());  // not listed
    }

    ProcessResult Updater(const SimServer& server, std::vector<std::string> args) {
        return UpdaterAt(server.Url(), std::move(args));
    }
    ProcessResult UpdaterAt(const std::string& url, std::vector<std::string> args,
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        // Every run names the simulator with -u and the private store with -i, and HOME points at
        // the store so no real user files are read.
        args.insert(args.begin(), UPDATER_BIN);
        args.insert(args.end(), {"-u", url, "-i", store_.path()});
        return RunProcess(args, {{"HOME", store_.path()}}, limit);
    }
    std::string DeviceFolder() const { return store_.path() + "/updater/" + kSerial; }
    std::string Settings() const { return ReadFile(DeviceFolder() + "/.settings"); }
    // Each request target becomes the value after "op=", up to the next '&' or the end:
    // "...?op=builds&sn=1" gives "builds". A target without "op=" gives "?". When no '&' follows,
    // find returns npos and substr takes the rest.
    std::vector<std::string> Ops(const SimServer& server) const {
        std::vector<std::string> ops;
        for (const std::string& target : server.Requests()) {
            size_t at = target.find("op=");
            ops.push_back(at == std::string::npos ? "?" : target.substr(at + 3, target.find('&', at) - at - 3));
        }
        return ops;
    }

    TempDir root_;
    TempDir store_;
    std::string device_;
};

// Versions are ordered by their numeric parts: 2.0.0, 1.10.0, 1.2.3, although "1.10.0" sorts
// before "1.2.3" as text.
TEST_F(BuildCommands, BuildListNewestVersionFirst) {
    SimServer server({"--root", root_.path()});
    ProcessResult r = Updater(server, {"-B", "-d", kSerial});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kVersion +
                         "Build List for device [1234ABCD]:\n\n"
                         "Build          \tVersion        \n"
                         "99             \t2.0.0          \n"
                         "101            \t1.10.0         \n"
                         "100            \t1.2.3          \n");
    // Listing asks only for hi and builds.
    EXPECT_EQ(Ops(server), (std::vector<std::string>{"hi", "builds"}));
    EXPECT_FALSE(fs::exists(DeviceFolder())) << "listing writes nothing to the store";
}

TEST_F(BuildCommands, TokenAlone) {
    SimServer server({"--root", root_.path()});
    ProcessResult r = Updater(server, {"-J", "-d", kSerial});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, kVersion + kToken + "\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(BuildCommands, DownloadNewestStoresItByteForByteAndRecordsIt) {
    SimServer server({"--root", root_.path()});
    ProcessResult r = Updater(server, {"-G", "-d", kSerial});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kVersion +
                         "Retrieving firmware for device with serial number 1234ABCD\n"
                         "No build specified\nUsing Latest build\n"
                         "Retrieving build 101\nValidating build 101 with server\n"
                         "Build 101 is valid\n"
                         "Stored build 101 at " + DeviceFolder() + "/101.bird\n");
    // The stored file is byte-identical to the one the simulator serves.
    EXPECT_EQ(ReadFile(DeviceFolder() + "/101.bird"), ReadFile(device_ + "/101.bird"));
    EXPECT_NE(Settings().find("LATEST_DOWNLOAD=101.bird"), std::string::npos) << Settings();
    EXPECT_NE(Settings().find("LAST_DOWNLOAD_DATE="), std::string::npos);
    // hi, then qu for the newest build, then builds to validate it, then bird for the file.
    EXPECT_EQ(Ops(server), (std::vector<std::string>{"hi", "qu", "builds", "bird"}));

    // The stored build is then listed locally, beside any other file of the folder.
    WriteText(DeviceFolder() + "/notes.txt", "not firmware");
    // -L reads the local folder; a file that is not a build is listed with an empty version.
    ProcessResult local = Updater(server, {"-L", "-d", kSerial});
    EXPECT_EQ(local.exit_status, 0);
    EXPECT_EQ(local.out, kVersion +
                             "Build List for device [1234ABCD]:\n\n"
                             "Build          \tVersion        \n"
                             "101            \t1.10.0         \n"
                             "notes.txt      \t               \n");
}

TEST_F(BuildCommands, BuildNotOfferedIsRefusedUnlessOverridden) {
    SimServer server({"--root", root_.path()});
    // Build 102 is not in builds.txt, so validation refuses it.
    ProcessResult refused = Updater(server, {"-G", "-d", kSerial, "-b", "102"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, "No valid build 102\n");
    EXPECT_FALSE(fs::exists(DeviceFolder() + "/102.bird"));
    EXPECT_EQ(Settings().find("LATEST_DOWNLOAD"), std::string::npos);
    // A device seen for the first time has its folder and settings all the same.
    EXPECT_NE(Settings().find("CREATED_TIME="), std::string::npos);

    // -OVERRIDE skips validation, and the unlisted build is stored and recorded.
    ProcessResult overridden = Updater(server, {"-G", "-d", kSerial, "-b", "102", "-OVERRIDE"});
    EXPECT_EQ(overridden.exit_status, 0) << overridden.err;
    EXPECT_NE(overridden.out.find("Override specified, skipping validation of build 102\n"),
              std::string::npos);
    EXPECT_EQ(ReadFile(DeviceFolder() + "/102.bird"), ReadFile(device_ + "/102.bird"));
    EXPECT_NE(Settings().find("LATEST_DOWNLOAD=102.bird"), std::string::npos);
}

TEST_F(BuildCommands, BadBuildTexts) {
    SimServer server({"--root", root_.path()});
    // -b keeps only all-digit values; anything else is the build "0", the newest.
    ProcessResult r = Updater(server, {"-G", "-d", kSerial, "-b", "12x"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The "-b 12x" value is printed as build 0, and the newest, 101, is fetched.
    EXPECT_NE(r.out.find("Retrieving firmware build 0\n"), std::string::npos);
    EXPECT_NE(r.out.find("Retrieving build 101\n"), std::string::npos);
}

// The server's newest build text is read as -U reads it (update_test's BuildChoice): digits up to
// the first other character, and no number without a leading digit.
TEST_F(BuildCommands, NewestBuildTextReadAsTheUpdateReadsIt) {
    const struct {
        const char* latest;
        const char* retrieving;
        int status;
    } cases[] = {
        {"101-rc1", "Retrieving build 101\n", 0},
        {"+101", "Retrieving build 0\n", 1},
    };
    SimServer server({"--root", root_.path()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.latest);
        // The simulator is started once, so each rewrite of device.txt must be read on the next
        // request for the cases to differ.
        WriteText(device_ + "/device.txt",
                  std::string("firmware=beryl-fw\nlatest=") + c.latest + "\n");
        ProcessResult r = Updater(server, {"-G", "-d", kSerial});
        EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.retrieving), std::string::npos) << r.out;
    }
}

// One server failure: the trace name, extra simulator options, the Updater's arguments, and the
// expected exit status and stderr.
struct FailureCase {
    const char* name;
    std::vector<std::string> serverOptions;
    std::vector<std::string> args;
    int status;
    std::string err;
};

TEST_F(BuildCommands, ServerFailuresRecordNothing) {
    const FailureCase cases[] = {
        {"builds refused", {"--fail", "status500:builds"}, {"-B", "-d", kSerial}, 1,
         "Failed to retrieve builds for 1234ABCD\n"},
        {"token not ok", {"--fail", "notok:ent_jwt"}, {"-J", "-d", kSerial}, 1,
         "Failed to retrieve jwt for 1234ABCD\n"},
        {"no newest build", {"--fail", "empty:qu"}, {"-G", "-d", kSerial}, 1,
         "No build information for device\n"},
        {"file refused", {"--fail", "notok:bird"}, {"-G", "-d", kSerial}, 1,
         "Download failed\nFailed to retrieve a valid BIRD file\n"},
        {"unknown device", {}, {"-G", "-d", "0000FFFF"}, 1, "No build information for device\n"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = {"--root", root_.path()};
        options.insert(options.end(), c.serverOptions.begin(), c.serverOptions.end());
        // A fresh simulator per case, so one case's injected failure never reaches the next.
        SimServer server(options);
        ProcessResult r = Updater(server, c.args);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(Settings().find("LATEST_DOWNLOAD"), std::string::npos);
    }
}

TEST_F(BuildCommands, UnreachableServer) {
    // Nothing listens on this port, so every connect is refused.
    const std::string url = "http://127.0.0.1:" + std::to_string(servertest::ClosedPort()) + "/cgi/u";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"-B", "-d", kSerial}, 1, "No builds found for device [1234ABCD]\n"},
        {{"-J", "-d", kSerial}, 1, "\n"},
        {{"-G", "-d", kSerial}, 1,
         "Retrieving firmware for device with serial number 1234ABCD\nNo build specified\n"
         "Using Latest build\n"},
    };
    for (const auto& c : cases) {
        ProcessResult r = UpdaterAt(url, c.args);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.out, kVersion + c.out);
        EXPECT_EQ(r.err, "Server request failed for " + url + "\nCannot reach the update server " +
                             url +
                             ": Couldn't connect to server (Connection refused); check the "
                             "address given with -u and the network\n");
    }
    // None of the failed runs created the device folder.
    EXPECT_FALSE(fs::exists(DeviceFolder()));
}

// Each group of three bytes becomes 24 bits and four 6-bit indices; missing bytes count as zero
// and positions past the input become '='. One byte 0x4D gives indices 19 and 16, so "TQ==".
std::string Base64(const std::string& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= uint8_t(bytes[i + 2]);
        for (size_t k = 0; k < 4; ++k)
            text += i + k <= bytes.size() ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
    return text;
}

// The base64 text of a build 101 written with the writer's `options` (see MakeBird).
std::string Base64Of(const TempDir& scratch, std::vector<std::string> options) {
    // Every call writes the same scratch file, so each result must be encoded before the next
    // call.
    const std::string path = scratch.path() + "/variant.bird";
    MakeBird(path, "1.10.0", 101, scratch.path(), std::move(options));
    return Base64(ReadFile(path));
}

// A download must be a whole BIRD file of the build asked for, installable on the device, before
// it may replace the stored one: a cut, garbled, wrong or misdirected answer fails the download
// and leaves the good file in place.
TEST_F(BuildCommands, BadDownloadFailsAndKeepsTheStoredBuild) {
    const std::string good = ReadFile(device_ + "/101.bird");
    std::string noise;
    // Varied bytes that do not form a BIRD file.
    for (unsigned i = 0; i < 5000; ++i) noise += char((i * 2654435761u) >> 13);
    const std::string cut = Base64(good);
    TempDir scratch;
    const struct {
        const char* name;
        std::string text;  // the base64 text of the answer
    } cases[] = {
        {"cut at a multiple of 4", cut.substr(0, (cut.size() / 2) / 4 * 4)},
        {"random bytes", Base64(noise)},
        {"zeros", Base64(std::string(64 * 1024, '\0'))},
        {"another build", Base64(ReadFile(device_ + "/102.bird"))},
        {"another serial number", Base64Of(scratch, {"-s", "1234ABCE"})},
        {"another model", Base64Of(scratch, {"-m", "Jasper"})},
        {"no firmware block", Base64Of(scratch, {"NOFIRMWARE"})},
        {"no firmware block and no info block", Base64Of(scratch, {"NOFIRMWARE", "--no-info"})},
        {"generic image whose serial locations lie outside its firmware",
         Base64Of(scratch, {"-s", "00000000", "-g", "16,32"})},
    };
    // A good stored copy exists before every case, and each case must leave it unchanged.
    fs::create_directories(DeviceFolder());
    WriteText(DeviceFolder() + "/101.bird", good);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir canned;
        // The canned folder supplies the answer to bird requests: an "ok" line, then the base64
        // text.
        WriteText(canned.path() + "/bird", "ok\n" + c.text + "\n");
        SimServer server({"--root", root_.path(), "--canned", canned.path()});
        ProcessResult r = Updater(server, {"-G", "-d", kSerial});
        // Exit 1 with only the validity line on stderr: the transfer worked and the content was
        // rejected.
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, "Failed to retrieve a valid BIRD file\n");
        EXPECT_EQ(ReadFile(DeviceFolder() + "/101.bird"), good);
        EXPECT_EQ(Settings().find("LATEST_DOWNLOAD"), std::string::npos);
    }
}

// Settings that cannot be saved make the download fail visibly: without the record a later
// update would not find the build.
TEST_F(BuildCommands, SettingsThatCannotBeSavedFailTheDownload) {
    // Each case puts something at the settings path that cannot be written as a file: a folder, a
    // link into a missing folder, or two links pointing at each other.
    const std::string settings = DeviceFolder() + "/.settings";
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"folder", [&] { fs::create_directory(settings); }},
        {"dangling link", [&] { fs::create_symlink(DeviceFolder() + "/gone/x", settings); }},
        {"link loop",
         [&] {
             fs::create_symlink(DeviceFolder() + "/.loop", settings);
             fs::create_symlink(settings, DeviceFolder() + "/.loop");
         }},
    };
    SimServer server({"--root", root_.path()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is rebuilt per case so the previous obstacle is gone.
        fs::remove_all(DeviceFolder());
        fs::create_directories(DeviceFolder());
        c.make();
        // Build 101 is named and offered, so the download passes validation and fails only when
        // saving settings.
        ProcessResult r = Updater(server, {"-G", "-d", kSerial, "-b", "101"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, "Failed to save settings file " + settings + "\n");
    }
}

// A named pipe anywhere in the device folder is never waited on: every command ends.
TEST_F(BuildCommands, NamedPipesInTheStoreNeverBlock) {
    // Opening a FIFO with no writer blocks, so the 20-second limit and the timed_out check catch
    // any command that waits on one.
    const struct {
        const char* pipe;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {".settings", {"-L", "-d", kSerial}, 0},
        {".settings", {"-G", "-d", kSerial}, 1},
        {"notes", {"-L", "-d", kSerial}, 0},
        {"101.bird", {"-L", "-d", kSerial}, 0},
        {"101.bird", {"-G", "-d", kSerial}, 1},
        {"101.bird", {"-U", "-d", kSerial, "-b", "101"}, 1},
    };
    SimServer server({"--root", root_.path()});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pipe) + " " + c.args[0]);
        fs::remove_all(DeviceFolder());
        fs::create_directories(DeviceFolder());
        const std::string pipe = DeviceFolder() + "/" + c.pipe;
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        ProcessResult r = UpdaterAt(server.Url(), c.args, std::chrono::seconds(20));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
        // The pipe is still a pipe afterwards: no command replaced it.
        EXPECT_TRUE(fs::is_fifo(pipe));
    }
}

TEST_F(BuildCommands, UndecodableFileIsAFailedDownload) {
    TempDir canned;
    // '*' is not in the base64 alphabet, so decoding fails.
    WriteText(canned.path() + "/bird", "ok\nnot*base64*at*all\n");
    SimServer server({"--root", root_.path(), "--canned", canned.path()});
    ProcessResult r = Updater(server, {"-G", "-d", kSerial});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Failed to retrieve a valid BIRD file\n");
    // Even with no earlier file, nothing is stored.
    EXPECT_FALSE(fs::exists(DeviceFolder() + "/101.bird"));
    EXPECT_EQ(Settings().find("LATEST_DOWNLOAD"), std::string::npos);
}

}  // namespace

namespace {

// A file without an info block cannot contradict the request: it is stored when the container
// and block checks pass. So is a generic image, whatever serial number its info block holds.
TEST_F(BuildCommands, DownloadWithoutInfoBlockOrGenericIsStored) {
    TempDir scratch;
    const struct {
        const char* name;
        std::vector<std::string> options;
    } cases[] = {
        {"no info block", {"--no-info"}},
        {"generic image", {"-s", "00000000", "-g", "0x1010,0x1020"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a device folder, and MakeBird replaces the simulator's 101.bird
        // with the variant.
        fs::remove_all(DeviceFolder());
        MakeBird(device_ + "/101.bird", "1.10.0", 101, scratch.path(), c.options);
        SimServer server({"--root", root_.path()});
        ProcessResult r = Updater(server, {"-G", "-d", kSerial});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ReadFile(DeviceFolder() + "/101.bird"), ReadFile(device_ + "/101.bird"));
        EXPECT_NE(Settings().find("LATEST_DOWNLOAD=101.bird"), std::string::npos) << Settings();
    }
}

// Only the folder named exactly by the serial number is the device's: a backup copy beside it
// is never written, and the device's own folder is created.
TEST_F(BuildCommands, DownloadWritesOnlyTheFolderNamedExactly) {
    // A sibling folder whose name only begins with the serial must stay untouched.
    const std::string backup = store_.path() + "/updater/" + kSerial + ".bak";
    fs::create_directories(backup);
    WriteText(backup + "/.settings", "LATEST_DOWNLOAD=100.bird\n");
    SimServer server({"--root", root_.path()});
    ProcessResult r = Updater(server, {"-G", "-d", kSerial});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(ReadFile(DeviceFolder() + "/101.bird"), ReadFile(device_ + "/101.bird"));
    EXPECT_NE(Settings().find("LATEST_DOWNLOAD=101.bird"), std::string::npos) << Settings();
    EXPECT_EQ(ReadFile(backup + "/.settings"), "LATEST_DOWNLOAD=100.bird\n");
    EXPECT_FALSE(fs::exists(backup + "/101.bird"));

    // Nor is it listed as the device's.
    fs::remove_all(DeviceFolder());
    WriteText(backup + "/100.bird", "old");
    ProcessResult local = Updater(server, {"-L", "-d", kSerial});
    // With the device's own folder gone, the backup's file is not listed.
    EXPECT_EQ(local.out, kVersion + "No builds found for device [1234ABCD]\n");
}

// An answer without end fails as soon as it passes what that answer can legitimately be (a
// build list, a token, a firmware file): the server sees the client stop reading long before
// the hundreds of megabytes an unbounded client would take.
TEST_F(BuildCommands, EndlessAnswersFailAtTheirBound) {
    const struct {
        const char* op;
        std::vector<std::string> args;
        int status;
        std::string err;
        size_t bound;
    } cases[] = {
        {"builds", {"-B", "-d", kSerial}, 1, "Failed to retrieve builds for 1234ABCD\n",
         size_t{1} << 20},
        {"ent_jwt", {"-J", "-d", kSerial}, 1, "Failed to retrieve jwt for 1234ABCD\n",
         size_t{64} << 10},
        {"bird", {"-G", "-d", kSerial}, 1,
         "Download failed\nFailed to retrieve a valid BIRD file\n", size_t{85} << 20},
    };
    // What the loopback socket buffers can hold beyond the bound when the client stops.
    constexpr size_t kInFlight = size_t{24} << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        // The simulator sends an answer without end to the named op.
        SimServer server({"--root", root_.path(), "--fail", std::string("endless:") + c.op});
        ProcessResult r = Updater(server, c.args);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.err, c.err);
        // The simulator logs this line, with the byte count, once the client stops reading; it is
        // polled up to 200 times at 50 ms, about 10 seconds.
        const std::string prefix = std::string("# endless ") + c.op + " answer ended after ";
        std::string ended;
        for (int wait = 0; wait < 200 && ended.empty(); ++wait) {
            for (const std::string& line : server.Requests())
                if (line.rfind(prefix, 0) == 0) ended = line;
            if (ended.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_FALSE(ended.empty()) << "the server never saw the client stop reading";
        const size_t sent = std::stoull(ended.substr(prefix.size()));
        // More than the bound was sent, so the client accepted answers up to it; below bound plus
        // kInFlight, so it stopped near it: for bird, between 85 MiB and 109 MiB.
        EXPECT_GT(sent, c.bound);
        EXPECT_LT(sent, c.bound + kInFlight);
    }
}

// -L lists regular files only: a named pipe, a device node or a folder in the device's folder
// is no build.
TEST_F(BuildCommands, LocalListingShowsRegularFilesOnly) {
    fs::create_directories(DeviceFolder() + "/old");
    ASSERT_EQ(mkfifo((DeviceFolder() + "/pipe.bird").c_str(), 0600), 0);
    // A link to a character device, named like a build.
    fs::create_symlink("/dev/null", DeviceFolder() + "/null.bird");
    fs::copy_file(device_ + "/101.bird", DeviceFolder() + "/101.bird");
    WriteText(DeviceFolder() + "/notes.txt", "not firmware");
    SimServer server({"--root", root_.path()});
    ProcessResult r = Updater(server, {"-L", "-d", kSerial});
    EXPECT_EQ(r.exit_status, 0);
    // Only the regular files are listed: the folder, the pipe and the link to /dev/null are left
    // out.
    EXPECT_EQ(r.out, kVersion +
                         "Build List for device [1234ABCD]:\n\n"
                         "Build          \tVersion        \n"
                         "101            \t1.10.0         \n"
                         "notes.txt      \t               \n");
}

// A file that cannot be written names its path and the system's reason: here a full disk (a
// tiny file system of the test's own, mounted in a private mount namespace).
TEST_F(BuildCommands, AFullDiskIsNamedWithThePathAndTheReason) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system of its own";
    SimServer server({"--root", root_.path()});
    const std::string folder = DeviceFolder();
    // In the private namespace a 64 KiB tmpfs is mounted over the store's updater folder, the
    // device folder and an empty settings file are made, and dd writes 256 KiB to fill it, its
    // failure ignored by "; true". exec makes the Updater's exit status the script's.
    const std::string script =
        "mkdir -p '" + store_.path() + "/updater' && "
        "mount -t tmpfs -o size=64k tmpfs '" + store_.path() + "/updater' && "
        "mkdir '" + folder + "' && : > '" + folder + "/.settings' && "
        "(dd if=/dev/zero of='" + folder + "/filler' bs=4k count=64 2>/dev/null; true) && "
        "exec '" + UPDATER_BIN + "' -G -d " + kSerial + " -u '" + server.Url() + "' -i '" +
        store_.path() + "'";
    // unshare -m gives the script its own mount namespace, so the tmpfs is seen only there and
    // goes away with it.
    ProcessResult r = RunProcess({"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", script},
                                 {{"HOME", store_.path()}});
    EXPECT_EQ(r.exit_status, 1) << r.out;
    // 6 is aErrIO: the file was opened, its bytes could not all be written.
    EXPECT_EQ(r.err, "Failed to write file with 6\nCould not write " + folder +
                         "/101.bird: No space left on device\n");
}

// TLS stays verified, but the standard variables name the certificate authorities to trust, so
// a private update server can be used: a CA and a server certificate made here, at run time.
class PrivateCa {
  public:
    PrivateCa() {
        const std::string d = dir_.path();
        const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt",
                                                 "ec_paramgen_curve:P-256", "-nodes"};
        Run("req", newKey, {"-x509", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "1",
                            "-subj", "/CN=Private update CA"});
        Run("req", newKey, {"-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj",
                            "/CN=127.0.0.1"});
        // The URL names an IP address, so the server certificate carries it as an IP subject
        // alternative name for host name checking.
        WriteText(d + "/san.ext", "subjectAltName=IP:127.0.0.1\n");
        Run("x509", {}, {"-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
                         d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "1",
                         "-extfile", d + "/san.ext"});
        Run("req", newKey, {"-x509", "-keyout", d + "/other.key", "-out", d + "/other.pem",
                            "-days", "1", "-subj", "/CN=Another CA"});
        fs::create_directories(d + "/certs");
        fs::copy_file(d + "/ca.pem", d + "/certs/ca.pem");
        // rehash adds the hash-named links that a certificate directory such as SSL_CERT_DIR is
        // searched by.
        Run("rehash", {}, {d + "/certs"});
    }
    std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  private:
    // The openssl command `command` with `options` and then `more`.
    static void Run(const std::string& command, const std::vector<std::string>& options,
                    const std::vector<std::string>& more) {
        std::vector<std::string> argv = {"/usr/bin/openssl", command};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), more.begin(), more.end());
        const ProcessResult r = RunProcess(argv);
        // A failure throws from the constructor, so the test stops there with openssl's stderr.
        if (r.exit_status != 0) throw std::runtime_error("openssl " + command + ": " + r.err);
    }
    TempDir dir_;
};

TEST_F(BuildCommands, APrivateServerIsTrustedThroughTheStandardVariables) {
    PrivateCa ca;
    // The simulator serves TLS with the certificate signed by the private CA.
    SimServer server({"--root", root_.path(), "--tls-cert", ca.Path("server.pem"), "--tls-key",
                      ca.Path("server.key")});
    const std::string url = server.Url("/cgi/u", "https");
    const std::string listed = kVersion +
                               "Build List for device [1234ABCD]:\n\n"
                               "Build          \tVersion        \n"
                               "99             \t2.0.0          \n"
                               "101            \t1.10.0         \n"
                               "100            \t1.2.3          \n";
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        bool trusted;
    } cases[] = {
        {"system store only", {}, false},
        {"SSL_CERT_FILE", {{"SSL_CERT_FILE", ca.Path("ca.pem")}}, true},
        {"SSL_CERT_DIR", {{"SSL_CERT_DIR", ca.Path("certs")}}, true},
        {"CURL_CA_BUNDLE", {{"CURL_CA_BUNDLE", ca.Path("ca.pem")}}, true},
        {"CURL_CA_BUNDLE wins over SSL_CERT_FILE",
         {{"CURL_CA_BUNDLE", ca.Path("ca.pem")}, {"SSL_CERT_FILE", ca.Path("other.pem")}},
         true},
        {"another CA", {{"SSL_CERT_FILE", ca.Path("other.pem")}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whatever this machine sets is cleared (an empty variable counts as unset).
        std::map<std::string, std::string> env = {
            {"CURL_CA_BUNDLE", ""}, {"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}};
        // Case values replace the cleared entries.
        for (const auto& [name, value] : c.env) env[name] = value;
        env["HOME"] = store_.path();
        ProcessResult r = RunProcess({UPDATER_BIN, "-B", "-d", kSerial, "-u", url, "-i",
                                      store_.path()},
                                     env);
        // An untrusted server fails the run with exit 1, whether no CA is given or the wrong one.
        EXPECT_EQ(r.exit_status, c.trusted ? 0 : 1);
        if (c.trusted) {
            EXPECT_EQ(r.out, listed);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err, "Server request failed for " + url +
                                 "\nCannot reach the update server " + url +
                                 ": SSL peer certificate or SSH remote key was not OK; check the "
                                 "address given with -u and the network\n");
        }
    }
}

}  // namespace
