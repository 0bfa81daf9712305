// The fingerprint and recovery commands: a module whose firmware no longer starts is reached
// through its processor's boot ROM (LPC serial ISP, or i.MX serial download followed by a live
// loader on USB), identified by its fingerprint and rewritten with the image the update server
// binds to that fingerprint.

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "HID_SDPLoader.h"
#include "Log.h"
#include "Module.h"
#include "NXPSerialClass.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "UpdaterUpdate.h"
#include "aTime.h"

using Quillmet::TessaLine::Module;
using Quillmet::TessaLine::SystemClass;

namespace {

constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;
constexpr uint32_t kNoSerial = Updater::kDefaultRecoverySerial;
constexpr uint8_t kChipIMX = 1;
constexpr uint8_t kChipLPC = 2;
constexpr uint32_t kLastSector = 29;
constexpr uint32_t kChunkSize = 4096;
constexpr uint32_t kDefaultLoaderEntry = 0x20000400;
constexpr uint16_t kRomVendor = 0x1FC9;
constexpr uint16_t kRomProduct = 0x0130;
constexpr uint8_t kIdentifierOption = 39;
constexpr uint8_t kSystemEntity = 0;

uint64_t sNowMs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t sBigEndian(const uint8_t* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// A port that exists but cannot be had is the user's to fix: say which port and why.
void sReportPortProblem(UpdaterDisplayInterface& display, const std::string& port, aErr err) {
    if (err == aErrPermission)
        display.message(ERROR, "Permission denied opening serial port %s", port.c_str());
    else if (err == aErrBusy)
        display.message(ERROR, "Serial port %s is busy (in use by another program)", port.c_str());
}

bool _get_fingerprint_lpc(UpdaterDisplayInterface& display, const std::string& port,
                          uint32_t baud, Fingerprint& out) {
    NXPSerialClass isp;
    aErr err = isp.Connect(port.c_str(), baud);
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", int(err));
        sReportPortProblem(display, port, err);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    // A loader synchronised by an earlier command (a fingerprint before this recovery, on the
    // same powered chip) takes "?" as the start of a command instead of answering it.
    if ((err = isp.Sync()) != aErrNone && isp.Resume() != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                 int(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (isp.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    memcpy(out.words, isp.DeviceId(), sizeof out.words);
    return true;
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, const BirdFile& file,
                               const std::string& port) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    std::unique_ptr<SDPLoader_Interface> transport;
    Serial_SDPLoader* serial = nullptr;
    if (port == "USB") {
        transport = std::make_unique<HID_SDPLoader>(kRomVendor, kRomProduct);
    } else {
        auto owned = std::make_unique<Serial_SDPLoader>(port.c_str());
        serial = owned.get();
        transport = std::move(owned);
    }
    SDPLoader loader;
    loader.setLoader(std::move(transport));
    if (loader.init() != aErrNone) {
        if (serial && !serial->OpenError().empty() &&
            serial->OpenError().find("Could not open") == std::string::npos)
            display.message(ERROR, "%s", serial->OpenError().c_str());
        return aErrNotReady;
    }
    const std::vector<BirdBlock> loaderBlocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
    // Without a loader there is nothing to start, and no module will appear to wait for.
    if (loaderBlocks.empty()) return aErrConnection;
    int number = 0;
    for (const BirdBlock& block : loaderBlocks) {
        const uint32_t address = block.length >= 4 ? sBigEndian(block.data) : 0;
        std::vector<uint8_t> image;
        if (block.length > 4) image.assign(block.data + 4, block.data + block.length);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number,
                 image.size(), int(address));
        if (loader.writeLoader(std::move(image), address) != 0) return aErrConnection;
        ++number;
    }
    uint32_t entry = kDefaultLoaderEntry;
    const std::vector<BirdBlock> starts = file.FindBlocks(BirdFile::BLOCK_LOADER_START);
    if (!starts.empty() && starts.front().length >= 4) entry = sBigEndian(starts.front().data);
    loader.startLoader(entry);
    return aErrNone;
}

// Tries to connect `module` to the live loader under each of `serials`, 15 times 1 s apart.
bool sConnectLiveLoader(Module& module, const std::vector<uint32_t>& serials) {
    for (int attempt = 0; attempt < kLoaderReconnectAttempts; ++attempt) {
        for (uint32_t serial : serials)
            if (module.discoverAndConnect(USB, serial) == aErrNone && module.isConnected())
                return true;
        aTime_MSSleep(kLoaderReconnectDelayMs);
    }
    return false;
}

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                          const std::string& port, uint32_t serial, const std::string& birdFile,
                          Fingerprint& out, bool reset) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updater.StorePath(), "_get_fingerprint_imx");
    if (!store) return false;
    if (serial == 0) serial = kNoSerial;
    UpdaterStoreItem item;
    store->FindDevice(serial, &item);

    BirdFile file;
    try {
        if (!birdFile.empty()) {
            if (serial == kNoSerial) {
                display.message(ERROR,
                                "Add serial number or remove the bird filename to use a default "
                                "recovery image.");
                return false;
            }
            file = BirdFile(birdFile);
        } else {
            std::string name;
            if (item.IsValid()) {
                name = item.settings.GetString("LATEST_DOWNLOAD");
            } else {
                display.mute_messages(true);
                Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
                const uint32_t build = updater.Download_Firmware(serial, "", false, false);
                display.mute_messages(false);
                if (build != 0) {
                    name = std::to_string(build) + ".bird";
                    store->FindDevice(serial, &item);
                }
            }
            if (!item.IsValid() || name.empty()) {
                Log::log(DEBUG_APP, "No recovery loader image for %08X\n", serial);
                return false;
            }
            file = item.ReadBirdFile(name.c_str());
        }
    } catch (const std::runtime_error& e) {
        display.mute_messages(false);
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }

    if (_transfer_recovery_loader(display, file, port) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }
    Module module(0, uint8_t(0));
    if (_disableWeave(module, display) != aErrNone) return false;
    if (!sConnectLiveLoader(module, {serial})) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }
    SystemClass system;
    system.init(&module, kSystemEntity);
    for (uint8_t sub = 0; sub < 4; ++sub) {
        uint32_t word = 0;
        if (system.getUEI32(kIdentifierOption, sub, &word) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", int(sub));
            return false;
        }
        out.words[3 - sub] = word;
    }
    if (reset) system.reset();
    return true;
}

// One staged piece of flash: up to 4096 bytes, written to RAM and copied to `flashAddress`.
bool sWriteChunk(NXPSerialClass& isp, const uint8_t* data, uint32_t size, uint32_t flashAddress) {
    Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", int(size),
             flashAddress);
    Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", int(size),
             NXPSerialClass::WRITE_ADDRESS);
    const uint32_t copy = NXPSerialClass::CopyLength(size);
    // The RAM stage is filled up to the copy length with the erased-flash value, so the copy
    // never carries stale RAM from the previous chunk into flash.
    aErr err = aErrParam;
    if (size % 4 == 0 && copy <= kChunkSize) {
        std::vector<uint8_t> staged(data, data + size);
        staged.resize(copy, 0xFF);
        err = isp.Write(NXPSerialClass::WRITE_ADDRESS, copy, staged.data());
    }
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        return false;
    }
    const uint32_t first = NXPSerialClass::SectorFromAddress(flashAddress);
    const uint32_t last = NXPSerialClass::SectorFromAddress(flashAddress + size - 1);
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", int(first), int(last));
    if (isp.Prepare(first, last) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Prepare failed\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", int(copy),
             NXPSerialClass::WRITE_ADDRESS, flashAddress);
    if (isp.CopyToFlash(flashAddress, NXPSerialClass::WRITE_ADDRESS, copy) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
        return false;
    }
    return true;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& file,
                           const std::string& port, uint32_t baud, const Fingerprint&) {
    NXPSerialClass isp;
    aErr err = isp.Connect(port.c_str(), baud);
    if (err != aErrNone) {
        Log::log(DEBUG_NetworkLink, "Could not connect to %s\n", port.c_str());
        sReportPortProblem(display, port, err);
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (isp.Unlock() != aErrNone) {
        Log::log(DEBUG_NetworkLink, "Could not unlock\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (isp.Prepare(0, kLastSector) != aErrNone) {
        Log::log(DEBUG_NetworkLink, "Could not prepare\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (isp.Erase(0, kLastSector) != aErrNone) {
        Log::log(DEBUG_NetworkLink, "Could not erase\n");
        return false;
    }
    isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.path.c_str());

    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    const int shownTotal = int(blocks.size()) - 1;
    int written = 0;
    uint32_t totalBytes = 0;
    // The chunk at address 0 holds the vector table: written last, so that an interrupted
    // recovery leaves no valid user code and the boot ROM still enters ISP.
    const uint8_t* vectorChunk = nullptr;
    uint32_t vectorChunkSize = 0;
    for (const BirdBlock& block : blocks) {
        if (block.length < 4) continue;
        const uint32_t length = block.length - 4;
        if (length == 4) break;
        const uint8_t* data = block.data + 4;
        display.message(INFO, "Transferring firmware block %d of %d, %d bytes", written + 1,
                        shownTotal, int(length));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 int(length), block.address);
        for (uint32_t offset = 0; offset < length; offset += kChunkSize) {
            const uint32_t size = std::min(kChunkSize, length - offset);
            const uint32_t flashAddress = block.address + offset;
            if (flashAddress == 0) {
                vectorChunk = data + offset;
                vectorChunkSize = size;
            } else if (!sWriteChunk(isp, data + offset, size, flashAddress)) {
                display.display_progress(false);
                return false;
            }
            display.update_progress(double(offset + size) / length, nullptr);
        }
        display.display_progress(false);
        totalBytes += length;
        ++written;
    }
    if (vectorChunk && !sWriteChunk(isp, vectorChunk, vectorChunkSize, 0)) return false;
    display.message(INFO, "Transferred %d blocks, %d total bytes", shownTotal, int(totalBytes));

    if ((err = isp.SetEcho(true)) != aErrNone) {
        display.message(ERROR, "Recovery Error transfering data to device ==> [%d, %s]", int(err),
                        aError_GetErrorText(err));
    } else {
        display.message(INFO, "Rebooting Device");
        isp.ExecuteFrom(0);
    }
    return true;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, const BirdFile& file,
                           uint32_t serial, bool ueiBytes) {
    Module module(0, uint8_t(0));
    const bool weaveOff = _disableWeave(module, display) == aErrNone;
    if (weaveOff && !sConnectLiveLoader(module, {kNoSerial, serial})) {
        display.message(ERROR, "Could not connect to device");
        return false;
    }
    if (!weaveOff || _transfer_firmware(display, module, file, false, ueiBytes) != aErrNone) {
        display.message(ERROR, "Failed to transfer firmware");
        return false;
    }
    return true;
}

}  // namespace

bool Updater::Get_Fingerprint(Fingerprint& out, const std::string& port, uint32_t serial,
                              const std::string& birdFile, uint32_t baud, bool reset) {
    if (_get_fingerprint_lpc(display, port, baud, out)) {
        recovery_chip = kChipLPC;
        return true;
    }
    recovery_chip = kChipIMX;
    return _get_fingerprint_imx(display, *this, port, serial, birdFile, out, reset);
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud,
                               uint32_t serial, const std::string& birdFile, bool /*override*/) {
    const uint64_t start = sNowMs();
    Fingerprint fingerprint;
    // The fingerprint step synchronises the autobaud loader at this rate; the write step must
    // use the same one.
    if (!Get_Fingerprint(fingerprint, port, serial, birdFile, baud, false)) {
        display.message(ERROR, "Could not get Device Identifier");
        return false;
    }
    uint32_t installBuild = 0;
    if (birdFile.empty()) {
        uint32_t recoveryBuild = 0;
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint, serial, recoveryBuild,
                                                  server_url.c_str())) {
            display.message(ERROR, "Failed to retrieve recovery information from Quillmet server");
            return false;
        }
        installBuild = build != 0 ? build : recoveryBuild;
    }
    BirdFile file;
    try {
        file = load_bird("Recovering", birdFile, serial, installBuild, true);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "%s\n", e.what());
        display.message(ERROR, "Failed to load bird file");
        return false;
    }
    if (file.blockCount == 0) {
        display.message(ERROR, "Failed to load bird file");
        return false;
    }
    if (file.hasSerialOffsets) {
        display.message(ERROR, "Updater does not support offline recovery");
        return false;
    }
    bool ok = false;
    if (recovery_chip == kChipIMX) {
        ok = _recover_firmware_imx(display, file, serial, uei_bytes_load);
    } else if (recovery_chip == kChipLPC) {
        file.DecodeFirmwareBlocks(fingerprint.words[0], fingerprint.words[1], fingerprint.words[2],
                                  fingerprint.words[3]);
        ok = _recover_firmware_lpc(display, file, port, baud, fingerprint);
    } else {
        display.message(ERROR, "Unknown device");
    }
    display.message(INFO, "Update time: %.4f sec", double(sNowMs() - start) / 1000.0);
    return ok;
}
