// The update flow (Updater::Update_Firmware) in-process, against a simulated module that speaks
// the upgrade command set on the far side of a veth pair (found by TCP/IP discovery, as the tool
// finds a module on the network) and the simulated update server: the build it chooses, the
// checks of the file against the module, the connection failures, a failed transfer, and what
// lands in the module's flash and in the device's settings.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../TessaLine2/common/ObjectApiTestSupport.h"
#include "BirdWriter.h"
#include "CaptureDisplay.h"
#include "FarModule.h"
#include "LogCapture.h"
#include "NetNamespace.h"
#include "SimDiscoveryResponder.h"
#include "SimUpgrade.h"
#include "UpdateServerSim.h"
#include "Updater.h"
#include "aVersion.h"

namespace {

using namespace sim::tessaline;
using servertest::SimServer;
using ::testing::HasSubstr;
using testsupport::CaptureDisplay;
using testsupport::LogCapture;
using testsupport::PrivateNetwork;
using testsupport::ReadFile;
using testsupport::TempDir;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

constexpr uint32_t kSerial = 0x1A2B3C4D;
constexpr uint8_t kBerylModel = 4;
constexpr uint32_t kLoaderAddress = 0x10000000;
constexpr uint32_t kFirmwareAddress = 0x0;
constexpr uint32_t kSerialWord = 0x100;  // where a generic image keeps the serial number

// Image bytes that differ per build and per part.
Bytes Pattern(size_t size, uint32_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 31 + seed * 7 + (i >> 8));
    return bytes;
}

// A build as the server and the store hold it: one loader block and one firmware block.
struct Build {
    uint32_t number = 101;
    std::string model = "Beryl";
    uint32_t serial = kSerial;
    bool generic = false;

    Bytes Loader() const { return Pattern(300, number + 1000); }
    Bytes Firmware() const { return Pattern(1500, number); }
    // The firmware as it must land in the module kSerial.
    Bytes Installed() const {
        Bytes image = Firmware();
        if (generic)
            for (int i = 0; i < 4; ++i) image[kSerialWord + i] = uint8_t(kSerial >> (8 * i));
        return image;
    }
    void Write(const std::string& path) const {
        birdsim::BirdWriter writer;
        writer.AddInfo({number, "1.3." + std::to_string(number % 100), serial, model});
        writer.AddLoader(kLoaderAddress, Loader()).AddFirmware(kFirmwareAddress, Firmware());
        if (generic) writer.AddSerialOffsets(kSerialWord, 0);
        writer.WriteTo(path);
    }
};

// The console lines of a successful update of `build`, after the line naming its source.
Strings TransferLines(const Build& build) {
    const std::string loader = std::to_string(build.Loader().size() + 4);
    const std::string firmware = std::to_string(build.Firmware().size() + 4);
    return {"Transferring loader to device",
            "Transferring loader block 1 of 1, " + loader + " bytes",
            "Transferred 1 blocks, " + loader + " total bytes",
            "Starting Load on Device",
            "Transferring firmware block 1 of 1, " + firmware + " bytes",
            "Transferred 1 blocks, " + firmware + " total bytes"};
}

class UpdateFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string why = PrivateNetwork::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        net_ = std::make_unique<PrivateNetwork>();
        net_->AddFarSide();
        MakeUpdater(kUnreachableUrl);
    }
    void TearDown() override {
        updater_.reset();
        server_.reset();
        far_.reset();
        upgrade_.reset();
        net_.reset();
    }

    // An Updater on the private store. Over TCP the link does not drop at the module's reboot,
    // so the wait for that is cut short, and a module that never comes back fails fast.
    void MakeUpdater(const std::string& url) {
        updater_ = std::make_unique<Updater>(url, Store(), display_);
        Quillmet::TessaLine::UpgradeTimings timings;
        timings.reconnectDelayMs = 20;
        timings.rebootWaitLimitMs = 250;
        timings.loaderReconnectDelayMs = 20;
        updater_->Set_UpgradeTimings(timings);
    }

    static SimModuleConfig ModuleConfig(uint32_t serial, uint8_t address = 2) {
        SimModuleConfig config;
        config.serialNumber = serial;
        config.model = kBerylModel;
        config.address = address;
        config.firmwareVersion = aVersion_Pack(1, 2, 0);
        config.firmwareBuild = 100;
        return config;
    }

    // The module kSerial on the far side, with the upgrade command set.
    SimUpgrade& StartModule(SimUpgradeConfig config = {}) {
        far_ = std::make_unique<FarModule>();
        far_->device = MakeSimDevice(ModuleConfig(kSerial));
        upgrade_ = SimUpgrade::Install(far_->device, config);
        far_->Serve(*net_);
        return *upgrade_;
    }
    // A router `routerSerial` on the far side with the modules `subs` on its network.
    void StartRouter(uint32_t routerSerial, const std::vector<SimModuleConfig>& subs) {
        far_ = std::make_unique<FarModule>();
        upgrade_.reset();
        far_->network = std::make_unique<SimRoutedNetwork>(ModuleConfig(routerSerial, 6));
        far_->device = far_->network->Router();
        for (const SimModuleConfig& sub : subs)
            ASSERT_NE(far_->network->AddSubModule(sub), nullptr);
        far_->Serve(*net_);
    }
    // The update server offering builds 100 and 101 of kSerial, 101 the newest; the Updater asks
    // it from now on.
    void StartServer() {
        const std::string device = serverRoot_.path() + "/" + Hex(kSerial);
        fs::create_directories(device);
        std::ofstream(device + "/device.txt") << "firmware=beryl-fw\nlatest=101\n";
        std::ofstream(device + "/builds.txt") << "100;1.3.0\n101;1.3.1\n";
        server_ = std::make_unique<SimServer>(Strings{"--root", serverRoot_.path()});
        MakeUpdater(server_->Url());
    }

    static std::string Hex(uint32_t serial) {
        char text[9];
        snprintf(text, sizeof text, "%08X", serial);
        return text;
    }
    std::string Store() const { return store_.path() + "/store"; }
    std::string DeviceFolder() const { return Store() + "/" + Hex(kSerial); }
    std::string Settings() const { return ReadFile(DeviceFolder() + "/.settings"); }
    // Puts `build` into the store, as an earlier download did.
    void Stored(const Build& build) {
        fs::create_directories(DeviceFolder());
        build.Write(DeviceFolder() + "/" + std::to_string(build.number) + ".bird");
    }
    void WriteSettings(const std::string& text) {
        fs::create_directories(DeviceFolder());
        std::ofstream(DeviceFolder() + "/.settings") << text;
    }
    // `build` as a file given by the user.
    std::string Given(const Build& build) {
        const std::string path =
            scratch_.path() + "/given-" + std::to_string(build.number) + ".bird";
        build.Write(path);
        return path;
    }

    void ClearDisplay() {
        display_.info.clear();
        display_.errors.clear();
        display_.widgets.clear();
    }

    // Checks that `build` is what the module now holds: its loader in the loader memory, its
    // firmware in flash, and the module told to reboot into it.
    void ExpectInstalled(const Build& build) {
        SimUpgrade& upgrade = *upgrade_;
        EXPECT_EQ(upgrade.FlashBytes(kFirmwareAddress, build.Firmware().size()), build.Installed());
        EXPECT_EQ(upgrade.Flash().size(), build.Firmware().size());
        EXPECT_EQ(upgrade.LoaderImage(), build.Loader());
        EXPECT_EQ(upgrade.Restarts(), 2u);
    }
    // Checks that the module was never asked to upgrade and nothing was recorded.
    void ExpectUntouched() {
        if (far_ && upgrade_) {
            EXPECT_TRUE(upgrade_->SubCommands().empty());
        }
        EXPECT_EQ(Settings().find("LATEST_TRANSFER"), std::string::npos) << Settings();
    }

    static constexpr const char* kUnreachableUrl = "http://127.0.0.1:1/cgi/u";

    objtest::RegistriesEmptyAtEnd clean_;
    TempDir store_;
    TempDir scratch_;
    TempDir serverRoot_;
    std::unique_ptr<PrivateNetwork> net_;
    std::unique_ptr<FarModule> far_;
    std::shared_ptr<SimUpgrade> upgrade_;  // on the module of StartModule
    std::unique_ptr<SimServer> server_;
    CaptureDisplay display_;
    std::unique_ptr<Updater> updater_;
};

// --- The build to install ---------------------------------------------------------------------

struct ChoiceCase {
    const char* name;
    std::vector<uint32_t> stored;  // builds in the store
    std::string settings;          // the device's settings file; empty: none
    uint32_t build;                // the build asked for; 0: the flow chooses
    Strings lines;                 // console lines before the transfer
    uint32_t installed;            // 0: nothing may be installed
};

class BuildChoice : public UpdateFlow, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(BuildChoice, FollowsTheServerTheDownloadAndTheTransfer) {
    const ChoiceCase& c = GetParam();
    StartServer();
    StartModule();
    for (uint32_t number : c.stored) Stored(Build{number});
    if (!c.settings.empty()) WriteSettings(c.settings);

    const bool updated = updater_->Update_Firmware(kSerial, c.build, "", 0, 0, false);

    EXPECT_EQ(updated, c.installed != 0);
    Strings expected = c.lines;
    if (c.installed == 0) {
        EXPECT_EQ(display_.info, expected);
        EXPECT_EQ(display_.errors,
                  (Strings{"Could not find valid build for this device.",
                           "No download or transfer of 1A2B3C4D is recorded in " + Store() +
                               "/1A2B3C4D; name a stored build with -b BUILD, or fetch one "
                               "with: Updater -G -d 1A2B3C4D"}));
        ExpectUntouched();
        return;
    }
    const Build build{c.installed};
    for (const std::string& line : TransferLines(build)) expected.push_back(line);
    ASSERT_EQ(display_.info.size(), expected.size() + 1);
    EXPECT_EQ(Strings(display_.info.begin(), display_.info.end() - 1), expected);
    EXPECT_EQ(display_.info.back().rfind("Update time: ", 0), 0u) << display_.info.back();
    EXPECT_TRUE(display_.errors.empty());
    ExpectInstalled(build);
    EXPECT_THAT(Settings(),
                HasSubstr("LATEST_TRANSFER=" + std::to_string(c.installed) + ".bird\n"));
    EXPECT_THAT(Settings(), HasSubstr("LAST_TRANSFER_DATE="));
}

const char kNewer[] =
    "New firmware is available.  Updater will proceed if valid firmware is found locally.";

INSTANTIATE_TEST_SUITE_P(
    Update, BuildChoice,
    ::testing::Values(
        ChoiceCase{"NewestStored", {100, 101}, "", 0, {"Updating firmware with build: 101"}, 101},
        ChoiceCase{
            "LatestDownload",
            {100},
            "LATEST_DOWNLOAD=100.bird\n",
            0,
            {kNewer, "Updating with the Latest Download", "Updating firmware with build: 100"},
            100},
        ChoiceCase{
            "LatestTransfer",
            {100},
            "LATEST_TRANSFER=100.bird\n",
            0,
            {kNewer, "Updating with the Latest Transfer", "Updating firmware with build: 100"},
            100},
        ChoiceCase{"AskedFor", {100, 101}, "", 100, {"Updating firmware with build: 100"}, 100},
        ChoiceCase{"NoneStored", {}, "", 0, {kNewer}, 0}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

TEST_F(UpdateFlow, AGivenFileIsInstalledAndRecordedAsGivenWithoutAskingTheServer) {
    StartModule();
    const Build build{102};
    const std::string path = Given(build);

    ASSERT_TRUE(updater_->Update_Firmware(kSerial, 0, path, 0, 0, false));

    EXPECT_EQ(display_.info.at(0), "Updating from Birdfile: " + path);
    ExpectInstalled(build);
    EXPECT_THAT(Settings(), HasSubstr("LATEST_TRANSFER=" + path + "\n"));
}

TEST_F(UpdateFlow, AGivenFileWhoseNameASettingsFileCannotHoldIsInstalledAndTheGapLogged) {
    StartModule();
    const Build build{102};
    const std::string path = scratch_.path() + "/two\nlines.bird";
    build.Write(path);
    LogCapture log(DEBUG_Updater);

    ASSERT_TRUE(updater_->Update_Firmware(kSerial, 0, path, 0, 0, false));

    ExpectInstalled(build);
    EXPECT_THAT(Settings(), HasSubstr("LAST_TRANSFER_DATE="));
    EXPECT_EQ(Settings().find("LATEST_TRANSFER="), std::string::npos) << Settings();
    EXPECT_THAT(log.Text(),
                HasSubstr("The transfer of " + path + " cannot be recorded in the settings.\n"));
}

// The status follows the module: firmware written and the module restarted is a success, even
// when the record of it cannot be saved; that failure is named as an error of its own.
TEST_F(UpdateFlow, ASettingsFileThatCannotBeSavedIsReportedButTheUpdateSucceeds) {
    StartModule();
    const Build build{102};
    const std::string path = Given(build);
    fs::create_directories(DeviceFolder() + "/.settings");  // a folder where the file belongs

    ASSERT_TRUE(updater_->Update_Firmware(kSerial, 0, path, 0, 0, false));

    ExpectInstalled(build);
    EXPECT_EQ(display_.errors,
              Strings{"Failed to save settings file " + DeviceFolder() + "/.settings"});
    ASSERT_FALSE(display_.info.empty());
    EXPECT_EQ(display_.info.back().rfind("Update time: ", 0), 0u) << display_.info.back();
}

TEST_F(UpdateFlow, AGenericImageGetsTheModulesSerialNumberInFlashOnly) {
    StartModule();
    Build build{103};
    build.generic = true;
    build.serial = 0;
    const std::string path = Given(build);
    const std::string before = ReadFile(path);
    LogCapture log(DEBUG_Updater);

    ASSERT_TRUE(updater_->Update_Firmware(kSerial, 0, path, 0, 0, false));

    ExpectInstalled(build);
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_THAT(log.Text(), HasSubstr("Setting serial number into firmware...  Serial Number "
                                      "inserted into firmware.\n"));
}

// --- Checks of the file against the module ----------------------------------------------------

TEST_F(UpdateFlow, TheFileMustBelongToTheModuleUnlessOverridden) {
    const struct {
        const char* name;
        Build build;
        bool override;
        Strings errors;
    } cases[] = {
        {"made for another module",
         Build{104, "Beryl", 0x0BADBEEF},
         false,
         {"Birdfile failed validation"}},
        {"made for another model",
         Build{105, "Jasper"},
         false,
         {"Connected device model and Bird file model do not match [Beryl] (0)",
          "Birdfile failed validation"}},
        {"another module, overridden", Build{106, "Beryl", 0x0BADBEEF}, true, {}},
        {"another model, overridden", Build{107, "Jasper"}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartModule();
        ClearDisplay();

        EXPECT_EQ(updater_->Update_Firmware(kSerial, 0, Given(c.build), 0, 0, c.override),
                  c.override);

        EXPECT_EQ(display_.errors, c.errors);
        if (c.override) {
            ExpectInstalled(c.build);
        } else {
            ExpectUntouched();
        }
        fs::remove(DeviceFolder() + "/.settings");
    }
}

// --- Failures before and during the transfer --------------------------------------------------

TEST_F(UpdateFlow, FailuresToReachTheModuleEndWithTheirMessage) {
    const SimModuleConfig elsewhere = ModuleConfig(0x2181F0EE, 2);
    const struct {
        const char* name;
        std::function<void()> arrange;
        uint32_t serial, router;
        Strings errors;
        const char* debug;  // a debug line that must be written; empty: none
    } cases[] = {
        {"no device", [] {}, 0, 0, {"Update command must specify the specific device"}, ""},
        {"module not found",
         [this] { StartModule(); },
         0x0BADBEEF,
         0,
         {"Failed to connect to module [0BADBEEF]",
          "Module 0BADBEEF did not answer over USB or TCP/IP; check the cable and permissions, or "
          "list modules with: Updater -D"},
         "Failed _transfer_firmware(): "},
        {"module refuses the connection",
         [this] {
             StartModule();
             far_->server->StopListening();
         },
         kSerial,
         0,
         {"Failed to connect to module [1A2B3C4D]",
          "Module 1A2B3C4D did not answer over USB or TCP/IP; check the cable and permissions, or "
          "list modules with: Updater -D"},
         "Failed _transfer_firmware(): "},
        {"router not found",
         [this] { StartModule(); },
         kSerial,
         0xD272031D,
         {"Unable to find modules on Network"},
         ""},
        {"module not behind the router",
         [this, &elsewhere] { StartRouter(0xD272031D, {elsewhere}); },
         kSerial,
         0xD272031D,
         {"Module address required for indirect firmware update, could not find serial number "
          "[0x1A2B3C4D] on network"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        far_.reset();
        upgrade_.reset();
        ClearDisplay();
        c.arrange();
        const std::string file = Given(Build{101});
        LogCapture log(DEBUG_Updater);

        EXPECT_FALSE(updater_->Update_Firmware(c.serial, 0, file, 0, c.router, false));

        EXPECT_EQ(display_.errors, c.errors);
        if (*c.debug) {
            EXPECT_THAT(log.Text(), HasSubstr(c.debug));
        } else {
            EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("Failed _transfer_firmware()")));
        }
        ExpectUntouched();
    }
}

TEST_F(UpdateFlow, AModuleThatNeverComesBackAfterLoadFailsTheUpdate) {
    SimUpgrade& upgrade = StartModule();
    SimTcpServer* server = far_->server.get();
    upgrade.SetRestartHandler([server](SimUpgradeEvent) { server->StopListening(); });
    LogCapture log(DEBUG_Updater | DEBUG_NetworkLink);

    EXPECT_FALSE(updater_->Update_Firmware(kSerial, 0, Given(Build{101}), 0, 0, false));

    EXPECT_EQ(display_.errors,
              Strings{"Update failed: the module did not come back after starting its loader"});
    EXPECT_THAT(log.Text(),
                HasSubstr("NETWORK: Attempting to reconnect DEFAULT sn. Attempt: 5 of 5\n"));
    EXPECT_THAT(log.Text(), HasSubstr("Timeout on LoaderStart. Usually indicates this is an iMX "
                                      "Load ignore err.\n"));
    EXPECT_THAT(log.Text(), HasSubstr("Failed _transfer_firmware(): "));
    EXPECT_TRUE(upgrade.Flash().empty());
    EXPECT_EQ(Settings().find("LATEST_TRANSFER"), std::string::npos) << Settings();
}

TEST_F(UpdateFlow, AFirmwareBlockThatFailsFiveTimesEndsTheUpdateWithItsCause) {
    SimUpgrade& upgrade = StartModule();
    upgrade.CorruptLoaderSums(5);
    const Build build{101};
    Stored(build);
    LogCapture log(DEBUG_Updater);

    EXPECT_FALSE(updater_->Update_Firmware(kSerial, 101, "", 0, 0, false));

    const std::string firmware = "Transferring firmware block 1 of 1, 1504 bytes";
    EXPECT_EQ(std::count(display_.info.begin(), display_.info.end(), firmware), 5);
    for (const char* retry : {"  Retry 1", "  Retry 2", "  Retry 3", "  Retry 4"}) {
        EXPECT_EQ(std::count(display_.info.begin(), display_.info.end(), retry), 1) << retry;
    }
    EXPECT_EQ(display_.info.back(), "Transferred 0 blocks, 0 total bytes");
    EXPECT_EQ(display_.errors,
              Strings{"Update failed: the module did not accept firmware block 1 of 1 after 5 "
                      "attempts (the module reported a wrong checksum)"});
    EXPECT_THAT(log.Text(), HasSubstr("Error firmware transfer block failed.\n"));
    EXPECT_THAT(log.Text(), HasSubstr("Failed _transfer_firmware(): "));
    EXPECT_TRUE(upgrade.Flash().empty());
    EXPECT_EQ(Settings().find("LATEST_TRANSFER"), std::string::npos) << Settings();
}

}  // namespace
