// What the info command reads from the store: a device folder with settings and builds, one
// without settings (left as it is), and a device the store never saw.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "CaptureDisplay.h"
#include "Process.h"
#include "StoredDeviceInfo.h"

namespace {

using birdsim::BirdWriter;
using testsupport::CaptureDisplay;
using testsupport::TempDir;
namespace fs = std::filesystem;

constexpr uint32_t kSerial = 0x1A2B3C4D;

// Writes a complete BIRD file whose info block carries the given build and version; the
// stored-device reader takes each build's version from it.
void WriteBuild(const std::string& path, uint32_t build, const std::string& version) {
    BirdWriter writer;
    writer.AddInfo({build, version, kSerial, "Beryl"})
        .AddLoader(0, birdsim::Bytes(16, 1))
        .AddFirmware(0, birdsim::Bytes(64, 2));
    writer.WriteTo(path);
}

class StoredDevice : public ::testing::Test {
  protected:
    // The device's folder is named by the serial in eight upper-case hex digits.
    std::string Folder() const { return store_.path() + "/1A2B3C4D"; }
    TempDir store_;
};

TEST_F(StoredDevice, SettingsAndBuildsNewestFirst) {
    fs::create_directories(Folder());
    std::ofstream(Folder() + "/.settings")
        << "CREATED_TIME=Sun Dec 13 10:00:00 2026\nLATEST_DOWNLOAD=101.bird\n"
           "LAST_DOWNLOAD_DATE=Sun Dec 13 10:05:00 2026\n";
    WriteBuild(Folder() + "/100.bird", 100, "1.2.0");
    WriteBuild(Folder() + "/101.bird", 101, "1.3.0");
    // A truncated build is still listed, with its number taken from the file name and marked
    // unreadable. notes.txt is not counted, leaving three builds.
    std::ofstream(Folder() + "/102.bird") << "cut short";
    std::ofstream(Folder() + "/notes.txt") << "not a build";

    const StoredDeviceInfo info = ReadStoredDeviceInfo(store_.path(), kSerial);
    ASSERT_TRUE(info.Found());
    EXPECT_EQ(info.folder, Folder());
    EXPECT_TRUE(info.hasSettings);
    EXPECT_EQ(info.settings.at("LATEST_DOWNLOAD"), "101.bird");
    EXPECT_EQ(info.settings.size(), 3u);
    ASSERT_EQ(info.builds.size(), 3u);
    // Readable builds come first, highest build first. The unreadable 102 comes after them even
    // though its number is higher.
    EXPECT_EQ(info.builds[0].file, "101.bird");
    EXPECT_EQ(info.builds[0].version, "1.3.0");
    EXPECT_EQ(info.builds[1].build, 100u);
    EXPECT_EQ(info.builds[2].file, "102.bird");
    EXPECT_FALSE(info.builds[2].readable);

    CaptureDisplay display;
    _display_stored_device(display, info);
    // Settings appear sorted by key, not in file order, with each key padded to one column. Builds
    // use fixed-width, tab-separated columns, and an unreadable build shows "(unreadable)" in
    // place of its version.
    EXPECT_EQ(display.info, (std::vector<std::string>{
                                "Stored information for device [1A2B3C4D]:",
                                "    Store folder: " + Folder(),
                                "    CREATED_TIME           Sun Dec 13 10:00:00 2026",
                                "    LAST_DOWNLOAD_DATE     Sun Dec 13 10:05:00 2026",
                                "    LATEST_DOWNLOAD        101.bird",
                                "    Build          \tVersion        \tFile",
                                "    101            \t1.3.0          \t101.bird",
                                "    100            \t1.2.0          \t100.bird",
                                "    102            \t(unreadable)   \t102.bird",
                            }));

    const nlohmann::json json = StoredDeviceJson(info);
    EXPECT_EQ(json["serial"], "1A2B3C4D");
    EXPECT_EQ(json["settings"]["LATEST_DOWNLOAD"], "101.bird");
    EXPECT_EQ(json["builds"][0]["build"], 101);
    // In JSON an unreadable build's version is null rather than a placeholder string.
    EXPECT_TRUE(json["builds"][2]["version"].is_null());
}

TEST_F(StoredDevice, FolderWithoutSettingsIsShownAndLeftAsItIs) {
    fs::create_directories(Folder());
    const StoredDeviceInfo info = ReadStoredDeviceInfo(store_.path(), kSerial);
    EXPECT_TRUE(info.Found());
    EXPECT_FALSE(info.hasSettings);
    // An empty folder still counts as found, and reading it must not create a .settings file.
    EXPECT_FALSE(fs::exists(Folder() + "/.settings")) << "looking never writes";

    CaptureDisplay display;
    _display_stored_device(display, info);
    EXPECT_EQ(display.info, (std::vector<std::string>{
                                "Stored information for device [1A2B3C4D]:",
                                "    Store folder: " + Folder(), "    No settings recorded",
                                "    No builds stored"}));
    // Without settings the JSON field is null rather than an empty object.
    EXPECT_TRUE(StoredDeviceJson(info)["settings"].is_null());
}

TEST_F(StoredDevice, DeviceNeverSeenAndFolderOfAnotherName) {
    // Only a folder named exactly after the serial counts; one whose name merely contains it
    // leaves the device not found.
    fs::create_directories(store_.path() + "/x1A2B3C4D-old");
    const StoredDeviceInfo info = ReadStoredDeviceInfo(store_.path(), kSerial);
    EXPECT_FALSE(info.Found());
    CaptureDisplay display;
    _display_stored_device(display, info);
    EXPECT_EQ(display.info, std::vector<std::string>{"No stored information for device [1A2B3C4D]"});
    const nlohmann::json json = StoredDeviceJson(info);
    EXPECT_FALSE(json["found"]);
    // For a device the store never saw, the JSON says found is false, gives no folder and has an
    // empty build list.
    EXPECT_TRUE(json["store_folder"].is_null());
    EXPECT_TRUE(json["builds"].empty());
}

}  // namespace
