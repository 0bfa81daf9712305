/*
 * Runs request/reply transfers over a link for numbered store slots and for factory data. Each
 * call builds a Request and hands it to sExchange, which sends it and waits for the first reply
 * that storeSlotReplyFilter or factoryReplyFilter accepts, with the Request itself as the filter's
 * reference. Reply then owns and frees the received packet. A slot transfer opens a handle, moves
 * data in pieces and always tries to close the handle. A factory transfer sends flagged pieces and
 * ends with a close request carrying the byte total. Replies mark an error with the high bit of
 * byte 1 and carry the code in a later byte.
 */
#include "LinkStore.h"

#include <algorithm>
#include <cstring>

#include "aLink.h"
#include "aUEI.h"

namespace Quillmet::TessaLine {

namespace {

constexpr uint8_t kErrorBit = 0x80;
constexpr uint32_t kReplyTimeoutMs = 1000;
constexpr uint32_t kOpenTimeoutMs = 3000;
constexpr uint8_t kNoHandle = 255;
constexpr uint8_t kFactoryFirst = 0x40;
constexpr uint8_t kFactoryWrite = 0x10;
constexpr uint8_t kFactoryClose = 0x20;
constexpr uint8_t kFactorySelectorMask = 0x0F;
constexpr uint8_t kFullFactoryReply = 28;

// What a reply filter matches: the module asked and the request's payload.
struct Request {
    // Matched against the reply's address; payload[0] is the command and payload[1] the sub-code
    // or selector, which the filters also read.
    uint8_t module;
    uint8_t payload[aPACKET_MAX_DATA];
    uint8_t length;
};

// Owns one awaited reply.
struct Reply {
    // Cannot be copied, so each packet is destroyed exactly once; size() and operator[] do no
    // bounds checks, so callers test size() before reading high bytes.
    explicit Reply(aPacket* packet_) : packet(packet_) {}
    ~Reply() {
        if (packet) aPacket_Destroy(&packet);
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    uint8_t size() const { return packet->dataSize; }
    uint8_t operator[](size_t at) const { return packet->data[at]; }
    aPacket* packet;
};

// Sends the request and waits for the reply `filter` accepts. aErrTimeout when none came in time.
aErr sExchange(uint32_t linkId, Request& request, aPacketFilterProc filter, uint32_t timeoutMs,
               aPacket** reply) {
    *reply = nullptr;
    // `request` is non-const because its address becomes the filter's untyped reference. The sent
    // packet is destroyed right after the put, whether or not the put failed.
    aPacket* packet = aPacket_CreateWithData(request.module, request.length, request.payload);
    if (!packet) return aErrResource;
    const aErr err = aLink_PutPacket(linkId, packet);
    aPacket_Destroy(&packet);
    if (err != aErrNone) return err;
    *reply = aLink_AwaitFirst(linkId, filter, &request, timeoutMs);
    return *reply ? aErrNone : aErrTimeout;
}

Request sSlotRequest(uint8_t module, uint8_t subCode, uint8_t first, uint8_t second) {
    Request request{module, {kStoreCommand, subCode, first, second}, 4};
    // Requests that carry a handle send only command, sub-code and handle; lower sub-codes also
    // carry store and slot.
    if (subCode >= kSlotRead) request.length = 3;  // handle requests have no fourth byte
    return request;
}

bool sIsError(const Reply& reply) {
    return (reply[1] & kErrorBit) != 0;
}

// The code of an error reply at `at`; aErrUnknown when the reply is too short to hold it.
aErr sErrorCode(const Reply& reply, uint8_t at) {
    return reply.size() > at ? static_cast<aErr>(reply[at]) : aErrUnknown;
}

// Opens the slot for reading or writing; kNoHandle when no handle came.
uint8_t sOpenSlot(uint32_t linkId, uint8_t module, uint8_t subCode, uint8_t store, uint8_t slot) {
    Request request = sSlotRequest(module, subCode, store, slot);
    aPacket* packet = nullptr;
    // Opening gets the longer timeout (3000 ms rather than 1000 ms).
    if (sExchange(linkId, request, storeSlotReplyFilter, kOpenTimeoutMs, &packet) != aErrNone)
        return kNoHandle;
    Reply reply(packet);
    // The handle sits in reply byte 4, so a reply of fewer than five bytes counts as no handle.
    if (sIsError(reply) || reply.size() < 5) return kNoHandle;
    return reply[4];
}

aErr sCloseSlot(uint32_t linkId, uint8_t module, uint8_t handle) {
    Request request = sSlotRequest(module, kSlotClose, handle, 0);
    aPacket* packet = nullptr;
    const aErr err = sExchange(linkId, request, storeSlotReplyFilter, kReplyTimeoutMs, &packet);
    if (err != aErrNone) return err;
    Reply reply(packet);
    // A close reply must be exactly four bytes, with any error code in byte 3.
    if (reply.size() != 4) return aErrIO;
    return sIsError(reply) ? sErrorCode(reply, 3) : aErrNone;
}

aErr sWritePiece(uint32_t linkId, uint8_t module, uint8_t handle, const uint8_t* data,
                 size_t length) {
    Request request = sSlotRequest(module, kSlotWrite, handle, 0);
    // The piece goes after command, sub-code and handle, so the request length becomes 3 plus the
    // piece length.
    std::memcpy(&request.payload[3], data, length);
    request.length = static_cast<uint8_t>(3 + length);
    aPacket* packet = nullptr;
    const aErr err = sExchange(linkId, request, storeSlotReplyFilter, kReplyTimeoutMs, &packet);
    if (err != aErrNone) return err;
    Reply reply(packet);
    if (reply.size() != 4) return aErrIO;
    if (sIsError(reply)) return sErrorCode(reply, 3);
    // The device echoes an 8-bit wrapping sum of the piece in byte 3; for example, bytes 0x80 and
    // 0x90 sum to 0x110, which wraps to 0x10, so reply[3] must be 0x10.
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
    return reply[3] == sum ? aErrNone : aErrIO;
}

// Appends the data of read replies until `wanted` bytes are in `buffer`.
aErr sReadPieces(uint32_t linkId, uint8_t module, uint8_t handle, uint8_t* buffer, size_t wanted,
                 size_t* got) {
    *got = 0;
    // With `wanted` zero, no request is sent. Bytes of the last reply beyond `wanted` are dropped
    // by the min below.
    while (*got < wanted) {
        Request request = sSlotRequest(module, kSlotRead, handle, 0);
        aPacket* packet = nullptr;
        const aErr err = sExchange(linkId, request, storeSlotReplyFilter, kReplyTimeoutMs, &packet);
        if (err != aErrNone) return err;
        Reply reply(packet);
        // Read data starts at byte 3, so a reply of three bytes or fewer carries nothing.
        if (reply.size() <= 3) return aErrUnknown;
        if (sIsError(reply)) return sErrorCode(reply, 3);
        const size_t piece = std::min<size_t>(reply.size() - 3u, wanted - *got);
        std::memcpy(buffer + *got, &reply.packet->data[3], piece);
        *got += piece;
    }
    return aErrNone;
}

// The close request of a factory transfer and its reply.
aErr sFactoryClose(uint32_t linkId, uint8_t module, size_t total) {
    Request request{module, {kFactoryCommand, kFactoryClose, 0, 0}, 4};
    // The total goes into bytes 2 and 3 as a 16-bit value.
    aUEI_StoreShort(&request.payload[2], static_cast<uint16_t>(total));
    aPacket* packet = nullptr;
    const aErr err = sExchange(linkId, request, factoryReplyFilter, kReplyTimeoutMs, &packet);
    if (err != aErrNone) return err;
    Reply reply(packet);
    // Only a three-byte reply with the error bit set is a failure; any other accepted reply counts
    // as success.
    if (reply.size() == 3 && sIsError(reply)) return sErrorCode(reply, 2);
    return aErrNone;
}

}  // namespace

bool storeSlotReplyFilter(const aPacket* packet, void* reference) {
    const auto* request = static_cast<const Request*>(reference);
    if (!packet || !request || packet->address != request->module) return false;
    if (packet->dataSize <= 3 || packet->data[0] != kStoreCommand) return false;
    const uint8_t subCode = request->payload[1];
    // The error bit is masked off so that error replies still match their request.
    if ((packet->data[1] & ~kErrorBit) != subCode) return false;
    // Open, size and other slot queries echo store and slot in bytes 2 and 3; handle requests echo
    // only the handle in byte 2.
    if (subCode <= kSlotOpenWrite)
        return packet->data[2] == request->payload[2] && packet->data[3] == request->payload[3];
    return packet->data[2] == request->payload[2];
}

bool factoryReplyFilter(const aPacket* packet, void* reference) {
    const auto* request = static_cast<const Request*>(reference);
    if (!packet || !request || packet->address != request->module) return false;
    if (packet->dataSize <= 1 || packet->data[0] != kFactoryCommand) return false;
    // Only the selector's low nibble is compared, so the first, write and close flags in the
    // request do not need to be echoed.
    return (packet->data[1] & ~kErrorBit) == (request->payload[1] & kFactorySelectorMask);
}

aErr storeSlotQuery(uint32_t linkId, uint8_t module, uint8_t subCode, uint8_t store, uint8_t slot,
                    size_t* value) {
    if (!value) return aErrParam;
    Request request = sSlotRequest(module, subCode, store, slot);
    aPacket* packet = nullptr;
    const aErr err = sExchange(linkId, request, storeSlotReplyFilter, kReplyTimeoutMs, &packet);
    if (err != aErrNone) return err;
    Reply reply(packet);
    // Error code is taken from byte 4 here, not byte 3 as for handle replies.
    if (sIsError(reply)) return sErrorCode(reply, 4);
    // The value is the 16-bit number in bytes 4 and 5, so the reply must be exactly six bytes.
    if (reply.size() != 6) return aErrUnknown;
    *value = aUEI_RetrieveShort(&reply.packet->data[4]);
    return aErrNone;
}

aErr storeSlotWrite(uint32_t linkId, uint8_t module, uint8_t store, uint8_t slot,
                    const uint8_t* data, size_t length) {
    // A null `data` is accepted only for zero length, which opens and closes the slot without
    // writing.
    if (!data && length) return aErrParam;
    const uint8_t handle = sOpenSlot(linkId, module, kSlotOpenWrite, store, slot);
    if (handle == kNoHandle) return aErrMedia;
    aErr result = aErrNone;
    // Sends pieces of at most kStoreWritePiece bytes and stops at the first piece that fails.
    for (size_t at = 0; result == aErrNone && at < length; at += kStoreWritePiece) {
        result = sWritePiece(linkId, module, handle, data + at,
                             std::min(length - at, kStoreWritePiece));
    }
    // Close is attempted even after a failed piece; the piece error takes priority over the close
    // result.
    const aErr closed = sCloseSlot(linkId, module, handle);
    return result != aErrNone ? result : closed;
}

aErr storeSlotRead(uint32_t linkId, uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                   size_t capacity, size_t* count) {
    if (!buffer || !count) return aErrParam;
    size_t size = 0;
    // The slot size is queried first so that reading stops at min(capacity, size).
    aErr result = storeSlotQuery(linkId, module, kSlotSize, store, slot, &size);
    if (result != aErrNone) return result;
    const uint8_t handle = sOpenSlot(linkId, module, kSlotOpenRead, store, slot);
    if (handle == kNoHandle) return aErrMedia;
    size_t got = 0;
    result = sReadPieces(linkId, module, handle, buffer, std::min(capacity, size), &got);
    const aErr closed = sCloseSlot(linkId, module, handle);
    if (result != aErrNone) return result;
    if (closed != aErrNone) return closed;
    *count = got;
    // Example: with capacity 10 and a slot of 25 bytes, 10 bytes are read, `count` becomes 10 and
    // aErrOverrun is returned. `count` is left untouched when the read or the close fails.
    return size > capacity ? aErrOverrun : aErrNone;
}

aErr factoryDataRead(uint32_t linkId, uint8_t module, uint8_t selector, uint8_t* buffer,
                     size_t capacity, size_t* count) {
    if (!buffer || !count) return aErrParam;
    const uint8_t kind = selector & kFactorySelectorMask;
    size_t got = 0;
    aErr result = aErrNone;
    bool first = true;
    uint8_t lastSize = kFullFactoryReply;
    // A reply of exactly 28 bytes (26 data bytes) means more may follow, and a shorter one ends
    // the transfer. For example, 60 bytes arrive as replies of 28, 28 and 10 bytes, giving 26 + 26
    // + 8.
    while (result == aErrNone && lastSize == kFullFactoryReply) {
        // Only the first request of the transfer carries kFactoryFirst.
        Request request{module, {kFactoryCommand, static_cast<uint8_t>(kind | (first ? kFactoryFirst : 0))}, 2};
        first = false;
        aPacket* packet = nullptr;
        result = sExchange(linkId, request, factoryReplyFilter, kReplyTimeoutMs, &packet);
        if (result != aErrNone) break;
        Reply reply(packet);
        lastSize = reply.size();
        if (reply.size() < 2) {
            result = aErrUnknown;
        } else if (sIsError(reply)) {
            result = sErrorCode(reply, 2);
        } else if (got + (reply.size() - 2u) >= capacity) {
            // The buffer must be larger than the data.
            result = aErrOverrun;
        } else {
            std::memcpy(buffer + got, &reply.packet->data[2], reply.size() - 2u);
            got += reply.size() - 2u;
        }
    }
    // The close is sent with the bytes received so far, even after an error.
    const aErr closed = sFactoryClose(linkId, module, got);
    if (result != aErrNone) return result;
    if (closed != aErrNone) return closed;
    *count = got;
    return aErrNone;
}

aErr factoryDataWrite(uint32_t linkId, uint8_t module, uint8_t selector, const uint8_t* data,
                      size_t length) {
    if (!data && length) return aErrParam;
    const uint8_t kind = selector & kFactorySelectorMask;
    aErr result = aErrNone;
    // Each piece carries kFactoryWrite, and only the piece at offset 0 also carries kFactoryFirst.
    // With zero length, only the close is sent.
    for (size_t at = 0; result == aErrNone && at < length; at += kFactoryPiece) {
        const size_t piece = std::min(length - at, kFactoryPiece);
        const uint8_t flags = static_cast<uint8_t>(kFactoryWrite | (at == 0 ? kFactoryFirst : 0));
        Request request{module, {kFactoryCommand, static_cast<uint8_t>(kind | flags)},
                        static_cast<uint8_t>(2 + piece)};
        std::memcpy(&request.payload[2], data + at, piece);
        aPacket* packet = nullptr;
        result = sExchange(linkId, request, factoryReplyFilter, kReplyTimeoutMs, &packet);
        if (result != aErrNone) break;
        Reply reply(packet);
        if (sIsError(reply)) {
            result = sErrorCode(reply, 2);
        } else if (reply.size() != 2) {
            result = aErrSize;
        }
    }
    // The requested length, not the amount acknowledged, is reported in the close.
    const aErr closed = sFactoryClose(linkId, module, length);
    return result != aErrNone ? result : closed;
}

}  // namespace Quillmet::TessaLine
