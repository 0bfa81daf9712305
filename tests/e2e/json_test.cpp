// --json: each command's one document on standard output, parsed and validated against the
// schema the repository documents (docs/updater-json.schema.json, checked by python3-jsonschema),
// run against the simulated update server and the emulated USB bus. Then -I and -C on the
// console, whose lines are the tool's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "E2eSupport.h"
#include "UpdateServerSim.h"

using e2e::kBinDir;
using e2e::kVersionLine;
using e2e::Lines;
using nlohmann::json;
using servertest::SimServer;
using testsupport::ProcessResult;
using testsupport::RunProcess;
using testsupport::TempDir;

namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::string>;

// kSerial has to agree in three places: the folder in the server root and the store, the serial
// written into each BIRD file, and the module on the emulated bus. The matching cases depend on
// all three.
const std::string kSerial = "1A2B3C4D";
// The token command returns this string unchanged, and the test compares it only as an opaque
// value.
const std::string kToken = "aGVhZA.cGF5bG9hZA.c2ln";
// UPDATER_SOURCE_DIR is fixed at build time, so validation uses the schema in the source tree.
const std::string kSchema = std::string(UPDATER_SOURCE_DIR) + "/docs/updater-json.schema.json";

// Validates every file of `documents` against the schema in one interpreter run; the failures,
// one per line, or "".
std::string SchemaFailures(const Strings& documents) {
    // The script prints the first validation error of each invalid document and still exits 0.
    // Only an uncaught Python error, such as a missing module, an unreadable file or malformed
    // JSON, gives a nonzero status.
    const char* script =
        "import json, sys, jsonschema\n"
        "schema = json.load(open(sys.argv[1]))\n"
        "for path in sys.argv[2:]:\n"
        "    try:\n"
        "        jsonschema.validate(json.load(open(path)), schema)\n"
        "    except jsonschema.ValidationError as e:\n"
        "        print(path + ': ' + e.message)\n";
    // With -c, the schema path becomes sys.argv[1] and the documents become sys.argv[2:], matching
    // the script's indexing.
    Strings argv = {"/usr/bin/python3", "-c", script, kSchema};
    argv.insert(argv.end(), documents.begin(), documents.end());
    ProcessResult r = RunProcess(argv);
    // A failed interpreter run also yields a non-empty string, so a caller expecting "" fails
    // either way.
    return r.exit_status == 0 ? r.out : "python3 failed: " + r.err;
}

// Image bytes that do not compress beyond what the reader inflates (8 times the body).
std::string Pattern(size_t size, unsigned seed) {
    std::string bytes;
    // The shifted index keeps the sequence from repeating every 256 bytes. For seed 1, byte 0 is 7
    // while byte 256 is (7936 + 7 + 1) & 0xFF = 8.
    for (size_t i = 0; i < size; ++i) bytes += char((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
    return bytes;
}

// Writes a BIRD file with the simulators' writer.
void WriteBird(const std::string& path, const std::string& scratch, unsigned build,
               const std::string& version) {
    // The loader and firmware use different seeds and sizes (300 and 1500 bytes), so the two
    // blocks differ.
    std::ofstream(scratch + "/loader.bin", std::ios::binary) << Pattern(300, 1);
    std::ofstream(scratch + "/firmware.bin", std::ios::binary) << Pattern(1500, 2);
    // The loader goes at 0x10000000 and the firmware at 0. The "check accepted" case reads these
    // back as /blocks/1, along with model Beryl and the serial binding.
    ProcessResult r = RunProcess({kBinDir + "/bird-writer", "-o", path, "-m", "Beryl", "-s",
                                  kSerial, "-v", version, "-b", std::to_string(build), "-l",
                                  scratch + "/loader.bin@0x10000000", "-f",
                                  scratch + "/firmware.bin@0"});
    // A fatal assertion here returns only from this helper, not from the calling SetUp.
    ASSERT_EQ(r.exit_status, 0) << r.err;
}

// Each test gets fresh temporary directories, a fresh simulated server and a pre-filled store.
class JsonOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string device = serverRoot_.path() + "/" + kSerial;
        fs::create_directories(device);
        // device.txt gives the server the device's firmware name, latest build and token.
        // builds.txt lists builds as "build;version", oldest first, while the builds case expects
        // 101 before 100.
        std::ofstream(device + "/device.txt") << "firmware=beryl-fw\nlatest=101\ntoken=" << kToken << "\n";
        std::ofstream(device + "/builds.txt") << "100;1.2.0\n101;1.3.0\n";
        // The server is started only once its root holds the device's files. Updater passes
        // server_->Url() to the tool.
        server_ = std::make_unique<SimServer>(Strings{"--root", serverRoot_.path()});

        // This fills the store as if build 101 had already been downloaded. The -L, -I and "-D -I"
        // cases read this folder's 101.bird and .settings.
        fs::create_directories(DeviceFolder());
        WriteBird(DeviceFolder() + "/101.bird", scratch_.path(), 101, "1.3.0");
        std::ofstream(DeviceFolder() + "/.settings")
            << "CREATED_TIME=Sun Dec 13 10:00:00 2026\nLATEST_DOWNLOAD=101.bird\n";
        // A second copy outside the store, so the -C cases read a file named explicitly with -f.
        WriteBird(GoodFile(), scratch_.path(), 101, "1.3.0");
        // This file fails both the signature check and the inflate check, as the console test
        // shows.
        std::ofstream(JunkFile()) << "junk\n";
    }

    // The store layout is <store>/updater/<serial>. The info case expects exactly this path as
    // store_folder.
    std::string DeviceFolder() const { return store_.path() + "/updater/" + kSerial; }
    std::string GoodFile() const { return scratch_.path() + "/good.bird"; }
    std::string JunkFile() const { return scratch_.path() + "/junk.bird"; }

    // The Updater with `args`, the loopback server (unless `args` names one) and the private
    // store; under usb-sim with module kSerial when `onBus`.
    ProcessResult Updater(const Strings& args, bool onBus) {
        Strings argv;
        // Under usb-sim, the Updater runs after "--". The --firmware value is what the discover
        // case expects back as version 1.2.3 and build 4567.
        if (onBus)
            argv = {kBinDir + "/usb-sim", "--module", kSerial + ":4", "--firmware",
                    kSerial + ":1.2.3:4567", "--"};
        argv.push_back(UPDATER_BIN);
        argv.insert(argv.end(), args.begin(), args.end());
        // -u is added only when absent, so the "server down" case keeps its own unreachable URL.
        if (std::find(args.begin(), args.end(), "-u") == args.end())
            argv.insert(argv.end(), {"-u", server_->Url()});
        // Both -i and HOME point at the private store, so no run reads or writes the real home.
        argv.insert(argv.end(), {"-i", store_.path()});
        return RunProcess(argv, {{"HOME", store_.path()}}, std::chrono::seconds(120));
    }

    TempDir serverRoot_;
    TempDir store_;
    TempDir scratch_;
    // Declared last, so it is destroyed before the TempDirs.
    std::unique_ptr<SimServer> server_;
};

// status is the expected exit status. Only the listed JSON pointers are checked; other members may
// hold anything.
struct JsonCase {
    const char* name;
    Strings args;
    bool onBus;
    int status;
    std::vector<std::pair<std::string, json>> expected;  // JSON pointer -> value
};

TEST_F(JsonOutput, EachCommandPrintsOneDocumentOfTheDocumentedShape) {
    const std::string deadServer = "http://127.0.0.1:9/cgi/u";  // nothing listens on port 9
    // All cases share one SetUp and run in order. Errors are expected as an /error object naming
    // the failing step.
    const JsonCase cases[] = {
        {"discover", {"-D", "--json"}, true, 0,
         {{"/command", "discover"}, {"/transport", "USB"}, {"/router", nullptr},
          {"/devices/0/serial", kSerial}, {"/devices/0/model_name", "Beryl"},
          {"/devices/0/version", "1.2.3"}, {"/devices/0/build", 4567}}},
        {"discover with stored information", {"-D", "-I", "--json"}, true, 0,
         {{"/devices/0/stored/found", true},
          {"/devices/0/stored/settings/LATEST_DOWNLOAD", "101.bird"},
          {"/devices/0/stored/builds/0/version", "1.3.0"}}},
        {"builds", {"-B", "-d", kSerial, "--json"}, false, 0,
         {{"/command", "list_builds"}, {"/serial", kSerial}, {"/builds/0/build", "101"},
          {"/builds/0/version", "1.3.0"}, {"/builds/1/build", "100"}}},
        {"builds without device", {"-B", "--json"}, false, 1,
         {{"/error/step", "list_builds"},
          {"/error/message", "Error must supply a serial number for the List Builds command"}}},
        {"local builds", {"-L", "-d", kSerial, "--json"}, false, 0,
         {{"/command", "list_local_builds"}, {"/builds/0/build", "101"},
          {"/builds/0/version", "1.3.0"}}},
        {"token", {"-J", "-d", kSerial, "--json"}, false, 0,
         {{"/command", "token"}, {"/serial", kSerial}, {"/token", kToken}}},
        {"info", {"-I", "-d", kSerial, "--json"}, false, 0,
         {{"/command", "info"}, {"/devices/0/found", true},
          {"/devices/0/store_folder", DeviceFolder()},
          {"/devices/0/settings/LATEST_DOWNLOAD", "101.bird"},
          {"/devices/0/builds/0/file", "101.bird"}}},
        {"info of a device never stored", {"-I", "-d", "00C0FFEE", "--json"}, false, 0,
         {{"/devices/0/found", false}, {"/devices/0/store_folder", nullptr}}},
        {"info without device", {"-I", "--json"}, false, 1,
         {{"/error/step", "info"},
          {"/error/message", "Error must supply a serial number for the Info command"}}},
        {"check accepted", {"-C", "-f", GoodFile(), "-d", kSerial, "--json"}, false, 0,
         {{"/command", "check"}, {"/accepted", true}, {"/binding", "serial"},
          {"/serial_number", kSerial}, {"/blocks/1/kind", "loader"},
          {"/blocks/1/address", 0x10000000}, {"/build", 101}, {"/model", "Beryl"}}},
        {"check refused", {"-C", "-f", GoodFile(), "-d", "00C0FFEE", "--json"}, false, 1,
         {{"/accepted", false},
          {"/problems/0", "it is made for serial number 1A2B3C4D, not 00C0FFEE"}}},
        {"check of junk", {"-C", "-f", JunkFile(), "--json"}, false, 1,
         {{"/accepted", false}, {"/inflated", false}}},
        {"check of a missing file", {"-C", "-f", scratch_.path() + "/none.bird", "--json"}, false, 1,
         {{"/error/step", "check"},
          {"/error/message", "Cannot read BIRD file " + scratch_.path() + "/none.bird"}}},
        {"server down", {"-B", "-d", kSerial, "--json", "-u", deadServer}, false, 1,
         {{"/error/step", "list_builds"},
          {"/error/message", "Server request failed for " + deadServer}}},
        {"rejected option", {"-B", "-d", "0", "--json"}, false, 1,
         {{"/error/step", "options"},
          {"/error/message", "Invalid serial number obtained from argument [0]"}}},
        {"download without device", {"-G", "-B", "--json"}, false, 1,
         {{"/error/step", "download"},
          {"/error/message", "-G must specify a specific device via -d"}}},
        {"download fails, builds answer", {"-G", "-B", "-d", kSerial, "-b", "7777", "--json"},
         false, 0, {{"/command", "list_builds"}}},
        {"update has no document", {"-U", "-d", kSerial, "--json"}, false, 1,
         {{"/error/step", "options"},
          {"/error/message", "--json applies to -D, -B, -L, -J, -I and -C only"}}},
    };
    // Paths of the saved outputs, validated together after the loop.
    Strings documents;
    for (const JsonCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult r = Updater(c.args, c.onBus);
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        // Even with --json, the version line must go to standard error so that standard output
        // holds nothing but the document.
        EXPECT_NE(r.err.find(kVersionLine + "\n"), std::string::npos)
            << "the version line goes to standard error: " << r.err;
        json doc;
        // A fatal failure here ends the whole test, skipping the remaining cases and the schema
        // check.
        ASSERT_NO_THROW(doc = json::parse(r.out)) << "standard output is one document: " << r.out;
        for (const auto& [pointer, value] : c.expected)
            EXPECT_EQ(doc.value(json::json_pointer(pointer), json("<missing>")), value) << pointer;
        // Files are named doc0.json, doc1.json and so on, by the count saved so far.
        documents.push_back(scratch_.path() + "/doc" + std::to_string(documents.size()) + ".json");
        std::ofstream(documents.back()) << r.out;
    }
    // One interpreter run validates every case's document.
    EXPECT_EQ(SchemaFailures(documents), "");
}

TEST_F(JsonOutput, SchemaRefusesADocumentOfAnotherShape) {
    const std::string wrong = scratch_.path() + "/wrong.json";
    // The serial's letter case and the token's type differ from a genuine token document.
    std::ofstream(wrong) << R"({"command": "token", "serial": "1a2b3c4d", "token": 5})";
    // This shows the schema is strict enough to reject such a document and that SchemaFailures
    // reports the rejection.
    EXPECT_NE(SchemaFailures({wrong}), "") << "the schema must catch what the tests rely on it for";
}

// -I and -C without --json: the console text, which a person reads.
TEST_F(JsonOutput, InfoAndCheckOnTheConsole) {
    ProcessResult info = Updater({"-I", "-d", kSerial}, false);
    EXPECT_EQ(info.exit_status, 0) << info.err;
    // Without --json, the version line goes to standard output and standard error stays empty.
    EXPECT_EQ(info.err, "");
    // Settings keys are padded into a column, and build rows are tab-separated under their
    // heading.
    EXPECT_EQ(Lines(info.out),
              (Strings{kVersionLine, "Stored information for device [1A2B3C4D]:",
                       "    Store folder: " + DeviceFolder(),
                       "    CREATED_TIME           Sun Dec 13 10:00:00 2026",
                       "    LATEST_DOWNLOAD        101.bird",
                       "    Build          \tVersion        \tFile",
                       "    101            \t1.3.0          \t101.bird"}));

    ProcessResult withDiscovery = Updater({"-D", "-I"}, true);
    EXPECT_EQ(withDiscovery.exit_status, 0) << withDiscovery.err;
    const Strings lines = Lines(withDiscovery.out);
    ASSERT_GE(lines.size(), 6u) << withDiscovery.out;
    // The device's row is expected at index 4, immediately followed by the stored-information
    // heading, so -I output comes after discovery's.
    EXPECT_EQ(lines[4], "    1A2B3C4D  02       02      Beryl          1.2.3 (4567)")
        << "the discovery's own lines come first, unchanged";
    EXPECT_EQ(lines[5], "Stored information for device [1A2B3C4D]:");

    ProcessResult refused = Updater({"-C", "-f", JunkFile()}, false);
    EXPECT_EQ(refused.exit_status, 1);
    // Only the version line and the file name reach standard output.
    EXPECT_EQ(Lines(refused.out), (Strings{kVersionLine, "BIRD file: " + JunkFile()}));
    // Both reasons for refusing the junk file are reported, signature first. The check does not
    // stop at the first problem.
    EXPECT_EQ(refused.err, "An update would refuse " + JunkFile() +
                               ": it is not a BIRD file (signature or format version)\n"
                               "An update would refuse " + JunkFile() + ": its body does not inflate\n");

    ProcessResult accepted = Updater({"-C", "-f", GoodFile()}, false);
    EXPECT_EQ(accepted.exit_status, 0) << accepted.err;
    // Only the closing verdict line is compared.
    EXPECT_EQ(Lines(accepted.out).back(), "An update would accept this file");

    ProcessResult noFile = Updater({"-C"}, false);
    EXPECT_EQ(noFile.exit_status, 1);
    // at(0) throws, failing the test, if nothing was written to standard error.
    EXPECT_EQ(Lines(noFile.err).at(0), "Error must supply a BIRD file (-f) for the Check command");
}

}  // namespace
