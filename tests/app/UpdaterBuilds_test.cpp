// Reading build numbers from texts of the user and the update server: one rule for the
// download, the build-list check and the update's choice of build. Then the build-list, token
// and download operations in-process against the simulated update server on loopback: what they
// return, print and store. The command line around them runs in tests/e2e.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "CaptureDisplay.h"
#include "Log.h"
#include "LogCapture.h"
#include "UpdateServerSim.h"
#include "Updater.h"

namespace {

using servertest::SimServer;
using ::testing::HasSubstr;
using testsupport::CaptureDisplay;
using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::TempDir;
using Strings = std::vector<std::string>;
using BuildMap = std::map<std::string, std::string>;
namespace fs = std::filesystem;

// In these cases a text is a build number when, after optional leading spaces, it starts with
// digits that fit in 32 bits, and whatever follows is ignored ("1042-rc1", "1042.bird"). A sign,
// no digits at all, or a value of 2^32 or more gives no number.
TEST(BuildNumber, DigitsUpToTheFirstOtherCharacter) {
    const struct {
        const char* text;
        bool number;
        uint32_t value;
    } cases[] = {
        {"1042", true, 1042},
        {"1042-rc1", true, 1042},
        {"1042.bird", true, 1042},
        {"  1042", true, 1042},
        {"0", true, 0},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"99999999999999999999", false, 0},
        {"+1042", false, 0},
        {"-1042", false, 0},
        {"rc1", false, 0},
        {"", false, 0},
        {"   ", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        const std::optional<uint32_t> parsed = LeadingBuildNumber(c.text);
        EXPECT_EQ(parsed.has_value(), c.number);
        EXPECT_EQ(parsed.value_or(0), c.value);

        // BuildNumberOrZero returns the same value, or 0 when there is none. It logs a conversion
        // error under the updater package only in the second case, so "0" and "rc1" both return 0
        // but only "rc1" logs.
        LogCapture log(DEBUG_Updater);
        EXPECT_EQ(BuildNumberOrZero(c.text), c.value);
        if (c.number) {
            EXPECT_EQ(log.Text(), "");
        } else {
            EXPECT_THAT(log.Text(),
                        HasSubstr(std::string("Error: Could not convert ") + c.text + " to int.\n"));
        }
    }
}

// --- Operations against the simulated update server -------------------------------------------

constexpr uint32_t kSerial = 0x1234ABCD;
// The token written into the server's device.txt, which Get_JWT must return unchanged.
const char kToken[] = "eyJhbGciOiJub25lIn0.eyJmZWF0dXJlcyI6WyJhIl19.c2ln";

// Bytes that compress poorly, as firmware does (the reader inflates to at most 8 times the body).
std::vector<uint8_t> Noise(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    for (uint8_t& byte : bytes) {
        // Each byte comes from one linear congruential step and takes bits 16 to 23 of the state,
        // so a given seed always yields the same bytes.
        seed = seed * 1103515245u + 12345u;
        byte = uint8_t(seed >> 16);
    }
    return bytes;
}

// The server's folder: builds 100 (1.2.0) and 101 (1.3.0) of kSerial, 101 the newest, a token.
class BuildOperations : public ::testing::Test {
  protected:
    // Writes the server's folder, starts the simulated server on it with any extra options (such
    // as an injected failure), and only then creates the Updater, because the server's URL exists
    // once it runs. A second call replaces both, which the failure test relies on for a fresh
    // server per case.
    void StartServer(const Strings& options = {}) {
        const std::string device = serverRoot_.path() + "/1234ABCD";
        fs::create_directories(device);
        std::ofstream(device + "/device.txt")
            << "firmware=jasper-fw\nlatest=101\ntoken=" << kToken << "\n";
        std::ofstream(device + "/builds.txt") << "100;1.2.0\n101;1.3.0\n";
        for (uint32_t build : {100u, 101u}) {
            birdsim::BirdWriter writer;
            writer.AddInfo({build, build == 100 ? "1.2.0" : "1.3.0", kSerial, "Jasper"});
            // The build number feeds both seeds, so the two builds carry different bytes and the
            // byte-for-byte check can tell them apart.
            writer.AddLoader(0x10000000, Noise(64, build));
            writer.AddFirmware(0x0, Noise(900, build + 1));
            writer.WriteTo(ServerFile(build));
        }
        Strings argv = {"--root", serverRoot_.path()};
        argv.insert(argv.end(), options.begin(), options.end());
        server_ = std::make_unique<SimServer>(argv);
        updater_ = std::make_unique<Updater>(server_->Url(), store_.path(), display_);
    }
    std::string ServerFile(uint32_t build) const {
        return serverRoot_.path() + "/1234ABCD/" + std::to_string(build) + ".bird";
    }
    std::string StoredFile(uint32_t build) const {
        return store_.path() + "/1234ABCD/" + std::to_string(build) + ".bird";
    }
    std::string Settings() const { return ReadFile(store_.path() + "/1234ABCD/.settings"); }

    TempDir serverRoot_;
    TempDir store_;
    CaptureDisplay display_;
    std::unique_ptr<SimServer> server_;
    // Members are destroyed in reverse order, so the Updater goes before the server and before the
    // display it was given, and both temporary folders outlast all three.
    std::unique_ptr<Updater> updater_;
};

TEST_F(BuildOperations, ListsTheServersBuildsTheTokenAndTheStoredBuilds) {
    StartServer();
    bool listAnswered = false, tokenAnswered = false;
    EXPECT_EQ(updater_->Get_BuildList(kSerial, &listAnswered),
              (BuildMap{{"100", "1.2.0"}, {"101", "1.3.0"}}));
    EXPECT_EQ(updater_->Get_JWT(kSerial, &tokenAnswered), kToken);
    EXPECT_TRUE(listAnswered);
    EXPECT_TRUE(tokenAnswered);
    // Nothing is stored before the first download, so the local list starts empty.
    EXPECT_TRUE(updater_->Get_BuildListLocal(kSerial).empty());

    ASSERT_EQ(updater_->Download_Firmware(kSerial, "100", false, false), 100u);
    std::ofstream(store_.path() + "/1234ABCD/7.bird") << "not a BIRD file";
    // The local list reads every stored .bird file; one that is not a BIRD file is still listed,
    // with an empty version.
    EXPECT_EQ(updater_->Get_BuildListLocal(kSerial), (BuildMap{{"100", "1.2.0"}, {"7", ""}}));
    EXPECT_TRUE(display_.errors.empty());
}

// An empty build means the newest the server names (101), and "100-rc1" uses its leading number.
// Override skips validation. An unoffered build fails validation without downloading; with
// override it gets as far as the download, which then fails. A text with no leading number is
// rejected before any request, so no progress lines appear.
TEST_F(BuildOperations, DownloadStoresTheBuildByteForByteAndRecordsIt) {
    const struct {
        const char* name;
        std::string build;
        bool override;
        uint32_t result;
        Strings info;
        Strings errors;
    } cases[] = {
        {"newest",
         "",
         false,
         101,
         {"Retrieving build 101", "Validating build 101 with server", "Build 101 is valid"},
         {}},
        {"asked for",
         "100",
         false,
         100,
         {"Retrieving build 100", "Validating build 100 with server", "Build 100 is valid"},
         {}},
        {"asked for with a suffix",
         "100-rc1",
         false,
         100,
         {"Retrieving build 100", "Validating build 100 with server", "Build 100 is valid"},
         {}},
        {"overridden",
         "101",
         true,
         101,
         {"Retrieving build 101", "Override specified, skipping validation of build 101"},
         {}},
        {"not offered",
         "102",
         false,
         0,
         {"Retrieving build 102", "Validating build 102 with server"},
         {"No valid build 102"}},
        {"not offered, overridden",
         "102",
         true,
         0,
         {"Retrieving build 102", "Override specified, skipping validation of build 102"},
         {"Download failed", "Failed to retrieve a valid BIRD file"}},
        {"not a number", "rc1", false, 0, {}, {"Build number 'rc1' must be an number"}},
    };
    StartServer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the device folder and resetting the display makes each case start with nothing
        // stored and no earlier lines.
        fs::remove_all(store_.path() + "/1234ABCD");
        display_ = CaptureDisplay();

        EXPECT_EQ(updater_->Download_Firmware(kSerial, c.build, c.override, false), c.result);

        EXPECT_EQ(display_.info, c.info);
        EXPECT_EQ(display_.errors, c.errors);
        if (c.result == 0) {
            // A failed download must not record itself as the latest download.
            EXPECT_EQ(Settings().find("LATEST_DOWNLOAD"), std::string::npos) << Settings();
            continue;
        }
        // The stored copy must equal the server's file byte for byte, and the settings must then
        // name it as the latest download together with a download date.
        EXPECT_EQ(ReadFile(StoredFile(c.result)), ReadFile(ServerFile(c.result)));
        EXPECT_THAT(Settings(),
                    HasSubstr("LATEST_DOWNLOAD=" + std::to_string(c.result) + ".bird\n"));
        EXPECT_THAT(Settings(), HasSubstr("LAST_DOWNLOAD_DATE="));
        // The progress widget must start spinning at the first widget event and stop at the last.
        ASSERT_FALSE(display_.widgets.empty());
        EXPECT_EQ(display_.widgets.front(), "spin Downloading");
        EXPECT_EQ(display_.widgets.back(), "stop Downloading");
    }
}

TEST_F(BuildOperations, ServerFailuresPrintTheirMessageAndStoreNothing) {
    const struct {
        const char* name;
        Strings options;
        std::function<void(Updater&)> run;
        Strings errors;
    } cases[] = {
        {"build list refused",
         {"--fail", "status500:builds"},
         [](Updater& u) {
             bool answered = true;
             EXPECT_TRUE(u.Get_BuildList(kSerial, &answered).empty());
             EXPECT_FALSE(answered);
         },
         {"Failed to retrieve builds for 1234ABCD"}},
        {"token refused",
         {"--fail", "notok:ent_jwt"},
         [](Updater& u) {
             bool answered = true;
             EXPECT_EQ(u.Get_JWT(kSerial, &answered), "");
             EXPECT_FALSE(answered);
         },
         {"Failed to retrieve jwt for 1234ABCD"}},
        {"no build information",
         {"--fail", "notok:qu"},
         [](Updater& u) { EXPECT_EQ(u.Download_Firmware(kSerial, "", false, false), 0u); },
         {"No build information for device"}},
        {"download cut short",
         {"--fail", "cut:bird"},
         [](Updater& u) { EXPECT_EQ(u.Download_Firmware(kSerial, "101", false, false), 0u); },
         {"Failed to retrieve a valid BIRD file"}},
    };
    // The display is reset before the server starts, so only this case's lines are compared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        display_ = CaptureDisplay();
        StartServer(c.options);
        c.run(*updater_);
        EXPECT_EQ(display_.errors, c.errors);
        // Whatever failed, no build file and no LATEST_DOWNLOAD entry may be left behind.
        EXPECT_FALSE(fs::exists(StoredFile(101)));
        EXPECT_EQ(Settings().find("LATEST_DOWNLOAD"), std::string::npos) << Settings();
    }
}

TEST_F(BuildOperations, AnUnreachableServerIsNamed) {
    // A port with nothing listening, so every request fails to connect.
    const std::string url =
        "http://127.0.0.1:" + std::to_string(servertest::ClosedPort()) + "/cgi/u";
    Updater updater(url, store_.path(), display_);
    bool answered = true;
    EXPECT_TRUE(updater.Get_BuildList(kSerial, &answered).empty());
    EXPECT_FALSE(answered);
    answered = true;
    EXPECT_EQ(updater.Get_JWT(kSerial, &answered), "");
    EXPECT_FALSE(answered);
    EXPECT_EQ(updater.Download_Firmware(kSerial, "101", false, false), 0u);
    const Strings unreachable = {
        "Server request failed for " + url,
        "Cannot reach the update server " + url +
            ": Couldn't connect to server (Connection refused); check the address given with -u "
            "and the network"};
    // Each of the three operations makes one failed request. Each failure prints the same two
    // lines: one saying the request failed, then one naming the unreachable server and what to
    // check.
    Strings expected;
    for (int request = 0; request < 3; ++request)
        expected.insert(expected.end(), unreachable.begin(), unreachable.end());
    EXPECT_EQ(display_.errors, expected);
    // No device folder is created when the server cannot be reached.
    EXPECT_FALSE(fs::exists(store_.path() + "/1234ABCD"));
}

}  // namespace
