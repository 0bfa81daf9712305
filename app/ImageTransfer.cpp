#include "ImageTransfer.h"

#include <string>
#include <vector>

#include "Log.h"

using namespace Quillmet::TessaLine;

namespace {

// The upgrade command set is the module's entity 0 of its kind.
constexpr uint8_t kEntityIndex = 0;
using namespace MessageLevels;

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
            return FormatText("error %d, %s", int(err), aError_GetErrorText(err));
    }
}

// Why the PREPARE of an image block failed: the block itself, the module's refusal, or the link.
std::string sPrepareFailure(const char* kind, const BirdBlock& block, uint32_t number,
                            uint32_t count, aErr err) {
    if (block.length < 4)
        return FormatText("%s block %u of %u is too short to hold its target address (%u bytes)",
                          kind, number, count, unsigned(block.length));
    if (err == aErrInvalidOption)
        return FormatText("the module refused %s block %u of %u", kind, number, count);
    return FormatText("preparing %s block %u of %u failed: %s", kind, number, count,
                      sCause(err).c_str());
}

// Why the data of an image block was not taken: a checksum the module did not confirm, or the link.
std::string sDataCause(aErr err) {
    return err == aErrInvalidOption ? "the module reported a wrong checksum" : sCause(err);
}

// One firmware block, up to kFirmwareBlockAttempts times.
StepResult sTransferFirmwareBlock(UpdaterDisplayInterface& display, UpdaterEntity& entity,
                                  const BirdBlock& block, uint32_t number, uint32_t count) {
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
            return Failure{err, sPrepareFailure("firmware", block, number, count, err)};
        }
        err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
        if (err == aErrNone) return {};
        Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", int(err),
                 aError_GetErrorText(err));
    }
    return Failure{err, FormatText("the module did not accept firmware block %u of %u after %d "
                                   "attempts (%s)",
                                   number, count, kFirmwareBlockAttempts, sDataCause(err).c_str())};
}

}  // namespace

StepResult _transfer_loader(UpdaterDisplayInterface& display, Module& module, const BirdFile& bird,
                            const UpgradeTimings& timings) {
    UpdaterEntity entity;
    entity.init(&module, kEntityIndex, true, false);
    entity.timings = timings;
    aErr err = entity.LoaderInit();
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", int(err),
                 aError_GetErrorText(err));
        return Failure::Of(err, "the module did not begin the upgrade", sCause(err));
    }
    display.message(INFO, "Transferring loader to device");
    display.display_progress(true);
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_LOADER);
    // Why the last failed step failed; it ends the phase only when it is the last step run.
    std::string why;
    int transferred = 0;
    uint32_t total = 0;
    for (const BirdBlock& block : blocks) {
        display.message(INFO, "Transferring loader block %d of %d, %d bytes", transferred + 1,
                        int(blocks.size()), int(block.length));
        uint16_t blockSize = 0;
        err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        const uint32_t number = uint32_t(transferred + 1), count = uint32_t(blocks.size());
        // A PREPARE that times out still lets the block go. For a loader block it only announces
        // the target address: the pieces have a fixed size and need no block size from the
        // reply, and the block's checksum (SUM) confirms whether the module took it. A module
        // still busy placing the previous block may answer late; the checksum decides.
        if (err != aErrNone && err != aErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", int(err),
                     aError_GetErrorText(err));
            why = sPrepareFailure("loader", block, number, count, err);
            break;
        }
        err = entity.LoaderTransfer(block.data, block.length);
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", int(err),
                     aError_GetErrorText(err));
            why = FormatText("the module did not accept loader block %u of %u (%s)", number, count,
                             sDataCause(err).c_str());
            // Not the end of the phase: the loader lives only in the module's RAM until LOAD,
            // the flash is untouched, and whether the loader can start is the module's call (its
            // LOAD reply confirms a loader it accepted). Only a failed last block withholds the
            // LOAD, since the phase's result is the status of its last step.
            continue;
        }
        total += block.length;
        ++transferred;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", transferred, int(total));
    display.display_progress(false);
    if (err != aErrNone) return Failure{err, why};

    display.message(INFO, "Starting Load on Device");
    err = entity.LoaderStart();
    if (err == aErrTimeout) {
        Log::log(DEBUG_Updater,
                 "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        return {};
    }
    if (err == aErrNone) return {};
    display.message(ERROR, "Error starting loader [%d, %s]", int(err), aError_GetErrorText(err));
    return Failure::Of(err, "the module did not start the loader", sCause(err));
}

StepResult _transfer_firmware(UpdaterDisplayInterface& display, Module& module,
                              const BirdFile& bird, bool routed, bool ueiBytes,
                              const UpgradeTimings& timings) {
    UpdaterEntity entity;
    entity.init(&module, kEntityIndex, true, routed);
    entity.timings = timings;
    // Neither answer stops the transfer: without them the packet path is used.
    if (ueiBytes && entity.CheckUEIDataSupport() == aErrNone)
        (void)entity.CheckPooledPacketsSupport();

    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", bird.path.c_str());
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    StepResult failure;
    int transferred = 0;
    uint32_t total = 0;
    for (size_t n = 0; n < blocks.size(); ++n) {
        failure = sTransferFirmwareBlock(display, entity, blocks[n], uint32_t(n + 1),
                                         uint32_t(blocks.size()));
        if (failure) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        total += blocks[n].length;
        ++transferred;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", transferred, int(total));
    if (failure) return failure;
    const aErr err = entity.LoaderReboot(display);
    if (err == aErrNone) return {};
    return Failure::Of(err, "the module did not take the reboot command", sCause(err));
}
