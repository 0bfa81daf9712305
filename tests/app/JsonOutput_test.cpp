// The pieces of a --json run: its display keeps standard output free, its documents carry the
// listings' data, and whatever text they hold is printed as valid JSON.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "JsonOutput.h"

namespace {

using nlohmann::json;

// Each message is formatted printf-style and written to standard error as one line. Progress and
// spinner calls add no text at all, and standard output stays empty. ErrorCount counts every
// LEVEL_ERROR message, the step starts as "options", and StepError keeps the first error of the
// current step, not the latest.
TEST(JsonRunDisplay, EveryLineGoesToStandardErrorAndErrorsAreRemembered) {
    JsonRunDisplay display;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Searching for %s", "modules");
    display.display_progress(true);
    display.update_progress(0.5, nullptr);
    display.update_spinner(true, "Downloading");
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Server request failed for %s", "x");
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "second");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "Searching for modules\nServer request failed for x\nsecond\n");
    EXPECT_EQ(display.ErrorCount(), 2);
    EXPECT_EQ(display.Step(), "options");
    EXPECT_EQ(display.StepError(), "Server request failed for x") << "the first line says what failed";
    EXPECT_FALSE(display.DocumentPrinted());

    // SetStep clears StepError but not ErrorCount. The next error becomes the new step's
    // StepError, while the count goes from 2 to 3.
    testing::internal::CaptureStderr();
    display.SetStep("list_builds");
    EXPECT_EQ(display.StepError(), "");
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "third");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(display.StepError(), "third");
    EXPECT_EQ(display.ErrorCount(), 3);
}

// Print writes the document to standard output and marks it printed. Parsing both sides makes the
// check ignore spacing and key order.
TEST(JsonRunDisplay, PrintsOneDocumentAndNotesIt) {
    JsonRunDisplay display;
    testing::internal::CaptureStdout();
    display.Print(JsonError("Server request failed for x", "list_builds"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(display.DocumentPrinted());
    EXPECT_EQ(json::parse(out), json::parse(R"({"error": {"message": "Server request failed for x",
                                                           "step": "list_builds"}})"));
}

// The byte 0xFF is not valid UTF-8, so PrintJson puts U+FFFD (EF BF BD) in its place instead of
// failing. The bytes around it are kept.
TEST(PrintJson, TextThatIsNotUtf8IsReplacedNotRefused) {
    testing::internal::CaptureStdout();
    PrintJson({{"file", std::string("a\xff" "b")}});
    const json parsed = json::parse(testing::internal::GetCapturedStdout());
    EXPECT_EQ(parsed["file"], "a\xEF\xBF\xBD" "b");
}

// The TCP device is a copy of the USB one, so it differs only in type, serial, IP address and
// error. The list shows an INVALID transport as "Unknown" and the router as eight hex digits. A
// router of 0 gives null, and a USB device has a null ip_address.
TEST(JsonDocuments, DeviceListCarriesWhatTheTableShows) {
    DeviceInfo usb;
    usb.spec.type = USB;
    usb.spec.serialNumber = 0x1A2B3C4D;
    usb.spec.module = 2;
    usb.spec.router = 2;
    usb.spec.model = 4;
    usb.version_major = 1;
    usb.version_minor = 2;
    usb.version_patch = 3;
    usb.build = 4567;
    DeviceInfo tcp = usb;
    tcp.spec.type = TCPIP;
    tcp.spec.serialNumber = 0xC0FFEE;
    tcp.spec.t.ip.ipAddress = inet_addr("10.1.2.3");
    tcp.error = 25;

    const json doc = JsonDeviceList({usb, tcp}, INVALID, 0xD272031D);
    EXPECT_EQ(doc["command"], "discover");
    EXPECT_EQ(doc["transport"], "Unknown");
    EXPECT_EQ(doc["router"], "D272031D");
    ASSERT_EQ(doc["devices"].size(), 2u);
    EXPECT_EQ(doc["devices"][0],
              json::parse(R"({"serial": "1A2B3C4D", "transport": "USB", "module_address": 2,
                              "router_address": 2, "network_address": 0, "model": 4,
                              "model_name": "Beryl", "version": "1.2.3", "build": 4567,
                              "error": 0, "ip_address": null})"));
    EXPECT_EQ(doc["devices"][1]["serial"], "00C0FFEE");
    EXPECT_EQ(doc["devices"][1]["ip_address"], "10.1.2.3");
    EXPECT_EQ(doc["devices"][1]["error"], 25);
    EXPECT_TRUE(JsonDeviceList({}, USB, 0)["router"].is_null());
}

// 1.10.0 comes before 1.2.0 and "x" comes last. So the builds are ordered neither by comparing
// version text nor by comparing build text, where "99" would lead. Build numbers stay strings.
TEST(JsonDocuments, BuildsNewestVersionFirstAndToken) {
    const json doc = JsonBuilds("list_builds", {{"100", "1.2.0"}, {"101", "1.10.0"}, {"99", "x"}},
                                0x1A2B3C4D);
    EXPECT_EQ(doc, json::parse(R"({"command": "list_builds", "serial": "1A2B3C4D", "builds": [
                                   {"build": "101", "version": "1.10.0"},
                                   {"build": "100", "version": "1.2.0"},
                                   {"build": "99", "version": "x"}]})"));
    // The token document pads the serial to eight hex digits, so 0xABC becomes "00000ABC".
    EXPECT_EQ(JsonToken("a.b.c", 0xABC),
              json::parse(R"({"command": "token", "serial": "00000ABC", "token": "a.b.c"})"));
}

}  // namespace
