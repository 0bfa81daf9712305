// Which runs have a JSON document, and the documents of the commands that need neither a server
// nor a module (info and check) when their parameters are missing or their file is unreadable.
// The commands against the simulators run in tests/e2e/json_test.cpp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JsonCommands.h"
#include "Process.h"

namespace {

using nlohmann::json;
using testsupport::TempDir;

// Parameters with only these command bits set. Every other field keeps its default, so each case
// differs only in its commands.
Parameters WithCommands(uint32_t commands) {
    Parameters p;
    p.commands.Set(commands);
    return p;
}

// Combined commands resolve by precedence: discover outranks update, and update outranks the build
// listing, so discover plus update has a document while update plus builds has none. A download
// alone has none, but one followed by the local-builds listing has one.
TEST(JsonCommands, OnlyTheListingAndCheckingCommandsHaveADocument) {
    const struct {
        const char* name;
        uint32_t commands;
        bool document;
    } cases[] = {
        {"discover", CMD_DISCOVER, true},
        {"discover wins over update", CMD_DISCOVER | CMD_UPDATE, true},
        {"builds", CMD_LIST_BUILDS, true},
        {"local builds after a download", CMD_GET | CMD_LIST_LOCAL_BUILDS, true},
        {"token", CMD_JWT, true},
        {"info", CMD_INFO, true},
        {"check", CMD_CHECK, true},
        {"update", CMD_UPDATE, false},
        {"update wins over builds", CMD_UPDATE | CMD_LIST_BUILDS, false},
        {"download alone", CMD_GET, false},
        {"fingerprint alone", CMD_FINGERPRINT, false},
        {"Z", CMD_Z, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HasJsonDocument(WithCommands(c.commands)), c.document);
    }
}

// `status` is what RunJsonCommand must return and `document` is the JSON that standard output must
// parse to.
struct RunCase {
    const char* name;
    uint32_t commands;
    uint32_t serial;
    std::string file;
    int status;
    json document;
};

TEST(JsonCommands, MissingParametersAndUnreadableFilesGiveTheErrorDocument) {
    TempDir store;
    const std::string missing = store.path() + "/none.bird";
    // `missing` lies inside a fresh temporary store, so it never exists. A serial of 0 means no
    // device was given. A serial that was never stored still succeeds with status 0, reporting
    // found false, null folder and settings, and an empty builds array.
    const RunCase cases[] = {
        {"info without device", CMD_INFO, 0, "", 1,
         {{"error", {{"message", "Error must supply a serial number for the Info command"},
                     {"step", "info"}}}}},
        {"check without file", CMD_CHECK, 0, "", 1,
         {{"error", {{"message", "Error must supply a BIRD file (-f) for the Check command"},
                     {"step", "check"}}}}},
        {"check of a missing file", CMD_CHECK, 0, missing, 1,
         {{"error", {{"message", "Cannot read BIRD file " + missing}, {"step", "check"}}}}},
        {"info of a device never stored", CMD_INFO, 0xABC, "", 0,
         {{"command", "info"},
          {"devices", {{{"serial", "00000ABC"}, {"found", false}, {"store_folder", nullptr},
                        {"settings", nullptr}, {"builds", json::array()}}}}}},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        JsonRunDisplay display;
        // The server address only lets the Updater be built. The commands in this table are
        // expected to finish without a server answering.
        Updater updater("http://127.0.0.1:9/cgi/u", store.path(), display);
        Parameters p = WithCommands(c.commands);
        p.serial_number = c.serial;
        p.bird_file = c.file;
        // Standard error is captured and thrown away so that the display's lines don't mix into
        // the output. Only standard output is parsed, and it must hold exactly one JSON document.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = RunJsonCommand(display, updater, p);
        testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, c.status);
        // An error document also counts as printed, so this holds in every case, failing ones
        // included.
        EXPECT_TRUE(display.DocumentPrinted());
        EXPECT_EQ(json::parse(out), c.document) << out;
    }
}

}  // namespace
