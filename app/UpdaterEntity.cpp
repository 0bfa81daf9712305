/*
 * Drives a module's upgrade entity (cmdUPGRADE) through the loader steps: each step sends one
 * sub-command through request and waits through awaitReply for a reply whose first two bytes match
 * the command and an expected sub-command, so the reply's own payload starts at data[2]. init
 * stores the module and the flags that the other methods read, and it clears the UEI data choice
 * that CheckUEIDataSupport can turn on. Data goes out through _block_transfer, either in
 * acknowledged pieces or as one UEI write, and can be checked with a SUM round. FirmwareTransfer
 * follows every block with a WRITE. LoaderStart and LoaderReboot deal with the link dropping while
 * the module restarts.
 */
#include "UpdaterEntity.h"

#include <algorithm>

#include "Link.h"
#include "Log.h"
#include "SystemClass.h"
#include "TransferProgress.h"
#include "aLinkSpec.h"
#include "aTime.h"
#include "aUEI.h"

namespace Quillmet::TessaLine {

namespace {

// The same UEI option is used both to test for UEI data support and to send blocks through it.
constexpr uint8_t kUEIDataOption = 10;
constexpr uint8_t kSetAccess = 0x80;
constexpr uint32_t kPooledPacketsFeature = 0x80000000u;

// Byte sum that wraps modulo 2^32, the same sum validateTransfer compares with the module's
// checksum; for example, the bytes {0xFF, 0x01} give 0x100.
uint32_t sSum(const uint8_t* data, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum += data[i];
    return sum;
}

// The debug line of a request that could not be sent.
void sLogSendFailure(uint8_t subCommand, aErr err) {
    // Only the debug channel sees these lines; the caller still gets the error back from request.
    switch (subCommand) {
        case val_UPGRADE_INIT:
            Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
            break;
        case val_UPGRADE_DATA:
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
            break;
        case val_UPGRADE_LOAD:
            Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
            break;
        case val_UPGRADE_PREPARE:
            Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", err);
            break;
        case val_UPGRADE_WRITE:
            Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err,
                     aError_GetErrorText(err));
            break;
        case val_UPGRADE_REBOOT:
            Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
            break;
        default:
            // SUM: a SUM that did not go out shows as its missing reply.
            break;
    }
}

}  // namespace

UpdaterEntity::UpdaterEntity() = default;
UpdaterEntity::~UpdaterEntity() = default;

// useUEIData is reset here, so a UEI choice made for an earlier module does not carry over to a
// new init.
void UpdaterEntity::init(Module* target, uint8_t index, bool validate, bool skipWait) {
    module = target;
    validateBlocks = validate;
    skipRebootWait = skipWait;
    useUEIData = false;
    EntityClass::init(target, cmdUPGRADE, index);
}

// The buffer holds the sub-command and then up to aPACKET_MAX_DATA - 2 data bytes; the sent length
// counts the sub-command, so a call with no data sends just that one byte.
aErr UpdaterEntity::request(uint8_t subCommand, const uint8_t* data, uint8_t length) {
    // The payload after the command byte, which sendPacket puts in front.
    uint8_t payload[aPACKET_MAX_DATA - 1] = {subCommand};
    // This check runs before the copy, so an oversize length is refused without touching the
    // buffer.
    if (length > sizeof(payload) - 1) return aErrParam;
    if (length > 0) std::copy(data, data + length, payload + 1);
    const aErr err = sendPacket(cmdUPGRADE, uint8_t(length + 1), payload);
    if (err != aErrNone) sLogSendFailure(subCommand, err);
    return err;
}

// The reply buffer is preloaded with {cmdUPGRADE, replySubCommand} and length 2 as the pattern
// receivePacket matches; after it returns, reply.length counts those two header bytes too.
aErr UpdaterEntity::awaitReply(uint8_t replySubCommand, Reply& reply) {
    const uint8_t match[2] = {cmdUPGRADE, replySubCommand};
    std::copy(match, match + 2, reply.data);
    reply.length = 2;
    return receivePacket(match, &reply.length, reply.data);
}

aErr UpdaterEntity::LoaderInit() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    aErr err = request(val_UPGRADE_INIT);
    if (err != aErrNone) return err;
    Reply reply;
    err = awaitReply(val_UPGRADE_INIT, reply);
    if (err != aErrNone) return err;
    // A usable reply needs the 2 header bytes plus the 4-byte load base at data[2..5], so a length
    // of 5 or less is refused; the load base is only logged.
    if (reply.length <= 5) return aErrPacket;
    const uint32_t loadBase = aUEI_RetrieveInt(reply.data + 2);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", int(loadBase), loadBase);
    return aErrNone;
}

// `block` begins with a 4-byte address, and only those 4 bytes go out, after `flags`. `blockSize`
// is both in and out: its incoming value is only logged, and it is overwritten with the module's
// block size, or with 0 when the reply has none.
aErr UpdaterEntity::TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags,
                                    uint16_t& blockSize) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", int(length),
             flags, blockSize);
    if (block == nullptr || length < 4) return aErrParam;
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X "
             "%02X]} \n",
             flags, block[0], block[1], block[2], block[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", int(aUEI_RetrieveInt(block)));
    const uint8_t target[5] = {flags, block[0], block[1], block[2], block[3]};
    aErr err = request(val_UPGRADE_PREPARE, target, sizeof(target));
    if (err != aErrNone) return err;
    Reply reply;
    err = awaitReply(val_UPGRADE_STATUS, reply);
    if (err != aErrNone) return err;
    // data[2] is the status byte; any nonzero status, or a reply too short to carry one, fails the
    // prepare.
    if (reply.length < 3 || reply.data[2] != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    // Loader blocks go in fixed pieces and need no block size: a reply without one (or with 0)
    // is fine here, and the firmware phase refuses a block size of 0 itself.
    if (reply.length < 5) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: PREPARE reply of %d bytes carries no block size.\n",
                 reply.length);
        blockSize = 0;
        return aErrNone;
    }
    // The block size is read from data[3..4], which needs a reply length of at least 5.
    blockSize = aUEI_RetrieveShort(reply.data + 3);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n",
             blockSize);
    return aErrNone;
}

// Drops the leading 4-byte address and sends the rest as one _block_transfer, so the SUM check
// (when enabled) covers the whole block; the block count it returns is not used.
aErr UpdaterEntity::LoaderTransfer(const uint8_t* block, uint32_t length) {
    if (block == nullptr || length < 4) return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n",
             aUEI_RetrieveInt(block), int(length - 4));
    uint32_t blocks = 0;
    return _block_transfer(block + 4, length - 4, blocks);
}

// The whole span goes in a single UEI write, counted as one block, and its bytes are added to the
// caller's running sum.
aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t length,
                                               uint32_t& blocks, uint32_t& sum) {
    Log::log(DEBUG_Network_FIRM,
             "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n", int(length));
    const aErr err = setUEIBytes(kUEIDataOption, data, length);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", err);
        return err;
    }
    sum += sSum(data, length);
    blocks = 1;
    return aErrNone;
}

// `blocks` is only ever added to, never reset, so a caller that passes the same counter keeps a
// running total. `sum` is local, so a SUM check covers only the bytes sent by this one call.
aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& blocks) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    uint32_t remaining = length;
    aErr err = aErrNone;

    if (useUEIData) {
        err = _block_transfer_uei_helper(data, length, blocks, sum);
        if (err != aErrNone) return err;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", int(length));
        remaining = 0;
    } else {
        uint32_t resends = 0;
        while (remaining > 0 && err == aErrNone) {
            const uint32_t piece = std::min(remaining, kMaxDataPiece);
            // The offset is taken from what has been accepted so far, so a rejected piece is sent
            // again from the same place; after one accepted piece of P bytes, `at` is data + P.
            const uint8_t* at = data + (length - remaining);
            Log::log(DEBUG_Network_FIRM,
                     "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", int(piece));
            err = request(val_UPGRADE_DATA, at, uint8_t(piece));
            if (err != aErrNone) return err;
            Reply reply;
            if (awaitReply(val_UPGRADE_DATA, reply) != aErrNone) {
                Log::log(DEBUG_Network_FIRM,
                         "\nNETWORK(DATA): No reply when initializing upgrade.\n");
                err = aErrPacket;
                break;
            }
            // A reply too short to carry the accepted count gives -1, which never equals a piece
            // size and so counts as a wrong answer.
            const int accepted = reply.length >= 3 ? reply.data[2] : -1;
            if (accepted != int(piece)) {
                Log::log(DEBUG_Network_FIRM,
                         "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", accepted,
                         int(piece));
                // Re-sends are counted only while they run in a row, because an accepted piece
                // resets the count; once the limit is passed, err ends the loop at the while test
                // that `continue` leads to.
                if (++resends > kMaxDataResends) {
                    Log::log(
                        0, "\nNETWORK: Upgrade transfer response still wrong after %d re-sends.\n",
                        int(kMaxDataResends));
                    err = aErrPacket;
                }
                continue;
            }
            resends = 0;
            sum += sSum(at, piece);
            remaining -= piece;
            ++blocks;
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                     int(piece), int(remaining), int(length));
        }
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", int(length - remaining),
             int(length));
    // Validation runs only after a transfer with no error and only when init asked for it.
    if (err != aErrNone || !validateBlocks) return err;
    return validateTransfer(sum, blocks);
}

aErr UpdaterEntity::validateTransfer(uint32_t sum, uint32_t blocks) {
    Log::log(DEBUG_Network_FIRM,
             "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    // Not examined: a SUM that did not go out shows as its missing reply just below.
    (void)request(val_UPGRADE_SUM);
    Reply reply;
    if (awaitReply(val_UPGRADE_STATUS, reply) != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    // The 0xFF value is used only in the failure log, since any reply shorter than 7 bytes fails
    // regardless of its status.
    const uint8_t status = reply.length >= 3 ? reply.data[2] : 0xFF;
    // A reply without its 4 checksum bytes cannot confirm anything.
    const bool complete = reply.length >= 7;
    const uint32_t checksum = complete ? aUEI_RetrieveInt(reply.data + 3) : 0;
    // Passing needs status 0 and a checksum at data[3..6] equal to the byte sum, for example both
    // 0x00000100 after sending {0xFF, 0x01}.
    if (complete && status == 0 && checksum == sum) {
        Log::log(DEBUG_Network_FIRM,
                 "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum,
                 checksum, int(blocks));
        return aErrNone;
    }
    Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum,
             checksum);
    return aErrInvalidOption;
}

// Makes up to timings.reconnectAttempts tries and sleeps delayMs after every failed one, the last
// included; it returns the last error, or aErrConnection when the attempt count is 0.
aErr UpdaterEntity::reconnectRound(bool defaultSerial, uint32_t delayMs) {
    aErr err = aErrConnection;
    const int attempts = int(timings.reconnectAttempts);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (defaultSerial) {
            Log::log(DEBUG_NetworkLink,
                     "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n", attempt,
                     attempts);
            err = module->connect(USB, kDefaultSerialNumber);
        } else {
            Log::log(DEBUG_NetworkLink, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n",
                     attempt, attempts);
            err = module->reconnect();
        }
        if (err == aErrNone) {
            Log::log(DEBUG_NetworkLink, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        Log::log(DEBUG_NetworkLink, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                 int(delayMs));
        aTime_MSSleep(delayMs);
    }
    return err;
}

// Tries the module's own link first, then USB under kDefaultSerialNumber. The worst case sleeps 2
// × attempts × delayMs, for example 5 attempts at 1000 ms sleep for 10 s in all.
aErr UpdaterEntity::_reconnect(uint32_t delayMs) {
    if (module == nullptr) return aErrResource;
    // Not examined: the link may be gone already, and the attempts below start from scratch.
    (void)module->disconnect();
    const aErr err = reconnectRound(false, delayMs);
    if (err == aErrNone) return aErrNone;
    // The loader may come up without the module's serial number, under the default one.
    return reconnectRound(true, delayMs);
}

// A missing LOAD reply is taken to mean the link dropped while the loader started. After a
// reconnect the same reply is awaited once more, and either failure is reported as aErrTimeout,
// with the underlying error only in the log.
aErr UpdaterEntity::LoaderStart() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    aErr err = request(val_UPGRADE_LOAD);
    if (err != aErrNone) return err;
    Reply reply;
    if (awaitReply(val_UPGRADE_LOAD, reply) == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    err = _reconnect(timings.reconnectDelayMs);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n",
                 err, aError_GetErrorText(err));
        return aErrTimeout;
    }
    err = awaitReply(val_UPGRADE_LOAD, reply);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
                 aError_GetErrorText(err));
        return aErrTimeout;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return aErrNone;
}

// Only a successful check turns UEI data on; a failure leaves useUEIData as it was, which after
// init is false.
aErr UpdaterEntity::CheckUEIDataSupport() {
    const aErr err =
        module ? module->hasUEI(cmdUPGRADE, kUEIDataOption, getIndex(), kSetAccess) : aErrResource;
    Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", err);
    if (err == aErrNone) useUEIData = true;
    return err;
}

// Reads the protocol features through system entity 0. When their top bit is clear it returns
// aErrNone without changing the link, and it returns aErrConnection when the module has no link to
// switch.
aErr UpdaterEntity::CheckPooledPacketsSupport() {
    if (module == nullptr) return aErrResource;
    SystemClass system;
    system.init(module, 0);
    uint32_t features = 0;
    const aErr err = system.getProtocolFeatures(&features);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", int(features), err);
    if (err != aErrNone) return err;
    if ((features & kPooledPacketsFeature) == 0) return aErrNone;
    Link* link = module->getLink();
    return link ? link->enablePooledPackets(true) : aErrConnection;
}

// The count travels as a 2-byte short, so anything above 0xFFFF is refused before sending. A send
// error comes back as it is, while any bad or missing status reply becomes aErrInvalidOption.
aErr UpdaterEntity::FirmwareWrite(uint32_t count) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
             int(count));
    if (count > 0xFFFF) return aErrParam;
    uint8_t bytes[2];
    aUEI_StoreShort(bytes, uint16_t(count));
    aErr err = request(val_UPGRADE_WRITE, bytes, sizeof(bytes));
    if (err != aErrNone) return err;
    Reply reply;
    err = awaitReply(val_UPGRADE_STATUS, reply);
    if (err != aErrNone || reply.length < 3 || reply.data[2] != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

// After the 4-byte address, the data goes in blockSize pieces, each followed by a WRITE of that
// piece's size. For example, 1004 bytes with a block size of 256 give pieces of 256, 256, 256 and
// 232, and four WRITEs.
aErr UpdaterEntity::FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
    if (block == nullptr || length < 4 || blockSize == 0) {
        Log::log(0, "NETWORK: Failed to transfer firmware\n");
        return aErrParam;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n",
             aUEI_RetrieveInt(block), int(length - 4));
    uint32_t remaining = length - 4;
    const uint8_t* at = block + 4;
    Log::SetTimestamped(false);
    display.display_progress(true);
    // The bar says how many of the block's bytes are done, how fast and how long the rest takes.
    const TransferProgress progress(length - 4);
    aErr err = aErrNone;
    uint32_t blocks = 0;
    while (remaining > 0 && err == aErrNone) {
        const uint32_t piece = std::min<uint32_t>(remaining, blockSize);
        err = _block_transfer(at, piece, blocks);
        if (err != aErrNone) break;
        at += piece;
        remaining -= piece;
        ++blocks;
        // The fraction counts the address bytes in both terms and so reaches 1.0 at the end; after
        // the first piece above it is (1004 − 744) / 1004 ≈ 0.26, while the label counts only data
        // bytes.
        display.update_progress(double(length - remaining) / double(length),
                                progress.Label(length - 4 - remaining).c_str());
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 int(piece), int(remaining), int(length));
        // A failed WRITE ends the loop at the while test, and its error is what the function
        // returns.
        err = FirmwareWrite(piece);
    }
    display.display_progress(false);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", int(length - remaining),
             int(length));
    if (err != aErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
    return err;
}

// The REBOOT send result is returned regardless of how the wait ends. The link is polled every
// rebootPassMs until it drops or the limit is reached, for example at most 6 passes with a 3000 ms
// limit and 500 ms passes.
aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    const aErr result = request(val_UPGRADE_REBOOT);
    uint32_t waited = 0;
    while (module != nullptr && module->isConnected()) {
        // A module that keeps its link after REBOOT must not hold the update forever: after the
        // limit the flow goes on as if the link had dropped.
        if (waited >= timings.rebootWaitLimitMs) {
            Log::log(0, "NETWORK: Link still up %d ms after REBOOT; no longer waiting.\n",
                     int(waited));
            break;
        }
        aTime_MSSleep(timings.rebootPassMs);
        waited += timings.rebootPassMs;
        display.update_spinner(true, "Verifying Update");
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        // With skipRebootWait the loop still sleeps one pass, then leaves without waiting for the
        // link to drop.
        if (skipRebootWait) break;
    }
    display.update_spinner(false, "Verifying Update");
    return result;
}

}  // namespace Quillmet::TessaLine
