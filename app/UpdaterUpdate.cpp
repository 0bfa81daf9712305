// The update command: installs a stored or given BIRD file into a running module, directly or
// through a routing module, and records the transfer in the device's settings.

#include "UpdaterUpdate.h"

#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BirdCheck.h"
#include "ImageTransfer.h"
#include "Log.h"
#include "ModuleAccess.h"
#include "NextStep.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterEntity.h"

using Quillmet::TessaLine::Module;
using Quillmet::TessaLine::SystemClass;
using Quillmet::TessaLine::UpgradeTimings;

namespace {

using namespace MessageLevels;
constexpr uint8_t kAnyModel = 0;
constexpr uint8_t kSystemIndex = 0;

uint64_t sNowMs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A build number kept in the settings as "<build>.bird"; 0 when absent or not a positive number.
uint32_t sStoredBuild(KeyValueStore& settings, const char* key) {
    const int32_t value = settings.GetInt(key, 0);
    return value > 0 ? uint32_t(value) : 0;
}

// What to do about an image that could not be loaded: the file given with -f, or the stored
// build (which a download fetches).
std::string sUnreadableImage(const std::string& storePath, const std::string& birdFile,
                             uint32_t serial, uint32_t build) {
    if (!birdFile.empty()) return NextStep_UnreadableBuild(birdFile, 0, 0);
    return NextStep_UnreadableBuild(NextStep_StoredBuildPath(storePath, serial, build), serial,
                                    build);
}

// The network address of the module `serial` behind `routerSerial`, found by routed discovery;
// 0 after printing why there is none.
uint8_t sRoutedAddress(Updater& updater, UpdaterDisplayInterface& display, uint32_t routerSerial,
                       uint32_t serial) {
    const std::list<DeviceInfo> devices = updater.Discover_TLNetwork_Devices(routerSerial, INVALID);
    if (devices.empty()) {
        display.message(ERROR, "Unable to find modules on Network");
        return 0;
    }
    uint16_t address = 0;
    for (const DeviceInfo& device : devices)
        if (device.spec.serialNumber == serial) address = device.network_address;
    if (address == 0 || address > UINT8_MAX) {
        display.message(ERROR,
                        "Module address required for indirect firmware update, could not find "
                        "serial number [0x%08X] on network",
                        serial);
        return 0;
    }
    return uint8_t(address);
}

// True when `bird` can be installed at all, whatever module it is for (BirdInstallFault, which
// the check command applies too).
bool sIsComplete(const BirdFile& bird) {
    const char* fault = BirdInstallFault(bird);
    if (fault) Log::log(DEBUG_Updater, "Birdfile %s cannot be installed: %s.\n", bird.path.c_str(), fault);
    return fault == nullptr;
}

// The update's closing debug line for an error that ended it once the module was set up; `err`.
aErr sFlowFailed(aErr err) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", int(err));
    return err;
}

// The same after a failed transfer, closed by the failure's line when it has one.
aErr sTransferFailed(UpdaterDisplayInterface& display, const Failure& failure) {
    sFlowFailed(failure.error);
    if (!failure.text.empty()) display.message(ERROR, "Update failed: %s", failure.text.c_str());
    return failure.error;
}

// Connects `module` to the module `serial`, directly or, with `routerSerial`, through that router
// (kept in `router`, routing, for as long as the caller holds it). aErrNone when connected;
// otherwise the error, after printing why.
aErr sConnectTarget(Updater& updater, UpdaterDisplayInterface& display, Module& module,
                    uint32_t serial, uint8_t moduleAddress, uint32_t routerSerial,
                    std::unique_ptr<RouterConnection>& router) {
    aErr err = _disableWeave(module, display);
    if (err != aErrNone) return sFlowFailed(err);
    if (routerSerial == 0) {
        err = ConnectDirect(module, serial);
        if (err != aErrNone) {
            display.message(ERROR, "Failed to connect to module [%08X]", serial);
            display.message(ERROR, "%s", NextStep_Unreachable(serial, 0).c_str());
            return sFlowFailed(err);
        }
        return aErrNone;
    }
    if (moduleAddress == 0) {
        const uint8_t address = sRoutedAddress(updater, display, routerSerial, serial);
        if (address == 0) return aErrNotFound;
        module.setModuleAddress(address);
    }
    router = std::make_unique<RouterConnection>(display);
    if (!router->Open(routerSerial, err)) return err;
    if (err != aErrNone) return sFlowFailed(err);
    err = module.connectThroughLinkModule(&router->Router());
    if (err != aErrNone) {
        display.message(ERROR, "Failed to connect to module [%08X]", serial);
        display.message(ERROR, "%s", NextStep_Unreachable(serial, routerSerial).c_str());
        return sFlowFailed(err);
    }
    return aErrNone;
}

// The loader phase, the reconnect after it and the firmware phase; aErrNone when the module was
// told to reboot into the new firmware, otherwise the error, after printing why.
aErr sTransferImage(UpdaterDisplayInterface& display, Module& module, const BirdFile& bird,
                    uint32_t serial, bool routed, bool ueiBytes, const UpgradeTimings& timings) {
    if (StepResult failure = _transfer_loader(display, module, bird, timings))
        return sTransferFailed(display, *failure);
    bool lostAfterLoad = false;
    if (!module.isConnected()) {
        // Not examined: the old link is gone either way, and the attempts start from scratch.
        (void)module.disconnect();
        lostAfterLoad = !ConnectAfterRestart(module, {serial}, timings);
    }
    StepResult failure = _transfer_firmware(display, module, bird, routed, ueiBytes, timings);
    if (!failure) return aErrNone;
    // A module that did not come back fails the first request of the firmware phase; the user
    // reads the cause, not that symptom.
    if (lostAfterLoad) failure->text = "the module did not come back after starting its loader";
    return sTransferFailed(display, *failure);
}

}  // namespace

bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& bird, Module& module,
                        uint32_t serial) {
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    if (bird.blockCount == 0) return false;
    if (!bird.hasSerialOffsets && !bird.ValidateSerialNumber(serial)) return false;

    SystemClass system;
    system.init(&module, kSystemIndex);
    uint32_t moduleSerial = 0;
    aErr err = system.getSerialNumber(&moduleSerial);
    if (err != aErrNone || moduleSerial != serial) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n",
                 int(err));
        return false;
    }
    uint8_t model = 0;
    err = system.getModel(&model);
    const char* modelName = aDefs_GetModelName(model);
    if (err != aErrNone || !bird.ValidateModel(modelName)) {
        display.message(ERROR, "Connected device model and Bird file model do not match [%s] (%d)",
                        modelName, int(err));
        return false;
    }
    return true;
}

BirdFile Updater::load_bird(const char* label, const std::string& birdFile, uint32_t serial,
                            uint32_t build, bool downloadIfMissing) {
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_path, "load_bird");
    if (!store) return BirdFile();
    if (!birdFile.empty()) {
        display.message(INFO, "%s from Birdfile: %s", label, birdFile.c_str());
        return BirdFile(birdFile);
    }
    UpdaterStoreItem device = store->AddDevice(serial);
    display.message(INFO, "%s firmware with build: %u", label, build);
    const std::string fileName = std::to_string(build) + ".bird";
    try {
        return device.ReadBirdFile(fileName.c_str());
    } catch (const std::runtime_error&) {
        if (!downloadIfMissing) throw std::runtime_error("Error reading birdfile");
    }
    display.message(INFO, "Downloading firmware build %u", build);
    // Not examined: the download prints its own failure, and the read below throws when it left
    // no file.
    (void)Download_Firmware(serial, std::to_string(build), false, false);
    return device.ReadBirdFile(fileName.c_str());
}

uint32_t Updater::choose_build(uint32_t serial, UpdaterStoreItem& device) {
    std::string latest, firmware;
    // An unanswered query leaves `latest` empty, which is no build; the user learns that the
    // choice was made without the server.
    if (!UpdateServerRequest::QueryBuild(serial, latest, firmware, server_url.c_str()))
        display.message(ERROR, "%s",
                        NextStep_ServerFallback(server_url, UpdateServerRequest::LastFailure())
                            .c_str());
    uint32_t build = BuildNumberOrZero(latest);
    if (build != 0) {
        const std::string fileName = std::to_string(build) + ".bird";
        try {
            (void)device.ReadBirdFile(fileName.c_str());  // only whether it reads matters
        } catch (const std::runtime_error&) {
            display.message(INFO,
                            "New firmware is available.  Updater will proceed if valid "
                            "firmware is found locally.");
            build = 0;
        }
    }
    if (build == 0) {
        build = sStoredBuild(device.settings, "LATEST_DOWNLOAD");
        if (build != 0) display.message(INFO, "Updating with the Latest Download");
    }
    if (build == 0) {
        build = sStoredBuild(device.settings, "LATEST_TRANSFER");
        if (build != 0) display.message(INFO, "Updating with the Latest Transfer");
    }
    if (build == 0) {
        (void)device.settings.GetString("LAST_TRANSFER_VERSION");  // read, but not used
        display.message(ERROR, "Could not find valid build for this device.");
        display.message(ERROR, "%s", NextStep_NoStoredBuild(store_path, serial).c_str());
    }
    return build;
}

bool Updater::prepare_image(uint32_t serial, uint32_t& build, const std::string& birdFile,
                            UpdaterStoreItem& device, BirdFile& bird) {
    if (birdFile.empty() && build == 0) {
        build = choose_build(serial, device);
        if (build == 0) return false;
    }
    try {
        bird = load_bird("Updating", birdFile, serial, build, false);
    } catch (const std::runtime_error&) {
        display.message(ERROR, "Failed to load bird file");
        display.message(ERROR, "%s", sUnreadableImage(store_path, birdFile, serial, build).c_str());
        return false;
    }
    // Checked before the module is touched, and with -OVERRIDE too: that skips the checks against
    // the module, not the file's own integrity.
    if (!sIsComplete(bird)) {
        display.message(ERROR, "Birdfile failed validation");
        return false;
    }
    if (!bird.hasSerialOffsets) return true;
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!bird.ReplaceSerialNumber(serial)) {
        Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
        display.message(ERROR,
                        "Update failed: the serial number locations of this generic image lie "
                        "outside its firmware");
        return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    return true;
}

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, const std::string& birdFile,
                              uint8_t moduleAddress, uint32_t routerSerial, bool override) {
    if (serial == 0) {
        display.message(ERROR, "Update command must specify the specific device");
        return false;
    }
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, store_path, "Update_Firmware");
    if (!store) return false;
    UpdaterStoreItem device;
    // Not examined: a device seen for the first time has empty settings, and the record of a
    // successful transfer creates its folder.
    (void)store->FindDevice(serial, &device);
    const uint64_t startMs = sNowMs();

    BirdFile bird;
    if (!prepare_image(serial, build, birdFile, device, bird)) return false;

    Module module(moduleAddress, kAnyModel);
    // Held until the flow ends, so that the router keeps routing to the host while the module
    // behind it restarts into its loader and into the new firmware.
    std::unique_ptr<RouterConnection> router;
    if (sConnectTarget(*this, display, module, serial, moduleAddress, routerSerial, router) !=
        aErrNone)
        return false;
    if (!override && !_validate_birdfile(display, bird, module, serial)) {
        display.message(ERROR, "Birdfile failed validation");
        return false;
    }
    if (sTransferImage(display, module, bird, serial, routerSerial != 0, uei_bytes_load,
                       upgrade_timings) != aErrNone)
        return false;

    // The module runs the new firmware whether or not the record is saved: the status follows the
    // module, and a record that cannot be saved is reported on its own.
    record_transfer(*store, device, serial,
                    birdFile.empty() ? std::to_string(build) + ".bird" : birdFile);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    display.message(INFO, "Update time: %.4f sec", double(sNowMs() - startMs) / 1000.0);
    return true;
}

void Updater::record_transfer(UpdaterStore& store, UpdaterStoreItem& device, uint32_t serial,
                              const std::string& fileName) {
    // A device seen for the first time (a file given with -f) gets its folder, so that the record
    // lands in the store and never in the current directory.
    if (!device.IsValid()) {
        try {
            device = store.AddDevice(serial);
        } catch (const std::exception& e) {
            display.message(ERROR, "Failed to record the transfer: %s", e.what());
            return;
        }
    }
    // A path given with -f may hold a line feed, which a settings file cannot keep.
    bool recorded = device.settings.Add("LATEST_TRANSFER", fileName);
    recorded = device.settings.Add("LAST_TRANSFER_DATE", CurrentTimeText()) && recorded;
    if (!recorded)
        Log::log(DEBUG_Updater, "The transfer of %s cannot be recorded in the settings.\n",
                 fileName.c_str());
    if (!device.settings.Save())
        display.message(ERROR, "Failed to save settings file %s", device.settings.Path().c_str());
}
