// The fingerprint and recovery commands: a module whose firmware no longer starts is reached
// through its processor's boot ROM (LPC serial ISP, or i.MX serial download followed by a live
// loader on USB), identified by its fingerprint and rewritten with the image the update server
// binds to that fingerprint.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Failure.h"
#include "HID_SDPLoader.h"
#include "ImageTransfer.h"
#include "Log.h"
#include "Module.h"
#include "ModuleAccess.h"
#include "NXPSerialClass.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "aTime.h"

using Quillmet::TessaLine::Module;
using Quillmet::TessaLine::SystemClass;
using Quillmet::TessaLine::UpgradeTimings;

namespace {

using namespace MessageLevels;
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

constexpr uint32_t kFlashEnd = 0x80000;
constexpr uint32_t kCopyAlignment = 256;

// Ctrl+C (or a termination request) while an LPC boot ROM is being written must not leave a
// command half-issued: the ROM would still wait inside it, and every later run would find a
// loader that answers nothing. While a deferral lives, SIGINT and SIGTERM only note the request;
// the write stops at the next command boundary, the tool says what state the chip is in, and
// the signal takes its usual effect when the deferral ends.
class InterruptDeferral {
public:
    InterruptDeferral() {
        sCaught = 0;
        struct sigaction action {};
        action.sa_handler = Note;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, &oldInt);
        sigaction(SIGTERM, &action, &oldTerm);
    }
    ~InterruptDeferral() {
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGTERM, &oldTerm, nullptr);
        if (const int signal = sCaught.exchange(0)) raise(signal);
    }
    InterruptDeferral(const InterruptDeferral&) = delete;
    InterruptDeferral& operator=(const InterruptDeferral&) = delete;

    static bool Requested() { return sCaught != 0; }

private:
    static void Note(int signal) { sCaught = signal; }
    static inline std::atomic<int> sCaught{0};
    struct sigaction oldInt {};
    struct sigaction oldTerm {};
};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// The LPC firmware blocks that recovery writes: those before the first block whose image is
// exactly 4 bytes (the end marker); blocks too short for an address are skipped.
std::vector<BirdBlock> sLpcWritableBlocks(const BirdFile& file) {
    std::vector<BirdBlock> writable;
    for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
        if (block.length < 4) continue;
        if (block.length - 4 == 4) break;
        if (block.length > 4) writable.push_back(block);
    }
    return writable;
}

// What makes a file unusable for recovery on any chip, before anything is sent to it; empty
// when nothing does. A file that writes no firmware would "recover" an erased chip.
std::string sRecoveryFileProblem(const BirdFile& file) {
    if (!file.scanMatched) return "the firmware file's block list does not match its content";
    if (file.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty())
        return "the firmware file holds no firmware block";
    return {};
}

uint32_t sLittleEndian(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

// Whether an image starting at address 0 begins with a vector table the processor can start:
// an initial stack pointer that is word-aligned and inside one of the RAM banks, and a reset
// handler in flash with the Thumb bit set. Bytes of a wrongly decoded image pass this by chance
// less than once in 2^30.
bool sPlausibleVectorTable(const uint8_t* image, uint32_t length) {
    if (length < 8) return false;
    const uint32_t stack = sLittleEndian(image), reset = sLittleEndian(image + 4);
    const auto inRam = [](uint32_t a, uint32_t base, uint32_t size) {
        return a > base && a <= base + size;
    };
    const bool stackOk = stack % 4 == 0 && (inRam(stack, 0x10000000, 0x8000) ||
                                            inRam(stack, 0x2007C000, 0x8000));
    return stackOk && (reset & 1) != 0 && (reset & ~1u) < kFlashEnd;
}

// The block of `blocks` that starts at address 0, or null.
const BirdBlock* sVectorBlock(const std::vector<BirdBlock>& blocks) {
    for (const BirdBlock& block : blocks)
        if (block.address == 0) return &block;
    return nullptr;
}

// Checks a device-bound LPC image and decodes it with the fingerprint; empty when it can be
// written, otherwise why not. Nothing here touches the chip. The format carries no mark of
// its binding, so the vector table is what tells: it must not be valid before decoding (an
// unbound image) and must be valid after (an image bound to this chip).
std::string sDecodeLpcImage(BirdFile& file, const Fingerprint& fingerprint) {
    const std::vector<BirdBlock> blocks = sLpcWritableBlocks(file);
    if (blocks.empty()) return "the firmware file holds no firmware to write";
    int number = 0;
    for (const BirdBlock& block : blocks) {
        ++number;
        const uint32_t length = block.length - 4;
        if (block.address % kCopyAlignment != 0)
            return FormatText("firmware block %d starts at 0x%08X, not on a %u-byte boundary", number,
                         block.address, kCopyAlignment);
        if (block.address >= kFlashEnd || length > kFlashEnd - block.address)
            return FormatText("firmware block %d (%u bytes at 0x%08X) does not fit in the flash",
                         number, length, block.address);
    }
    const BirdBlock* vectors = sVectorBlock(blocks);
    if (!vectors)
        return "the image holds no vector table (no firmware block at address 0), so the chip "
               "could never start it";
    if (sPlausibleVectorTable(vectors->data + 4, vectors->length - 4))
        return "the image is not bound to this device (it is a plain image; recovery needs the "
               "one the server binds to the chip's fingerprint)";
    file.DecodeFirmwareBlocks(fingerprint.words[0], fingerprint.words[1], fingerprint.words[2],
                              fingerprint.words[3]);
    const std::vector<BirdBlock> decodedBlocks = sLpcWritableBlocks(file);
    const BirdBlock* decoded = sVectorBlock(decodedBlocks);
    if (!decoded || !sPlausibleVectorTable(decoded->data + 4, decoded->length - 4))
        return "the image is bound to another device (decoded with this chip's fingerprint it "
               "has no valid vector table)";
    return {};
}

// The cause of a failed ISP command, in the user's words.
std::string sIspCause(const NXPSerialClass& isp, aErr err) {
    switch (err) {
        case aErrParam: {
            const std::string& status = isp.LastStatusLine();
            if (status.empty()) return "the boot ROM did not answer";
            return FormatText("the boot ROM answered %s", NXPSerialClass::GetErrorText(status.c_str()));
        }
        case aErrTimeout:
            return "the boot ROM kept rejecting the data's checksum";
        case aErrIO:
            return "the boot ROM's answer was missing or garbled";
        default:
            return FormatText("the serial line failed (%s)", aError_GetErrorDescription(err));
    }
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

// What a failed loader write of the ROM (SDPLoader::writeLoader's code) says, in the user's words.
// A ROM that reports an error during the transfer and one that withholds the completion word
// both refused the image; which of the two a run sees depends on how fast the line carries it.
std::string sLoaderWriteCause(int code) {
    return code == 2 ? "the boot ROM did not answer" : "the boot ROM did not accept the loader";
}

// Places the live loader of `file` in the ROM's RAM and starts it. Fails with aErrNotReady when
// the ROM's device could not be opened, aErrConnection when the file holds no loader or a block
// was not written.
StepResult _transfer_recovery_loader(UpdaterDisplayInterface& display, const BirdFile& file,
                                     const std::string& port) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    const std::vector<BirdBlock> loaderBlocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
    // Without a loader there is nothing to start, and no module will appear to wait for: the
    // ROM is left untouched.
    if (loaderBlocks.empty()) {
        Log::log(DEBUG_Updater, "The file holds no loader block.\n");
        return Failure::Of(aErrConnection, "loading the live loader",
                           "the file holds no loader block");
    }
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
        const std::string cause = loader.transportError();
        // A port that exists but cannot be had was named already, with the reason.
        if (serial && !cause.empty() && cause.find("Could not open") == std::string::npos) {
            display.message(ERROR, "%s", cause.c_str());
            return Failure{aErrNotReady, ""};
        }
        const std::string rom =
            serial ? port : "USB HID " + FormatText("%04X:%04X", kRomVendor, kRomProduct);
        return Failure::Of(aErrNotReady, "opening the boot ROM on " + rom,
                           cause.empty() ? "the device did not open" : cause);
    }
    int number = 0;
    for (const BirdBlock& block : loaderBlocks) {
        const uint32_t address = block.length >= 4 ? sBigEndian(block.data) : 0;
        std::vector<uint8_t> image;
        if (block.length > 4) image.assign(block.data + 4, block.data + block.length);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, image.size(),
                 int(address));
        const int code = loader.writeLoader(std::move(image), address);
        if (code != 0) {
            const std::string transport = loader.transportError();
            return Failure::Of(
                aErrConnection, FormatText("writing loader block %d to the boot ROM", number + 1),
                sLoaderWriteCause(code) + (transport.empty() ? "" : " (" + transport + ")"));
        }
        ++number;
    }
    uint32_t entry = kDefaultLoaderEntry;
    const std::vector<BirdBlock> starts = file.FindBlocks(BirdFile::BLOCK_LOADER_START);
    if (!starts.empty() && starts.front().length >= 4) entry = sBigEndian(starts.front().data);
    loader.startLoader(entry);
    return {};
}

// Places the live loader in the chip's RAM, reaches it on USB and reads the chip's identifier
// through it. A failure with an empty text was printed already.
StepResult _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                                const std::string& port, uint32_t serial,
                                const std::string& birdFile, Fingerprint& out, bool reset) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updater.StorePath(), "_get_fingerprint_imx");
    if (!store) return Failure{aErrIO, ""};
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
                return Failure{aErrParam, ""};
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
                return Failure::Of(aErrNotFound, "finding the live loader",
                                   FormatText("no recovery image for %08X in the store or on the "
                                              "update server",
                                              serial));
            }
            file = item.ReadBirdFile(name.c_str());
        }
    } catch (const std::runtime_error& e) {
        display.mute_messages(false);
        Log::log(DEBUG_APP, "%s\n", e.what());
        return Failure::Of(aErrIO, "reading the live loader's file", e.what());
    }

    if (StepResult failure = _transfer_recovery_loader(display, file, port)) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return failure;
    }
    Module module(0, uint8_t(0));
    if (const aErr err = _disableWeave(module, display); err != aErrNone) return Failure{err, ""};
    if (!ConnectAfterRestart(module, {serial}, updater.UpgradeTimingsInUse())) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return Failure::Of(aErrNotFound, "waiting for the live loader",
                           FormatText("it did not appear on USB as %08X", serial));
    }
    SystemClass system;
    system.init(&module, kSystemEntity);
    for (uint8_t sub = 0; sub < 4; ++sub) {
        uint32_t word = 0;
        if (const aErr err = system.getUEI32(kIdentifierOption, sub, &word); err != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", int(sub));
            return Failure::Of(
                err, FormatText("reading identifier word %d from the live loader", int(sub)),
                FormatText("error %d, %s", int(err), aError_GetErrorText(err)));
        }
        out.words[3 - sub] = word;
    }
    if (reset) system.reset();
    return {};
}

// One staged piece of flash: up to 4096 bytes, written to RAM and copied to `flashAddress`.
// Empty on success, else the failed step and its cause.
std::string sWriteChunk(NXPSerialClass& isp, const uint8_t* data, uint32_t size,
                        uint32_t flashAddress) {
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
        if (size % 4 != 0)
            return FormatText("writing %u bytes for 0x%08X to RAM: the length is not a multiple of 4",
                         size, flashAddress);
        return FormatText("writing %u bytes for 0x%08X to RAM: %s", size, flashAddress,
                     sIspCause(isp, err).c_str());
    }
    const uint32_t first = NXPSerialClass::SectorFromAddress(flashAddress);
    const uint32_t last = NXPSerialClass::SectorFromAddress(flashAddress + size - 1);
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", int(first), int(last));
    if ((err = isp.Prepare(first, last)) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Prepare failed\n");
        return FormatText("preparing sectors %u to %u: %s", first, last, sIspCause(isp, err).c_str());
    }
    Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", int(copy),
             NXPSerialClass::WRITE_ADDRESS, flashAddress);
    if ((err = isp.CopyToFlash(flashAddress, NXPSerialClass::WRITE_ADDRESS, copy)) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
        return FormatText("copying %u bytes to flash at 0x%08X: %s", copy, flashAddress,
                     sIspCause(isp, err).c_str());
    }
    return {};
}

// The line for an LPC write stopped by the user: what state the chip is left in.
std::string sInterrupted(uint32_t written, uint32_t total) {
    return FormatText("interrupted after %u of %u bytes; the chip holds no valid firmware and waits in "
                 "its boot loader: run the recovery again",
                 written, total);
}

// The failure of an LPC write step: its ISP error, or aErrIO for a step that has none.
Failure sLpcFailure(aErr err, const std::string& why) {
    return Failure{err != aErrNone ? err : aErrIO, why};
}

// Unlocks, erases and writes an LPC part.
StepResult _recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& file,
                                 const std::string& port, uint32_t baud, const Fingerprint&) {
    std::string why;
    NXPSerialClass isp;
    aErr err = isp.Connect(port.c_str(), baud);
    if (err != aErrNone) {
        Log::log(DEBUG_NetworkLink, "Could not connect to %s\n", port.c_str());
        sReportPortProblem(display, port, err);
        why = FormatText("opening %s: %s", port.c_str(), aError_GetErrorText(err));
        return sLpcFailure(err, why);
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if ((err = isp.Unlock()) != aErrNone) {
        Log::log(DEBUG_NetworkLink, "Could not unlock\n");
        why = "unlocking the flash: " + sIspCause(isp, err);
        return sLpcFailure(err, why);
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if ((err = isp.Prepare(0, kLastSector)) != aErrNone) {
        Log::log(DEBUG_NetworkLink, "Could not prepare\n");
        why = "preparing the flash for erasing: " + sIspCause(isp, err);
        return sLpcFailure(err, why);
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if ((err = isp.Erase(0, kLastSector)) != aErrNone) {
        Log::log(DEBUG_NetworkLink, "Could not erase\n");
        why = "erasing the flash: " + sIspCause(isp, err);
        return sLpcFailure(err, why);
    }
    isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.path.c_str());

    const std::vector<BirdBlock> all = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    const std::vector<BirdBlock> blocks = sLpcWritableBlocks(file);
    // The count shown leaves out one block: an LPC image ends with a 4-byte end marker block,
    // which marks the end of the image and is never written.
    const int shownTotal = int(all.size()) - 1;
    uint32_t imageBytes = 0;
    for (const BirdBlock& block : blocks) imageBytes += block.length - 4;
    int written = 0;
    uint32_t totalBytes = 0, bytesDone = 0;
    // The chunk at address 0 holds the vector table: written last, so that an interrupted
    // recovery leaves no valid user code and the boot ROM still enters ISP.
    const uint8_t* vectorChunk = nullptr;
    uint32_t vectorChunkSize = 0;
    for (const BirdBlock& block : blocks) {
        const uint32_t length = block.length - 4;
        const uint8_t* data = block.data + 4;
        display.message(INFO, "Transferring firmware block %d of %d, %d bytes", written + 1,
                        shownTotal, int(length));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 int(length), block.address);
        for (uint32_t offset = 0; offset < length; offset += kChunkSize) {
            const uint32_t size = std::min(kChunkSize, length - offset);
            const uint32_t flashAddress = block.address + offset;
            if (InterruptDeferral::Requested()) why = sInterrupted(bytesDone, imageBytes);
            else if (flashAddress == 0) {
                vectorChunk = data + offset;
                vectorChunkSize = size;
            } else {
                why = sWriteChunk(isp, data + offset, size, flashAddress);
                if (why.empty()) bytesDone += size;
                else why = FormatText("firmware block %d, ", written + 1) + why;
            }
            if (!why.empty()) {
                display.display_progress(false);
                return sLpcFailure(err, why);
            }
            display.update_progress(double(offset + size) / length, nullptr);
        }
        display.display_progress(false);
        totalBytes += length;
        ++written;
    }
    if (vectorChunk) {
        if (InterruptDeferral::Requested()) why = sInterrupted(bytesDone, imageBytes);
        else if (!(why = sWriteChunk(isp, vectorChunk, vectorChunkSize, 0)).empty())
            why = "the vector table, " + why;
        if (!why.empty()) return sLpcFailure(err, why);
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", shownTotal, int(totalBytes));

    // The flash holds the whole image by now, so the recovery has succeeded whatever the loader
    // answers next: a refused echo is reported, but it does not undo the write.
    if ((err = isp.SetEcho(true)) != aErrNone) {
        display.message(ERROR, "Recovery Error transfering data to device ==> [%d, %s]", int(err),
                        aError_GetErrorText(err));
    } else {
        display.message(INFO, "Rebooting Device");
        isp.ExecuteFrom(0);
    }
    return {};
}

// Writes the firmware of `file` through the live loader that the fingerprint step started.
StepResult _recover_firmware_imx(UpdaterDisplayInterface& display, const BirdFile& file,
                                 uint32_t serial, bool ueiBytes, const UpgradeTimings& timings) {
    Module module(0, uint8_t(0));
    const aErr weaveErr = _disableWeave(module, display);
    // The live loader shows up under the placeholder serial number unless it already knows the
    // module's own.
    if (weaveErr == aErrNone && !ConnectAfterRestart(module, {kNoSerial, serial}, timings)) {
        display.message(ERROR, "Could not connect to device");
        return Failure::Of(aErrNotFound, "connecting to the live loader",
                           FormatText("it did not appear on USB as %08X or %08X", kNoSerial,
                                      serial));
    }
    StepResult failure = weaveErr != aErrNone
                             ? Failure{weaveErr, ""}
                             : _transfer_firmware(display, module, file, false, ueiBytes, timings);
    if (failure) display.message(ERROR, "Failed to transfer firmware");
    return failure;
}

}  // namespace

bool Updater::Get_Fingerprint(Fingerprint& out, const std::string& port, uint32_t serial,
                              const std::string& birdFile, uint32_t baud, bool reset) {
    return !fingerprint_chip(out, port, serial, birdFile, baud, reset);
}

StepResult Updater::fingerprint_chip(Fingerprint& out, const std::string& port, uint32_t serial,
                                     const std::string& birdFile, uint32_t baud, bool reset) {
    if (_get_fingerprint_lpc(display, port, baud, out)) {
        recovery_chip = kChipLPC;
        return {};
    }
    // Any chip whose LPC loader does not answer is taken for an i.MX; a failure there may as
    // well mean a silent LPC part, so the line says both.
    recovery_chip = kChipIMX;
    StepResult failure = _get_fingerprint_imx(display, *this, port, serial, birdFile, out, reset);
    if (failure && !failure->text.empty())
        failure->text = "no LPC boot loader answered; as an i.MX chip: " + failure->text;
    return failure;
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud,
                               uint32_t serial, const std::string& birdFile, bool /*override*/) {
    if (port.empty()) {
        display.message(ERROR, "Must specify the serial port used for connecting");
        return false;
    }
    const uint64_t start = sNowMs();
    // A given file that can write no firmware is refused before the chip is touched (the i.MX
    // fingerprint step already places a loader in its RAM). One that cannot be read is left to
    // the steps below, which report it in their own words.
    if (!birdFile.empty()) {
        std::string why;
        try {
            why = sRecoveryFileProblem(BirdFile(birdFile));
        } catch (const std::runtime_error&) {
        }
        if (!why.empty()) {
            display.message(ERROR, "Recovery failed: %s", why.c_str());
            return false;
        }
    }
    Fingerprint fingerprint;
    // The fingerprint step synchronises the autobaud loader at this rate; the write step must
    // use the same one.
    if (StepResult failure = fingerprint_chip(fingerprint, port, serial, birdFile, baud, false)) {
        display.message(ERROR, "Could not get Device Identifier");
        if (!failure->text.empty())
            display.message(ERROR, "Recovery failed: %s", failure->text.c_str());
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
    std::string why = sRecoveryFileProblem(file);
    // Lives until the last line is out: a Ctrl+C during the LPC write takes effect after it.
    std::unique_ptr<InterruptDeferral> deferral;
    if (why.empty() && recovery_chip == kChipIMX) {
        StepResult failure =
            _recover_firmware_imx(display, file, serial, uei_bytes_load, upgrade_timings);
        ok = !failure;
        if (failure) why = failure->text;
    } else if (why.empty() && recovery_chip == kChipLPC) {
        why = sDecodeLpcImage(file, fingerprint);
        if (why.empty()) {
            deferral = std::make_unique<InterruptDeferral>();
            StepResult failure = _recover_firmware_lpc(display, file, port, baud, fingerprint);
            ok = !failure;
            if (failure) why = failure->text;
        }
    } else if (why.empty()) {
        display.message(ERROR, "Unknown device");
    }
    display.message(INFO, "Update time: %.4f sec", double(sNowMs() - start) / 1000.0);
    if (!ok && !why.empty()) display.message(ERROR, "Recovery failed: %s", why.c_str());
    return ok;
}
