// The update command: installs a stored or given BIRD file into a running module, directly or
// through a routing module, and records the transfer in the device's settings.

#include "UpdaterUpdate.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BirdCheck.h"
#include "Log.h"
#include "NextStep.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "UpdaterEntity.h"
#include "aTime.h"

using Quillmet::TessaLine::Module;
using Quillmet::TessaLine::SystemClass;
using Quillmet::TessaLine::UpdaterEntity;
using Quillmet::TessaLine::UpgradeTimings;

namespace {

constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;
constexpr uint8_t kAnyModel = 0;
constexpr uint8_t kEntityIndex = 0;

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

// Connects `module` to the module `serial`: over USB, else over TCP/IP when USB does not show it.
aErr sConnectDirect(Module& module, uint32_t serial) {
    aErr err = module.connect(USB, serial);
    if (err == aErrNotFound) err = module.connect(TCPIP, serial);
    return err;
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

// The router of a routed update: connected and routing its network to the host for as long as
// the object lives, so that the module behind it answers.
class RouterConnection {
  public:
    explicit RouterConnection(UpdaterDisplayInterface& display) : display_(display) {}
    ~RouterConnection() {
        if (!routing_) return;
        SystemClass system;
        system.init(&router_, kEntityIndex);
        const aErr err = system.routeToMe(0);
        if (err != aErrNone)
            Log::log(DEBUG_Updater, "Could not switch the router's routing off (%d).\n", int(err));
    }
    RouterConnection(const RouterConnection&) = delete;
    RouterConnection& operator=(const RouterConnection&) = delete;

    // Connects to the router `routerSerial` (USB, else TCP/IP) and switches routing on. False
    // when the router could not be reached (after printing so); a set-up or routing error
    // otherwise ends up in `err`.
    bool Open(uint32_t routerSerial, aErr& err) {
        err = _disableWeave(router_, display_);
        if (err != aErrNone) return true;
        err = sConnectDirect(router_, routerSerial);
        if (err != aErrNone) {
            display_.message(ERROR, "Failed to connect to link module [%08X]", routerSerial);
            display_.message(ERROR, "%s", NextStep_Unreachable(routerSerial, 0).c_str());
            return false;
        }
        SystemClass system;
        system.init(&router_, kEntityIndex);
        err = system.routeToMe(1);
        routing_ = err == aErrNone;
        if (!routing_) display_.message(ERROR, "Error %d on route to me", int(err));
        return true;
    }
    Module& Router() { return router_; }

  private:
    UpdaterDisplayInterface& display_;
    Module router_{0, kAnyModel};
    bool routing_ = false;
};

// After the loader started, the module may come back as a new USB device: reconnect to it.
void sReconnectAfterLoad(Module& module, uint32_t serial, const UpgradeTimings& timings) {
    // Not examined: the old link is gone either way, and the attempts below start from scratch.
    (void)module.disconnect();
    for (uint32_t attempt = 0; attempt < timings.loaderReconnectAttempts; ++attempt) {
        if (module.discoverAndConnect(USB, serial) == aErrNone && module.isConnected()) return;
        aTime_MSSleep(timings.loaderReconnectDelayMs);
    }
}

// True when `bird` can be installed at all, whatever module it is for (BirdInstallFault, which
// the check command applies too).
bool sIsComplete(const BirdFile& bird) {
    const char* fault = BirdInstallFault(bird);
    if (fault) Log::log(DEBUG_Updater, "Birdfile %s cannot be installed: %s.\n", bird.path.c_str(), fault);
    return fault == nullptr;
}

// printf-style text, for the reason of a failed update.
std::string sText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string sText(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// What an error of an upgrade request says about the module, in the user's words.
std::string sCause(aErr err) {
    switch (err) {
        case aErrTimeout:
            return "the module stopped answering";
        case aErrConnection:
        case aErrIO:
        case aErrNotReady:
        case aErrResource:
            return "the connection to the module was lost";
        default:
            return sText("error %d, %s", int(err), aError_GetErrorText(err));
    }
}

// Why the PREPARE of an image block failed: the block itself, the module's refusal, or the link.
std::string sPrepareFailure(const char* kind, const BirdBlock& block, uint32_t number,
                            uint32_t count, aErr err) {
    if (block.length < 4)
        return sText("%s block %u of %u is too short to hold its target address (%u bytes)", kind,
                     number, count, unsigned(block.length));
    if (err == aErrInvalidOption)
        return sText("the module refused %s block %u of %u", kind, number, count);
    return sText("preparing %s block %u of %u failed: %s", kind, number, count,
                 sCause(err).c_str());
}

// Why the data of an image block was not taken: a checksum the module did not confirm, or the link.
std::string sDataCause(aErr err) {
    return err == aErrInvalidOption ? "the module reported a wrong checksum" : sCause(err);
}

// The update's closing debug line for an error that ended it once the module was set up; `err`.
aErr sFlowFailed(aErr err) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", int(err));
    return err;
}

// The same after a failed transfer, and the reason `why` for the user when there is one.
aErr sTransferFailed(UpdaterDisplayInterface& display, aErr err, const std::string& why) {
    sFlowFailed(err);
    if (!why.empty()) display.message(ERROR, "Update failed: %s", why.c_str());
    return err;
}

void sSetReason(std::string* why, const std::string& reason) {
    if (why) *why = reason;
}

// One firmware block, up to kFirmwareBlockAttempts times; `why` gets the reason of a failure.
aErr sTransferFirmwareBlock(UpdaterDisplayInterface& display, UpdaterEntity& entity,
                            const BirdBlock& block, uint32_t number, uint32_t count,
                            std::string* why) {
    aErr err = aErrNone;
    for (int attempt = 0; attempt < kFirmwareBlockAttempts; ++attempt) {
        display.message(INFO, "Transferring firmware block %u of %u, %d bytes", number, count,
                        int(block.length));
        if (attempt > 0) display.message(INFO, "  Retry %d", attempt);
        uint16_t blockSize = 0;
        err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        // Pieces of 0 bytes would never finish the block.
        if (err == aErrNone && blockSize == 0) {
            Log::log(0, "NETWORK: Loader announced a block size of 0; transfer refused.\n");
            err = aErrInvalidOption;
        }
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", int(err),
                     aError_GetErrorText(err));
            sSetReason(why, sPrepareFailure("firmware", block, number, count, err));
            return err;
        }
        err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
        if (err == aErrNone) return err;
        Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", int(err),
                 aError_GetErrorText(err));
    }
    sSetReason(why, sText("the module did not accept firmware block %u of %u after %d attempts (%s)",
                          number, count, kFirmwareBlockAttempts, sDataCause(err).c_str()));
    return err;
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
        err = sConnectDirect(module, serial);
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
    // Why the transfer failed, for the last line the user sees.
    std::string why;
    aErr err = _transfer_loader(display, module, bird, &why, timings);
    if (err != aErrNone) return sTransferFailed(display, err, why);
    bool lostAfterLoad = false;
    if (!module.isConnected()) {
        sReconnectAfterLoad(module, serial, timings);
        lostAfterLoad = !module.isConnected();
    }
    err = _transfer_firmware(display, module, bird, routed, ueiBytes, &why, timings);
    if (err == aErrNone) return aErrNone;
    // A module that did not come back fails the first request of the firmware phase; the user
    // reads the cause, not that symptom.
    if (lostAfterLoad) why = "the module did not come back after starting its loader";
    return sTransferFailed(display, err, why);
}

}  // namespace

bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& bird, Module& module,
                        uint32_t serial) {
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    if (bird.blockCount == 0) return false;
    if (!bird.hasSerialOffsets && !bird.ValidateSerialNumber(serial)) return false;

    SystemClass system;
    system.init(&module, kEntityIndex);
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

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, const BirdFile& bird,
                      std::string* why, const UpgradeTimings& timings) {
    UpdaterEntity entity;
    entity.init(&module, kEntityIndex, true, false);
    entity.timings = timings;
    aErr err = entity.LoaderInit();
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", int(err),
                 aError_GetErrorText(err));
        sSetReason(why, "the module did not begin the upgrade: " + sCause(err));
        return err;
    }
    display.message(INFO, "Transferring loader to device");
    display.display_progress(true);
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_LOADER);
    int transferred = 0;
    uint32_t total = 0;
    for (const BirdBlock& block : blocks) {
        display.message(INFO, "Transferring loader block %d of %d, %d bytes", transferred + 1,
                        int(blocks.size()), int(block.length));
        uint16_t blockSize = 0;
        err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        const uint32_t number = uint32_t(transferred + 1), count = uint32_t(blocks.size());
        if (err != aErrNone && err != aErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", int(err),
                     aError_GetErrorText(err));
            sSetReason(why, sPrepareFailure("loader", block, number, count, err));
            break;
        }
        err = entity.LoaderTransfer(block.data, block.length);
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", int(err),
                     aError_GetErrorText(err));
            sSetReason(why, sText("the module did not accept loader block %u of %u (%s)", number,
                                  count, sDataCause(err).c_str()));
            continue;
        }
        total += block.length;
        ++transferred;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", transferred, int(total));
    display.display_progress(false);
    if (err != aErrNone) return err;

    display.message(INFO, "Starting Load on Device");
    err = entity.LoaderStart();
    if (err == aErrTimeout) {
        Log::log(DEBUG_Updater,
                 "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        return aErrNone;
    }
    if (err != aErrNone) {
        display.message(ERROR, "Error starting loader [%d, %s]", int(err),
                        aError_GetErrorText(err));
        sSetReason(why, "the module did not start the loader: " + sCause(err));
    }
    return err;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, const BirdFile& bird,
                        bool routed, bool ueiBytes, std::string* why,
                        const UpgradeTimings& timings) {
    UpdaterEntity entity;
    entity.init(&module, kEntityIndex, true, routed);
    entity.timings = timings;
    // Neither answer stops the transfer: without them the packet path is used.
    if (ueiBytes && entity.CheckUEIDataSupport() == aErrNone)
        (void)entity.CheckPooledPacketsSupport();

    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", bird.path.c_str());
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    aErr err = aErrNone;
    int transferred = 0;
    uint32_t total = 0;
    for (size_t n = 0; n < blocks.size(); ++n) {
        err = sTransferFirmwareBlock(display, entity, blocks[n], uint32_t(n + 1),
                                     uint32_t(blocks.size()), why);
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        total += blocks[n].length;
        ++transferred;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", transferred, int(total));
    if (err != aErrNone) return err;
    err = entity.LoaderReboot(display);
    if (err != aErrNone) sSetReason(why, "the module did not take the reboot command: " + sCause(err));
    return err;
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
