// The update command (-U, -G -U, -U -r) of the Updater program against simulated modules that
// speak the upgrade command set: on the emulated USB bus (usb-sim), behind a routing module, and
// over TCP/IP on the far side of a veth pair. Compares console text, exit status, the device's
// settings, and the simulated module's flash byte for byte with the image that was meant to land.

#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "E2eSupport.h"
#include "UpdateServerSim.h"

using e2e::FarSim;
using e2e::kBinDir;
using e2e::kVersionLine;
using e2e::Lines;
using servertest::SimServer;
using testsupport::PrivateNetwork;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::RunProcess;
using testsupport::TempDir;

namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::string>;

// Serial number of the module that usb-sim puts on the bus in every UnderUsbSim run. It is also
// the name of the server's device folder and the serial written into a build's info block unless a
// test changes it.
const std::string kSerial = "1A2B3C4D";
// Serial number of the routing module in the router tests. It is added to the bus only by the
// tests that name it in their bus options.
const std::string kRouter = "D272031D";
// Target addresses handed to bird-writer after '@'. std::to_string writes them in decimal, so the
// loader argument reads "loader.bin@268435456" and the firmware argument "firmware.bin@0".
constexpr unsigned kLoaderAddress = 0x10000000;
constexpr unsigned kFirmwareAddress = 0x0;
// Installed patches these fixed offsets, not the serialWord and serialText fields, so every
// Installed image is patched at 0x100 and 0x200.
constexpr unsigned kSerialWord = 0x100;  // where a generic image keeps the serial number
constexpr unsigned kSerialText = 0x200;  // and its 8-character UTF-16LE descriptor

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before the caller reads it or hands it to another process. Existing content is truncated.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Image bytes that differ per build and per part.
std::string Pattern(size_t size, unsigned seed) {
    // Byte i is (i*31 + seed*7 + i/256) mod 256. For seed 101, seed*7 is 707, so byte 0 is 707-512
    // = 195 and byte 1 is 738-512 = 226. The result is deterministic, so two calls with the same
    // arguments give equal images.
    std::string bytes;
    for (size_t i = 0; i < size; ++i) bytes += char((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
    return bytes;
}

// Image bytes that hardly compress, for a large image: the reader inflates at most 8 times
// the size of a file's body.
std::string Noise(size_t size, unsigned seed) {
    // An xorshift32 generator that keeps the low byte of each step. Its start state is offset by
    // seed, so each build number gets its own stream, and equal seeds repeat the same bytes.
    std::string bytes;
    uint32_t state = 2463534242u + seed;
    for (size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes += char(state & 0xFF);
    }
    return bytes;
}

// A firmware build as the update server and the store hold it.
struct Build {
    // These defaults are the build the fixture publishes as newest_ and as the server's latest:
    // number 101, version 1.3.0, model Beryl.
    unsigned number = 101;
    std::string version = "1.3.0";
    std::string model = "Beryl";
    std::string serial = kSerial;  // the info block's serial number
    // When set, Write passes the two locations to bird-writer with -g, and Installed writes the
    // module's serial number into the expected image.
    bool generic = false;          // serial-number locations: patched with the module's
    size_t firmwareSize = 1500;
    bool withLoader = true;
    bool withFirmware = true;
    unsigned serialWord = kSerialWord;  // where a generic image's serial-number locations are
    unsigned serialText = kSerialText;
    bool noise = false;  // firmware bytes that hardly compress

    // Seeded with number + 1000, so the 300 loader bytes differ from the firmware pattern of the
    // same build.
    std::string Loader() const { return Pattern(300, number + 1000); }
    // Recomputed on every call. Installed and the size counts in SuccessLines depend on each call
    // giving the same bytes.
    std::string Firmware() const {
        return noise ? Noise(firmwareSize, number) : Pattern(firmwareSize, number);
    }

    // The firmware as it must land in a module with serial number `serial` (hex text).
    std::string Installed(const std::string& moduleSerial) const {
        // A non-generic image is expected in flash exactly as written, whatever the module's
        // serial number.
        std::string image = Firmware();
        if (!generic) return image;
        // moduleSerial is parsed as hex and stored little-endian. For "1A2B3C4D", bytes
        // 0x100..0x103 become 4D 3C 2B 1A. Then the 8 characters go to the even bytes 0x200, 0x202
        // and on up to 0x20E. The odd bytes keep their pattern values. The serial must have at
        // least 8 characters, and the firmware must be longer than 0x20F bytes. The default 1500
        // is.
        const uint32_t value = uint32_t(std::stoul(moduleSerial, nullptr, 16));
        for (int i = 0; i < 4; ++i) image[kSerialWord + i] = char(value >> (8 * i));
        for (int i = 0; i < 8; ++i) image[kSerialText + 2 * i] = moduleSerial[i];
        return image;
    }

    // Writes the BIRD file to `path` with the simulators' own writer.
    void Write(const std::string& path, const std::string& scratch) const {
        // Both images are written to fixed names in scratch on every call, even when withLoader or
        // withFirmware leaves one out. Each Write overwrites the previous build's parts.
        WriteBytes(scratch + "/loader.bin", Loader());
        WriteBytes(scratch + "/firmware.bin", Firmware());
        Strings argv = {kBinDir + "/bird-writer",
                        "-o",
                        path,
                        "-m",
                        model,
                        "-s",
                        serial,
                        "-v",
                        version,
                        "-b",
                        std::to_string(number)};
        // Each part is added only when enabled. This is how BrokenFile produces files without a
        // loader or without firmware.
        if (withLoader)
            argv.insert(argv.end(),
                        {"-l", scratch + "/loader.bin@" + std::to_string(kLoaderAddress)});
        if (withFirmware)
            argv.insert(argv.end(),
                        {"-f", scratch + "/firmware.bin@" + std::to_string(kFirmwareAddress)});
        if (generic)
            argv.insert(argv.end(),
                        {"-g", std::to_string(serialWord) + "," + std::to_string(serialText)});
        // A failed ASSERT here leaves only Write. The calling test keeps running with whatever
        // file bird-writer left behind, and the failure is still recorded.
        ProcessResult r = RunProcess(argv);
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }
};

// The content of a BIRD file (its inflated body), and a BIRD file holding `content`.
std::string ContentOf(const std::string& file) {
    // Skips the 6-byte header that BirdOf writes. A file shorter than 6 bytes makes substr throw.
    // The output buffer is 8 times the body: a 1000-byte body may inflate to 8000 bytes at most.
    // Anything larger, or corrupt data, makes uncompress fail, and the result is "".
    const std::string body = file.substr(6);
    std::string content(body.size() * 8, '\0');
    uLongf size = content.size();
    if (uncompress(reinterpret_cast<Bytef*>(content.data()), &size,
                   reinterpret_cast<const Bytef*>(body.data()), body.size()) != Z_OK)
        return "";
    content.resize(size);
    return content;
}

std::string BirdOf(const std::string& content) {
    // compressBound gives the worst-case size of the deflated output. The buffer is then trimmed
    // to the size compress reports, so no padding follows the stream.
    std::string body(compressBound(content.size()), '\0');
    uLongf size = body.size();
    compress(reinterpret_cast<Bytef*>(body.data()), &size,
             reinterpret_cast<const Bytef*>(content.data()), content.size());
    body.resize(size);
    // The header bytes are built with an explicit length of 6, so the two 0x01 bytes are copied as
    // they are.
    return std::string("bird\x01\x01", 6) + body;
}

// Record types as matched against the low 5 bits of a record's first byte in RecordAt.
constexpr unsigned kLoaderRecord = 0, kFirmwareRecord = 1;

// The payload length of the record at `at`, and the offset of the first record of `type`.
uint32_t RecordLength(const std::string& content, size_t at) {
    // The 4 bytes after the type byte form a big-endian length. For example, 00 00 05 E0 gives
    // 1504.
    const auto byte = [&](size_t i) { return uint32_t(uint8_t(content[at + i])); };
    return byte(1) << 24 | byte(2) << 16 | byte(3) << 8 | byte(4);
}

// Records start after a 4-byte lead-in. Each record is a 5-byte header followed by its payload.
// The walk stops at the first record whose type bits match, or when fewer than 5 bytes remain.
// When no record matches, the returned offset leaves no room for a header, and callers test for
// that. A huge length jumps past the end and also ends the walk.
size_t RecordAt(const std::string& content, unsigned type) {
    size_t at = 4;
    while (at + 5 <= content.size() && (uint8_t(content[at]) & 0x1F) != type)
        at += 5 + RecordLength(content, at);
    return at;
}

// `content` with the payload length of its first record of `type` replaced by `length`; with
// `cut` its payload goes too.
std::string WithRecordLength(std::string content, unsigned type, uint32_t length, bool cut) {
    const size_t at = RecordAt(content, type);
    // With no record of that type, the content comes back unchanged.
    if (at + 5 > content.size()) return content;
    // The payload is removed before the length is rewritten, so the old length is still readable
    // here. Without cut, the payload stays and no longer matches the new length.
    if (cut) content.erase(at + 5, RecordLength(content, at));
    // The length is written big-endian at header bytes 1 to 4. For 0xFFFFFFF0 the bytes are FF FF
    // FF F0.
    for (int i = 0; i < 4; ++i) content[at + 1 + i] = char(length >> (24 - 8 * i));
    return content;
}

// The console lines of a successful update of one loader block and one firmware block, without
// the last line (the elapsed time).
Strings SuccessLines(const std::string& source, const Build& build) {
    // Each block is reported 4 bytes longer than its image. The 300-byte loader shows as "304
    // bytes" and the default 1500-byte firmware as "1504 bytes". The source line comes first and
    // names either the build or the file.
    const std::string loader = std::to_string(build.Loader().size() + 4);
    const std::string firmware = std::to_string(build.Firmware().size() + 4);
    return {source,
            "Transferring loader to device",
            "Transferring loader block 1 of 1, " + loader + " bytes",
            "Transferred 1 blocks, " + loader + " total bytes",
            "Starting Load on Device",
            "Transferring firmware block 1 of 1, " + firmware + " bytes",
            "Transferred 1 blocks, " + firmware + " total bytes"};
}

// Checks that `out` is the version line, `expected`, then the elapsed-time line (and whatever
// a script printed after it, returned).
Strings ExpectUpdated(const std::string& out, const Strings& expected) {
    Strings lines = Lines(out);
    EXPECT_GE(lines.size(), expected.size() + 2) << out;
    // Returns early so that the indexing below never reads past the end. The EXPECT above has
    // already logged the short output.
    if (lines.size() < expected.size() + 2) return {};
    EXPECT_EQ(lines[0], kVersionLine);
    EXPECT_EQ(Strings(lines.begin() + 1, lines.begin() + 1 + long(expected.size())), expected);
    // The time must show exactly four decimal places, for example "Update time: 2.0413 sec". A
    // whole line such as "Update time: 2 sec" fails regex_match.
    EXPECT_TRUE(std::regex_match(lines[expected.size() + 1],
                                 std::regex("Update time: [0-9]+\\.[0-9]{4} sec")))
        << lines[expected.size() + 1];
    return Strings(lines.begin() + long(expected.size()) + 2, lines.end());
}

// Each test gets three fresh temporary folders. The server root holds the update server's files
// per serial. The store is the Updater's -i folder and its HOME. Scratch holds the flash files and
// the BIRD files the tests write.
class UpdateCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        // device.txt names newest_.number, 101, as the latest build. builds.txt lists build 100 as
        // version 1.2.0 and build 101 as 1.3.0.
        const std::string device = serverRoot_.path() + "/" + kSerial;
        fs::create_directories(device);
        std::ofstream(device + "/device.txt")
            << "firmware=beryl-fw\nlatest=" << newest_.number << "\n";
        std::ofstream(device + "/builds.txt") << "100;1.2.0\n"
                                              << newest_.number << ";" << newest_.version << "\n";
        // older_ gets its number and version only now, before its Write. The lines written above
        // name build 100 directly.
        older_.number = 100;
        older_.version = "1.2.0";
        older_.Write(device + "/100.bird", scratch_.path());
        newest_.Write(device + "/101.bird", scratch_.path());
        // The server is started after its folder is complete, so its first request already sees
        // both builds.
        server_ = std::make_unique<SimServer>(Strings{"--root", serverRoot_.path()});
    }

    // The store folder where the Updater keeps a module's downloaded builds and its .settings
    // record.
    std::string DeviceFolder(const std::string& serial = kSerial) const {
        return store_.path() + "/updater/" + serial;
    }
    std::string Settings(const std::string& serial = kSerial) const {
        return ReadFile(DeviceFolder(serial) + "/.settings");
    }
    // Puts a server build into the store, as an earlier download did.
    void Store(const Build& build) {
        fs::create_directories(DeviceFolder());
        fs::copy_file(
            serverRoot_.path() + "/" + kSerial + "/" + std::to_string(build.number) + ".bird",
            DeviceFolder() + "/" + std::to_string(build.number) + ".bird");
    }
    void WriteSettings(const std::string& text) {
        fs::create_directories(DeviceFolder());
        std::ofstream(DeviceFolder() + "/.settings") << text;
    }
    // The simulator writes the module's flash here. The tests read the loader that reached the
    // module from the same path with ".loader" added.
    std::string FlashPath(const std::string& serial = kSerial) const {
        return scratch_.path() + "/flash-" + serial + ".bin";
    }
    std::string ReportPath() const { return scratch_.path() + "/report.txt"; }

    // The Updater arguments with the loopback server and the private store.
    Strings UpdaterArgs(Strings args, const std::string& url = "") const {
        // The test's own arguments stay in the middle. The binary comes first, and -u and -i come
        // last, so every command talks to this test's server and store.
        args.insert(args.begin(), UPDATER_BIN);
        args.insert(args.end(), {"-u", url.empty() ? server_->Url() : url, "-i", store_.path()});
        return args;
    }

    // Runs `commands` (each an Updater argument list, given `url` or the loopback server) one
    // after another, a second apart, under usb-sim with the module kSerial (model 4, firmware
    // 1.2.0 build 100, running newest_ after its reboot) and `bus` options; stops at the first
    // that fails. `environment`: further variables for the commands.
    ProcessResult UnderUsbSim(const std::vector<Strings>& commands, const Strings& bus = {},
                              const std::string& url = "",
                              std::map<std::string, std::string> environment = {}) {
        // The module comes up with model 4 and firmware 1.2.0 build 100. Once updated it reports
        // newest_'s version and build, and its flash goes to FlashPath(). Options in bus are
        // appended after these, so a test can add modules, faults or reports.
        Strings argv = {kBinDir + "/usb-sim",
                        "--module",
                        kSerial + ":4",
                        "--firmware",
                        kSerial + ":1.2.0:100",
                        "--upgrade-to",
                        kSerial + ":" + newest_.version + ":" + std::to_string(newest_.number),
                        "--flash",
                        kSerial + ":" + FlashPath()};
        argv.insert(argv.end(), bus.begin(), bus.end());
        std::string script;
        // Every argument is wrapped in single quotes so the shell passes paths unchanged. No
        // argument may contain a single quote itself.
        for (const Strings& command : commands) {
            std::string line;
            for (const std::string& a : UpdaterArgs(command, url))
                line += (line.empty() ? "'" : " '") + a + "'";
            // A module that just rebooted is off the bus for a moment, as a real one is.
            script += (script.empty() ? "" : " && sleep 1 && ") + line;
        }
        argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
        // HOME points into the store, so nothing the Updater keeps under the home folder outlives
        // the test. environment is taken by value, so the caller's map is left as it was.
        environment["HOME"] = store_.path();
        return RunProcess(argv, environment, std::chrono::seconds(180));
    }

    // Members are destroyed in reverse order, so server_ is stopped before the folders it serves
    // are removed.
    TempDir serverRoot_;
    TempDir store_;
    TempDir scratch_;
    Build older_;
    Build newest_;
    std::unique_ptr<SimServer> server_;
};

// --- The build to install ---------------------------------------------------------------------

TEST_F(UpdateCommand, InstallsTheNewestStoredBuildAndTheModuleThenRunsIt) {
    // The first command installs; the second lists the modules once the module is back on the bus.
    Store(newest_);
    ProcessResult r = UnderUsbSim({{"-U", "-d", kSerial}, {"-D"}});

    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    Strings rest = ExpectUpdated(r.out, SuccessLines("Updating firmware with build: 101", newest_));
    // The 5 lines after the time come from the -D listing. The last one is the module's row, now
    // showing 1.3.0 (101).
    ASSERT_EQ(rest.size(), 5u) << r.out;
    EXPECT_EQ(rest[4], "    1A2B3C4D  02       02      Beryl          1.3.0 (101)");
    // Both the firmware and the loader must match byte for byte. The settings must record the
    // transfer by file name, together with a date.
    EXPECT_EQ(ReadFile(FlashPath()), newest_.Installed(kSerial));
    EXPECT_EQ(ReadFile(FlashPath() + ".loader"), newest_.Loader());
    EXPECT_NE(Settings().find("LATEST_TRANSFER=101.bird\n"), std::string::npos) << Settings();
    EXPECT_NE(Settings().find("LAST_TRANSFER_DATE="), std::string::npos) << Settings();
}

TEST_F(UpdateCommand, LoaderUnderTheDefaultSerialNumberIsFoundAgain) {
    // Only the module's loader answers under the other serial number. The Updater has to find it
    // again after starting the loader, and it logs the reconnect attempt on stderr.
    Store(newest_);
    // The loader shows up on the bus as DEADDEAD; the firmware comes back under the module's own.
    ProcessResult r = UnderUsbSim({{"-U", "-d", kSerial, "-X", "0x100"}, {"-D"}},
                                  {"--loader-serial", kSerial + ":DEADDEAD"});

    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("NETWORK: Attempting to reconnect DEFAULT sn. Attempt: 1 of 5\n"),
              std::string::npos)
        << r.err.substr(0, 3000);
    Strings rest = ExpectUpdated(r.out, SuccessLines("Updating firmware with build: 101", newest_));
    ASSERT_EQ(rest.size(), 5u) << r.out;
    EXPECT_EQ(rest[4], "    1A2B3C4D  02       02      Beryl          1.3.0 (101)");
    EXPECT_EQ(ReadFile(FlashPath()), newest_.Installed(kSerial));
}

TEST_F(UpdateCommand, DownloadThenUpdateInstallsExactlyTheDownloadedBuild) {
    // The download's own output comes before the update's. The test cuts it off and puts the
    // version line back in front, so ExpectUpdated can check the rest in its usual layout.
    ProcessResult r = UnderUsbSim({{"-G", "-U", "-d", kSerial, "-b", "100"}});

    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::string out = r.out;
    const size_t at = out.find("Updating firmware with build: 100\n");
    ASSERT_NE(at, std::string::npos) << out;
    ExpectUpdated(kVersionLine + "\n" + out.substr(at),
                  SuccessLines("Updating firmware with build: 100", older_));
    EXPECT_EQ(ReadFile(FlashPath()), older_.Installed(kSerial));
    // Downloading and installing build 100 records it as both the latest download and the latest
    // transfer.
    EXPECT_NE(Settings().find("LATEST_DOWNLOAD=100.bird\n"), std::string::npos) << Settings();
    EXPECT_NE(Settings().find("LATEST_TRANSFER=100.bird\n"), std::string::npos) << Settings();
}

// One way the Updater chooses a build. The case sets whether the server is reachable, whether
// build 101 is in the store, what .settings records, and the build expected in flash, where 0
// means no install. latest can replace the number the server announces.
struct ChoiceCase {
    const char* name;
    bool serverUp;
    bool storeNewest;
    std::string settings;
    Strings lines;  // before the update's own lines; empty: no update at all
    unsigned installed;
    std::string latest = "";  // the server's newest build text; empty: the newest build's number
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

class BuildChoice : public UpdateCommand, public ::testing::WithParamInterface<ChoiceCase> {};

// Build 100 is always stored. Build 101 is stored only when the case asks for it.
TEST_P(BuildChoice, FollowsTheServerTheDownloadAndTheTransfer) {
    const ChoiceCase& c = GetParam();
    if (c.storeNewest) Store(newest_);
    Store(older_);
    if (!c.settings.empty()) WriteSettings(c.settings);
    // Rewrites the server's device.txt after SetUp, so the server announces latest as it stands in
    // the case.
    if (!c.latest.empty()) {
        std::ofstream(serverRoot_.path() + "/" + kSerial + "/device.txt")
            << "firmware=beryl-fw\nlatest=" << c.latest << "\n";
    }
    // Port 1 on loopback has no listener, so the connection is refused.
    const std::string url = c.serverUp ? "" : "http://127.0.0.1:1/cgi/u";  // nobody listens
    ProcessResult r = UnderUsbSim({{"-U", "-d", kSerial}}, {}, url);

    // Reached only by a case whose server is down, so url is the refused address named in the
    // message. Nothing is flashed.
    if (c.installed == 0) {
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, kVersionLine + "\n");
        EXPECT_EQ(r.err, "Could not ask the update server " + url +
                             " for the newest build: Couldn't connect to server (Connection "
                             "refused); choosing among the stored builds\n"
                             "Could not find valid build for this device.\n"
                             "No download or transfer of " + kSerial + " is recorded in " +
                             DeviceFolder() +
                             "; name a stored build with -b BUILD, or fetch one with: Updater "
                             "-G -d " + kSerial + "\n");
        EXPECT_EQ(ReadFile(FlashPath()), "");
        return;
    }
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    // Selects the Build whose images must appear, by the number the case expects.
    const Build& build = c.installed == newest_.number ? newest_ : older_;
    Strings expected = c.lines;
    const Strings update =
        SuccessLines("Updating firmware with build: " + std::to_string(c.installed), build);
    expected.insert(expected.end(), update.begin(), update.end());
    ExpectUpdated(r.out, expected);
    EXPECT_EQ(ReadFile(FlashPath()), build.Installed(kSerial));
}

// Printed before the fallback when the server names a build that is not in the store.
const char kNewAvailable[] =
    "New firmware is available.  Updater will proceed if valid firmware is found locally.";

INSTANTIATE_TEST_SUITE_P(
    Choices, BuildChoice,
    ::testing::Values(ChoiceCase{"NewestStored", true, true, "LATEST_DOWNLOAD=100.bird\n", {}, 101},
                      ChoiceCase{"NewestMissingLatestDownload",
                                 true,
                                 false,
                                 "LATEST_DOWNLOAD=100.bird\n",
                                 {kNewAvailable, "Updating with the Latest Download"},
                                 100},
                      ChoiceCase{"ServerDownLatestTransfer",
                                 false,
                                 true,
                                 "LATEST_TRANSFER=100.bird\n",
                                 {"Updating with the Latest Transfer"},
                                 100},
                      ChoiceCase{"ServerDownNothingRecorded", false, true, "", {}, 0},
                      // The server's build text is read as the download reads it: digits up to
                      // the first other character, and nothing without a leading digit.
                      ChoiceCase{"NewestWithASuffix", true, true, "LATEST_DOWNLOAD=100.bird\n", {},
                                 101, "101-rc1"},
                      ChoiceCase{"NewestWithASign",
                                 true,
                                 true,
                                 "LATEST_DOWNLOAD=100.bird\n",
                                 {"Updating with the Latest Download"},
                                 100,
                                 "+101"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateCommand, ByteArrayTransferWhenAskedForAndOffered) {
    // The module is started with --byte-array, and the Updater is asked for that path with -m.
    Store(newest_);
    ProcessResult r =
        UnderUsbSim({{"-U", "-d", kSerial, "-m", "-X", "0x400"}}, {"--byte-array", kSerial});

    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    // The module offered the byte-array path and pooled packets, and the tool took both.
    EXPECT_NE(r.err.find("NETWORK: CheckUEIDataSupport: Error: 0\n"), std::string::npos);
    EXPECT_NE(r.err.find("NETWORK: Protocol Version: -2147483648 Error: 0\n"), std::string::npos)
        << r.err.substr(0, 2000);
    ExpectUpdated(r.out, SuccessLines("Updating firmware with build: 101", newest_));
    EXPECT_EQ(ReadFile(FlashPath()), newest_.Installed(kSerial));
}

TEST_F(UpdateCommand, OnATerminalTheProgressBarAndTheSpinnerShow) {
    Store(newest_);
    // Every argument is quoted so that script's -c hands the whole command line to a shell.
    std::string command;
    for (const std::string& a : UpdaterArgs({"-U", "-d", kSerial})) command += " '" + a + "'";
    // script(1) gives the Updater a pseudo-terminal as its standard output.
    ProcessResult r = RunProcess({kBinDir + "/usb-sim", "--module", kSerial + ":4", "--", "script",
                                  "-qec", command, "/dev/null"},
                                 {{"HOME", store_.path()}}, std::chrono::seconds(120));

    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    // Checks fragments rather than whole lines, because the output on a terminal is made of
    // progress redraws, not plain lines.
    EXPECT_NE(r.out.find("(100% )"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(Verifying Update)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
}

// --- A file given with -f -------------------------------------------------------------------

TEST_F(UpdateCommand, GivenFileIsInstalledAndRecordedAsGivenInANewDeviceFolder) {
    // The file lives outside the store, and the store has no folder for the module yet.
    const std::string file = scratch_.path() + "/given.bird";
    newest_.Write(file, scratch_.path());
    ASSERT_FALSE(fs::exists(DeviceFolder()));

    ProcessResult r = UnderUsbSim({{"-U", "-d", kSerial, "-f", file}});

    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    ExpectUpdated(r.out, SuccessLines("Updating from Birdfile: " + file, newest_));
    EXPECT_EQ(ReadFile(FlashPath()), newest_.Installed(kSerial));
    // The transfer is recorded by the full path of the given file. No request reaches the update
    // server.
    EXPECT_NE(Settings().find("LATEST_TRANSFER=" + file + "\n"), std::string::npos) << Settings();
    EXPECT_TRUE(server_->Requests().empty()) << "a given file needs no server";
}

TEST_F(UpdateCommand, GenericImageGetsTheModulesSerialNumberInMemoryOnly) {
    // A copy of newest_ carries serial zeros in its info block and is marked generic, so the
    // module's serial must be written in when the image is installed.
    Build generic = newest_;
    generic.generic = true;
    generic.serial = "00000000";
    const std::string file = scratch_.path() + "/generic.bird";
    generic.Write(file, scratch_.path());
    const std::string before = ReadFile(file);

    ProcessResult r = UnderUsbSim({{"-U", "-d", kSerial, "-f", file}});

    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    const std::string flash = ReadFile(FlashPath());
    EXPECT_EQ(flash, generic.Installed(kSerial));
    // The flash differs from the raw firmware, which shows the serial was written in. The file
    // compared to before shows the change was made only in memory.
    EXPECT_NE(flash, generic.Firmware());
    EXPECT_EQ(ReadFile(file), before) << "the file itself is never changed";
}

// The model and serial to write into the file's info block, whether -OVERRIDE is given, and the
// exact stderr expected.
struct ValidationCase {
    const char* name;
    std::string model;
    std::string serial;
    bool override;
    std::string error;  // empty: the update goes through
};

void PrintTo(const ValidationCase& c, std::ostream* os) {
    *os << c.name;
}

class Validation : public UpdateCommand, public ::testing::WithParamInterface<ValidationCase> {};

// The module is a Beryl with serial kSerial. Each case changes one of the two in the file.
TEST_P(Validation, FileMustBelongToTheModuleUnlessOverridden) {
    const ValidationCase& c = GetParam();
    Build build = newest_;
    build.model = c.model;
    build.serial = c.serial;
    const std::string file = scratch_.path() + "/other.bird";
    build.Write(file, scratch_.path());
    Strings args = {"-U", "-d", kSerial, "-f", file};
    if (c.override) args.push_back("-OVERRIDE");

    ProcessResult r = UnderUsbSim({args});

    // A refused file prints only its source line. Nothing is flashed and no .settings is written.
    if (!c.error.empty()) {
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, kVersionLine + "\nUpdating from Birdfile: " + file + "\n");
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(ReadFile(FlashPath()), "");
        EXPECT_FALSE(fs::exists(DeviceFolder() + "/.settings")) << "nothing is recorded";
        return;
    }
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    // When overridden, the image is expected in flash as written, since these builds are not
    // generic.
    ExpectUpdated(r.out, SuccessLines("Updating from Birdfile: " + file, build));
    EXPECT_EQ(ReadFile(FlashPath()), build.Installed(kSerial));
}

INSTANTIATE_TEST_SUITE_P(
    Files, Validation,
    ::testing::Values(
        ValidationCase{"OtherModel", "Dolomite", kSerial, false,
                       "Connected device model and Bird file model do not match [Beryl] (0)\n"
                       "Birdfile failed validation\n"},
        ValidationCase{"OtherSerial", "Beryl", "0BADBEEF", false, "Birdfile failed validation\n"},
        ValidationCase{"OtherModelOverridden", "Dolomite", kSerial, true, ""},
        ValidationCase{"OtherSerialOverridden", "Beryl", "0BADBEEF", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that cannot be installed whole is refused before the module is touched, -OVERRIDE or not:
// a cut or corrupt block list would install part of the image, or nothing, and report success, and
// a file without a loader would have the module start a loader it never received.
enum class Broken { CutBlockList, HugeFirmwareLength, NoFirmware, NoLoader };

struct BrokenFileCase {
    const char* name;
    Broken broken;
    bool override;
};

void PrintTo(const BrokenFileCase& c, std::ostream* os) {
    *os << c.name;
}

class BrokenFile : public UpdateCommand, public ::testing::WithParamInterface<BrokenFileCase> {};

// NoFirmware and NoLoader are produced by leaving a part out of bird-writer's command. The other
// two are made by editing the inflated content afterward.
TEST_P(BrokenFile, FailsValidationAndTouchesNothing) {
    const BrokenFileCase& c = GetParam();
    Build build = newest_;
    build.withFirmware = c.broken != Broken::NoFirmware;
    build.withLoader = c.broken != Broken::NoLoader;
    const std::string file = scratch_.path() + "/broken.bird";
    build.Write(file, scratch_.path());
    const std::string content = ContentOf(ReadFile(file));
    // Makes sure the file inflated before it is edited. An empty result would mean the edits work
    // on nothing.
    ASSERT_FALSE(content.empty());
    if (c.broken == Broken::CutBlockList) {
        // The content holds a 300-byte loader and a 1500-byte firmware payload, so cutting the
        // last 1000 bytes ends it inside the firmware payload.
        ASSERT_GT(content.size(), 1000u);
        WriteBytes(file, BirdOf(content.substr(0, content.size() - 1000)));
    }
    // Only the declared length changes. The 1500 payload bytes stay, so the length runs far past
    // the end of the content.
    if (c.broken == Broken::HugeFirmwareLength)
        WriteBytes(file, BirdOf(WithRecordLength(content, kFirmwareRecord, 0xFFFFFFF0, false)));
    Strings args = {"-U", "-d", kSerial, "-f", file};
    if (c.override) args.push_back("-OVERRIDE");

    ProcessResult r = UnderUsbSim({args});

    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, kVersionLine + "\nUpdating from Birdfile: " + file + "\n");
    EXPECT_EQ(r.err, "Birdfile failed validation\n");
    EXPECT_EQ(ReadFile(FlashPath()), "");
    // Both flash files must stay empty, because validation has to happen before any transfer.
    EXPECT_EQ(ReadFile(FlashPath() + ".loader"), "") << "no loader reached the module";
    EXPECT_FALSE(fs::exists(DeviceFolder() + "/.settings")) << "nothing is recorded";
}

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenFile,
    ::testing::Values(BrokenFileCase{"CutBlockList", Broken::CutBlockList, false},
                      BrokenFileCase{"CutBlockListOverridden", Broken::CutBlockList, true},
                      BrokenFileCase{"HugeFirmwareLength", Broken::HugeFirmwareLength, false},
                      BrokenFileCase{"NoFirmware", Broken::NoFirmware, false},
                      BrokenFileCase{"NoLoader", Broken::NoLoader, false},
                      BrokenFileCase{"NoLoaderOverridden", Broken::NoLoader, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnreachableCase {
    const char* name;
    Strings args;  // after -U -f FILE
    std::string error;
};

void PrintTo(const UnreachableCase& c, std::ostream* os) {
    *os << c.name;
}

class Unreachable : public UpdateCommand, public ::testing::WithParamInterface<UnreachableCase> {};

// The bus holds the kSerial module directly, plus a router with one module, 2181F0EE, behind it.
TEST_P(Unreachable, EndsWithItsMessageAndTouchesNothing) {
    const UnreachableCase& c = GetParam();
    const std::string file = scratch_.path() + "/given.bird";
    newest_.Write(file, scratch_.path());
    // With no extra arguments, the case names a file that does not exist and adds -d kSerial after
    // it. The other cases give a real file and bring their own -d.
    Strings args = {"-U", "-f", c.args.empty() ? file + ".missing" : file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.args.empty()) args.insert(args.end(), {"-d", kSerial});

    ProcessResult r = UnderUsbSim(
        {args}, {"--module", kRouter + ":4", "--submodule", kRouter + ":4:2181F0EE:13"});

    EXPECT_EQ(r.exit_status, 1) << r.out;
    std::string error = c.error;
    const size_t given = error.find("GIVEN");
    // args[2] is always the path given with -f. It replaces GIVEN in the expected message.
    if (given != std::string::npos) error.replace(given, 5, args[2]);
    EXPECT_EQ(r.err, error);
    // No transfer may start: "Transferring" must be absent from stdout.
    EXPECT_EQ(r.out.find("Transferring"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(FlashPath()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Unreachable,
    ::testing::Values(
        UnreachableCase{"FileMissing", {},
                        "Failed to load bird file\nCannot read GIVEN: No such file or directory\n"},
        UnreachableCase{"ModuleNotThere",
                        {"-d", "0BADBEEF"},
                        "Failed to connect to module [0BADBEEF]\nModule 0BADBEEF did not answer "
                        "over USB or TCP/IP; check the cable and permissions, or list modules "
                        "with: Updater -D\n"},
        UnreachableCase{"RouterNotThere",
                        {"-d", kSerial, "-r", "0BADBEEF"},
                        "Unable to find modules on Network\n"},
        UnreachableCase{"ModuleNotBehindTheRouter",
                        {"-d", kSerial, "-r", kRouter},
                        "Module address required for indirect firmware update, could not find "
                        "serial number [0x1A2B3C4D] on network\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Faults of the module ---------------------------------------------------------------------

TEST_F(UpdateCommand, ABlockWhoseChecksumFailsOnceIsSentAgain) {
    Store(newest_);
    // The module rejects the checksum of one block once.
    ProcessResult r =
        UnderUsbSim({{"-U", "-d", kSerial}}, {"--upgrade-fault", kSerial + ":bad-sum:1"});

    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    Strings expected = SuccessLines("Updating firmware with build: 101", newest_);
    const std::string block = expected[5];
    // After the first firmware block line comes the resent block line, then "  Retry 1", then the
    // usual total.
    expected.insert(expected.begin() + 6, {block, "  Retry 1"});
    ExpectUpdated(r.out, expected);
    EXPECT_EQ(ReadFile(FlashPath()), newest_.Installed(kSerial));
}

TEST_F(UpdateCommand, ABlockThatFailsFiveTimesEndsTheUpdateAndNothingIsRecorded) {
    Store(newest_);
    // The module rejects the checksum five times.
    ProcessResult r =
        UnderUsbSim({{"-U", "-d", kSerial}}, {"--upgrade-fault", kSerial + ":bad-sum:5"});

    EXPECT_EQ(r.exit_status, 1);
    Strings lines = Lines(r.out);
    Strings expected = SuccessLines("Updating firmware with build: 101", newest_);
    const std::string block = expected[5];
    // The expected stdout is the version line and the lines up to "Starting Load on Device". Then
    // comes the first block line, then four pairs of block line and retry, five attempts in all.
    // It ends with a total of zero and no time line. The whole stdout is compared.
    expected.resize(5);
    expected.insert(expected.begin(), kVersionLine);
    expected.push_back(block);
    for (int retry = 1; retry <= 4; ++retry)
        expected.insert(expected.end(), {block, "  Retry " + std::to_string(retry)});
    expected.push_back("Transferred 0 blocks, 0 total bytes");
    EXPECT_EQ(lines, expected);
    ASSERT_FALSE(Lines(r.err).empty());
    EXPECT_EQ(Lines(r.err).back(),
              "Update failed: the module did not accept firmware block 1 of 1 after 5 attempts "
              "(the module reported a wrong checksum)");
    // No transfer of build 101 is recorded.
    EXPECT_EQ(Settings().find("LATEST_TRANSFER=101"), std::string::npos) << Settings();
}

// Loader blocks go in fixed pieces and need no block size from PREPARE; firmware blocks do.
struct PrepareCase {
    const char* name;
    const char* fault;
    bool updated;
};

class PrepareWithoutBlockSize : public UpdateCommand,
                                public ::testing::WithParamInterface<PrepareCase> {};

TEST_P(PrepareWithoutBlockSize, MattersForFirmwareBlocksOnly) {
    const PrepareCase& c = GetParam();
    Store(newest_);
    ProcessResult r =
        UnderUsbSim({{"-U", "-d", kSerial}}, {"--upgrade-fault", kSerial + ":" + c.fault});

    if (c.updated) {
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        ExpectUpdated(r.out, SuccessLines("Updating firmware with build: 101", newest_));
        EXPECT_EQ(ReadFile(FlashPath()), newest_.Installed(kSerial));
        return;
    }
    // A firmware PREPARE without a block size must fail the update at once. There is no retry line
    // and no time line.
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("Update time"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Retry"), std::string::npos) << r.out;  // refused at once
    EXPECT_EQ(Settings().find("LATEST_TRANSFER=101"), std::string::npos) << Settings();
}

INSTANTIATE_TEST_SUITE_P(Replies, PrepareWithoutBlockSize,
                         ::testing::Values(PrepareCase{"LoaderSizeZero", "loader-prepare-0", true},
                                           PrepareCase{"LoaderStatusOnly", "loader-prepare-short",
                                                       true},
                                           PrepareCase{"FirmwareSizeZero", "firmware-prepare-0",
                                                       false},
                                           PrepareCase{"FirmwareStatusOnly",
                                                       "firmware-prepare-short", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateCommand, AModuleThatNeverComesBackAfterLoadFailsTheUpdate) {
    Store(newest_);
    // Only the outcome matters here: the reconnects after the loader started are shortened.
    ProcessResult r =
        UnderUsbSim({{"-U", "-d", kSerial}}, {"--upgrade-fault", kSerial + ":no-return"}, "",
                    {{"UPDATER_LOADER_RECONNECT_DELAY_MS", "50"}});

    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("Update time"), std::string::npos) << r.out;
    ASSERT_FALSE(Lines(r.err).empty());
    EXPECT_EQ(Lines(r.err).back(), "Update failed: the module did not come back after starting its loader");
    // The flash file stays empty, so no firmware reached the module.
    EXPECT_EQ(ReadFile(FlashPath()), "");
    EXPECT_EQ(Settings().find("LATEST_TRANSFER=101"), std::string::npos) << Settings();
}

// Every failed transfer ends with one line that names the step and its cause, after all the
// lines it printed before.
enum class FileFault { None, EmptyLoaderBlock, SerialOutsideFirmware };

struct FailedUpdateCase {
    const char* name;
    Strings bus;  // usb-sim options
    FileFault file;
    std::string lastLine;
};

void PrintTo(const FailedUpdateCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedUpdate : public UpdateCommand, public ::testing::WithParamInterface<FailedUpdateCase> {};

// Each case breaks either the module, through usb-sim options, or the file. The last stderr line
// must name the step and its cause, with no time line on stdout and no record in .settings.
TEST_P(FailedUpdate, EndsWithTheStepAndItsCause) {
    const FailedUpdateCase& c = GetParam();
    Build build = newest_;
    if (c.file == FileFault::SerialOutsideFirmware) {
        build.generic = true;
        build.serialWord = 0x100000;
        build.serialText = 0x100010;
    }
    const std::string file = scratch_.path() + "/failing.bird";
    build.Write(file, scratch_.path());
    if (c.file == FileFault::EmptyLoaderBlock)
        WriteBytes(file, BirdOf(WithRecordLength(ContentOf(ReadFile(file)), kLoaderRecord, 0, true)));

    ProcessResult r = UnderUsbSim({{"-U", "-d", kSerial, "-f", file}}, c.bus);

    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    const Strings errors = Lines(r.err);
    ASSERT_FALSE(errors.empty()) << r.out;
    EXPECT_EQ(errors.back(), c.lastLine) << r.err;
    EXPECT_EQ(r.out.find("Update time"), std::string::npos) << r.out;
    // Installed patches the fixed offsets, so for a generic case this only checks that the flash
    // does not hold that patched image.
    EXPECT_NE(ReadFile(FlashPath()), build.Installed(kSerial));
    EXPECT_FALSE(fs::exists(DeviceFolder() + "/.settings")) << "nothing is recorded";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedUpdate,
    ::testing::Values(
        FailedUpdateCase{"RefusedPrepare",
                         {"--upgrade-fault", kSerial + ":refuse-prepare"},
                         FileFault::None,
                         "Update failed: the module refused loader block 1 of 1"},
        FailedUpdateCase{"EmptyLoaderBlock", {}, FileFault::EmptyLoaderBlock,
                         "Update failed: loader block 1 of 1 is too short to hold its target "
                         "address (0 bytes)"},
        FailedUpdateCase{"SerialOutsideFirmware", {}, FileFault::SerialOutsideFirmware,
                         "Update failed: the serial number locations of this generic image lie "
                         "outside its firmware"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Through a routing module -------------------------------------------------------------------

TEST_F(UpdateCommand, ModuleBehindARouterIsFoundAndUpdatedThroughIt) {
    // The target is a Dolomite behind kRouter, so the build carries that model and the target's
    // serial.
    const std::string sub = "2181F0EE";
    Build build = newest_;
    build.model = "Dolomite";
    build.serial = sub;
    const std::string file = scratch_.path() + "/sub.bird";
    build.Write(file, scratch_.path());

    // The second command lists the modules behind the router after the update. The report option
    // has usb-sim write the modules' state to ReportPath.
    ProcessResult r =
        UnderUsbSim({{"-U", "-d", sub, "-r", kRouter, "-f", file}, {"-D", "-r", kRouter}},
                    {"--module", kRouter + ":4", "--address", kRouter + ":6", "--submodule",
                     kRouter + ":4:" + sub + ":13", "--upgrade-to", sub + ":1.3.0:101", "--flash",
                     sub + ":" + FlashPath(sub), "--report", ReportPath()});

    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    Strings rest = ExpectUpdated(r.out, SuccessLines("Updating from Birdfile: " + file, build));
    ASSERT_FALSE(rest.empty()) << r.out;
    // The last -D row shows the target with its new version. The kSerial module, which is on the
    // bus too, must keep an empty flash.
    EXPECT_EQ(rest.back(), "    2181F0EE  04       06      Dolomite       1.3.0 (101)");
    EXPECT_EQ(ReadFile(FlashPath(sub)), build.Installed(sub));
    EXPECT_EQ(ReadFile(FlashPath()), "") << "the module beside the router is left alone";
    bool routerSeen = false;
    // Only report lines that begin with the router's serial and a space count. Every such line
    // must report route-to-host off, and at least one must exist.
    for (const std::string& line : Lines(ReadFile(ReportPath()))) {
        if (line.rfind(kRouter + " ", 0) != 0) continue;
        routerSeen = true;
        EXPECT_EQ(line.rfind(kRouter + " route-to-host off", 0), 0u) << line;
    }
    EXPECT_TRUE(routerSeen) << "the router's routing state is reported";
}

// --- Over TCP/IP --------------------------------------------------------------------------------

TEST_F(UpdateCommand, ModuleOnTheNetworkIsUpdatedOverTcp) {
    // Returns a reason when the veth pair cannot be set up here. The test is then skipped rather
    // than failed.
    const std::string why = PrivateNetwork::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    PrivateNetwork net;
    net.AddFarSide();
    const std::string file = scratch_.path() + "/tcp.bird";
    newest_.Write(file, scratch_.path());
    // The simulator runs on the far side of the veth pair. The Updater runs without usb-sim, so it
    // can reach the module only over TCP/IP.
    auto module = std::make_unique<FarSim>(
        net, Strings{"--serial", kSerial, "--model", "4", "--version", "1.2.0", "--build", "100",
                     "--upgrade-to", "1.3.0:101", "--flash", FlashPath()});

    ProcessResult r = RunProcess(UpdaterArgs({"-U", "-d", kSerial, "-f", file}),
                                 {{"HOME", store_.path()}}, std::chrono::seconds(120));

    // Stops the simulator before its flash files are read, and checks that it stopped.
    EXPECT_TRUE(module->Stop());
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    ExpectUpdated(r.out, SuccessLines("Updating from Birdfile: " + file, newest_));
    EXPECT_EQ(ReadFile(FlashPath()), newest_.Installed(kSerial));
    EXPECT_EQ(ReadFile(FlashPath() + ".loader"), newest_.Loader());
}

// --- A module lost in the middle of the firmware transfer ---------------------------------------

// The module goes away while its firmware block is under way: it hangs up, falls silent, or its
// process is killed or stopped. A hang-up alone is survived (the tool connects again and sends
// the block again); every other loss ends with the failure named. Never a success whose flash
// differs from the image.
struct InterruptedCase {
    // simOptions adds a fault to the far-side simulator. signal is sent once the firmware block
    // has started. failure is a regex that must match the whole last stderr line.
    const char* name;
    Strings simOptions;  // added to tessaline-sim's options
    int signal;          // sent to the module once the firmware block has started; 0 for none
    const char* failure;  // pattern of the last error line; null when the update succeeds
};

void PrintTo(const InterruptedCase& c, std::ostream* os) {
    *os << c.name;
}

class InterruptedTransfer : public UpdateCommand,
                            public ::testing::WithParamInterface<InterruptedCase> {};

TEST_P(InterruptedTransfer, NeverEndsInAFalseSuccess) {
    const InterruptedCase& c = GetParam();
    const std::string why = PrivateNetwork::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    PrivateNetwork net;
    net.AddFarSide();
    // A firmware block that takes a few hundred exchanges.
    Build build = newest_;
    // A 6000-byte noise image makes the firmware transfer long, so the fault or signal lands in
    // the middle of it.
    build.firmwareSize = 6000;
    build.noise = true;
    const std::string file = scratch_.path() + "/large.bird";
    build.Write(file, scratch_.path());
    Strings options = {"--serial", kSerial, "--model", "4", "--version", "1.2.0", "--build", "100",
                       "--upgrade-to", "1.3.0:101", "--flash", FlashPath()};
    options.insert(options.end(), c.simOptions.begin(), c.simOptions.end());
    auto module = std::make_unique<FarSim>(net, options);

    // The console goes to a file line by line, so that the test sees the firmware block start.
    const std::string console = scratch_.path() + "/console.txt";
    // stdbuf -oL line-buffers the Updater's stdout so the console file grows as lines are printed.
    // exec makes the Updater the process RunProcess waits on. stdout goes to the file, so the test
    // reads the file instead of r.out.
    std::string command = "exec stdbuf -oL";
    for (const std::string& a : UpdaterArgs({"-U", "-d", kSerial, "-f", file}))
        command += " '" + a + "'";
    command += " > '" + console + "'";
    ProcessResult r;
    // Set when RunProcess returns. It ends the polling loop even if the Updater exits before the
    // firmware block line appears.
    std::atomic<bool> ended{false};
    std::thread updater([&] {
        r = RunProcess({"/bin/sh", "-c", command}, {{"HOME", store_.path()}},
                       std::chrono::seconds(120));
        ended = true;
    });
    if (c.signal != 0) {
        // Reads the whole console file every 2 ms until the firmware block has started.
        while (!ended && ReadFile(console).find("Transferring firmware block") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        module->Signal(c.signal);
    }
    updater.join();
    // A stopped module is continued so that destroying it below can end its process.
    if (c.signal == SIGSTOP) module->Signal(SIGCONT);
    // Destroying the simulator lets a still-running module write its flash. A killed module leaves
    // whatever it wrote before it died.
    module.reset();  // writes the flash, when the module still runs

    const std::string out = ReadFile(console);
    // Compared only after the module has been destroyed, so the flash file is final.
    const bool flashed = ReadFile(FlashPath()) == build.Installed(kSerial);
    // Without this line the interruption may not have come during the firmware block, and the case
    // would test nothing.
    ASSERT_NE(out.find("Transferring firmware block 1 of 1"), std::string::npos) << out << r.err;
    if (!c.failure) {
        EXPECT_EQ(r.exit_status, 0) << out << r.err;
        EXPECT_NE(out.find("Update time"), std::string::npos) << out;
        EXPECT_TRUE(flashed) << "the flash holds the image";
        const std::string block = "Transferring firmware block 1 of 1";
        // A second "Transferring firmware block 1 of 1", found after the first, shows the block
        // was sent again after reconnecting.
        EXPECT_NE(out.find(block, out.find(block) + 1), std::string::npos)
            << "the block is sent again after the hang-up\n"
            << out;
        return;
    }
    EXPECT_EQ(r.exit_status, 1) << out << r.err;
    ASSERT_FALSE(Lines(r.err).empty()) << out;
    // regex_match must cover the whole last line. Only the step and the cause are pinned; the rest
    // is left open.
    EXPECT_TRUE(std::regex_match(Lines(r.err).back(), std::regex(c.failure))) << r.err;
    EXPECT_EQ(out.find("Update time"), std::string::npos) << out;
    EXPECT_FALSE(flashed) << "the firmware block never completed";
    EXPECT_FALSE(fs::exists(DeviceFolder() + "/.settings")) << "nothing is recorded";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InterruptedTransfer,
    ::testing::Values(
        InterruptedCase{"ModuleHangsUp", {"--fault", "in:packet:150:disconnect"}, 0, nullptr},
        InterruptedCase{"ModuleSilent", {"--fault", "in:packet:150:silent"}, 0,
                        "Update failed: .*firmware block 1 of 1.*: the module stopped answering"},
        // A reply awaited while the module dies times out; a request made after it is refused
        // for the lost connection. Which comes first depends on where the kill lands.
        InterruptedCase{"ModuleKilled", {}, SIGKILL,
                        "Update failed: .*firmware block 1 of 1.*: (the connection to the module "
                        "was lost|the module stopped answering)"},
        InterruptedCase{"ModuleStopped", {}, SIGSTOP,
                        "Update failed: .*firmware block 1 of 1.*: the module stopped answering"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
