/*
 * Builds 40-bit subscription keys from the module, command, option, index and sub-index bytes of a
 * stream packet, decodes stream packets and their samples, and keeps a mutex-guarded table of
 * subscriptions keyed that way. install() puts StreamSubscriptions::filter on the link, and that
 * filter passes every stream packet to take(). take() matches the exact key and each generic
 * wildcard key, records sample values for polling through value(), and queues a copy of the packet
 * for each matching callback. A worker thread started by install() drains that queue and runs the
 * callbacks outside the link's filter. Turning install() off, or destroying the object, stops the
 * worker and frees any queued packets; control_ serializes these lifecycle calls.
 */
#include "LinkStream.h"

#include <bit>

#include "aDefs.h"
#include "aLink.h"
#include "aUEI.h"

namespace Quillmet::TessaLine {

namespace {

constexpr uint8_t kTypeByte = 3;      // payload byte holding the stream type
constexpr uint8_t kSubIndexByte = 4;  // payload byte holding the sub-index, types 5 to 7
constexpr uint8_t kMaxStreamType = 7;

// Bit offset of each element's byte in a key; every other element below the limit checked by
// streamKeyElement takes 32, the sub-index byte.
constexpr unsigned sShift(uint8_t element) {
    switch (element) {
        case Link::STREAM_KEY_MODULE_ADDRESS:
            return 24;
        case Link::STREAM_KEY_CMD:
            return 16;
        case Link::STREAM_KEY_OPTION:
            return 8;
        case Link::STREAM_KEY_INDEX:
            return 0;
        default:
            return 32;
    }
}

// Payload length of a sample of each type (0: no single-packet sample).
constexpr uint8_t kSampleLength[kMaxStreamType + 1] = {0, 14, 15, 17, 0, 15, 16, 18};

// The wildcard bytes of each generic mask, as (sub-index, command, option, index) bits 3..0.
constexpr uint64_t sMaskFromBits(unsigned bits) {
    // For example, bits 3 (option and index) give 0xFFFF, and bits 8 give 0xFF00000000, the
    // sub-index byte.
    uint64_t mask = 0;
    if (bits & 1) mask |= 0xFFull;
    if (bits & 2) mask |= 0xFF00ull;
    if (bits & 4) mask |= 0xFF0000ull;
    if (bits & 8) mask |= 0xFF00000000ull;
    return mask;
}

bool sMatches(uint64_t key, uint8_t module, uint8_t command, uint8_t option, uint8_t index,
              uint8_t subIndex) {
    const uint8_t wanted[] = {module, command, option, index, subIndex};
    for (uint8_t element = 0; element < 5; ++element) {
        // An element equal to kStreamWildcard in the query matches any byte; every other element
        // must equal the key's byte.
        if (wanted[element] != kStreamWildcard && streamKeyElement(key, element) != wanted[element])
            return false;
    }
    return true;
}

// Used by status() to leave out generic subscriptions, whose keys hold wildcard bytes.
bool sHasWildcard(uint64_t key) {
    for (uint8_t element = 0; element < 5; ++element) {
        if (streamKeyElement(key, element) == kStreamWildcard) return true;
    }
    return false;
}

// True for 1, 2, 4, 8, ...: the drop counts worth a trace line.
bool sWorthTracing(uint64_t count) {
    return std::has_single_bit(count);
}

}  // namespace

// --- Keys and packets ---------------------------------------------------------------------------

uint64_t streamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                   uint8_t subIndex) {
    // Layout: sub-index in bits 39..32, module 31..24, command 23..16, option 15..8, index 7..0.
    return static_cast<uint64_t>(subIndex) << 32 | static_cast<uint64_t>(module) << 24 |
           static_cast<uint64_t>(command) << 16 | static_cast<uint64_t>(option) << 8 | index;
}

uint8_t streamKeyElement(uint64_t key, uint8_t element) {
    if (element > Link::STREAM_KEY_SUBINDEX) return 0;
    return static_cast<uint8_t>(key >> sShift(element));
}

// Example: mask 0 uses bits 1, wildcarding the index; mask 2 uses bits 3, wildcarding option and
// index; mask 6 uses bits 7, wildcarding command, option and index.
uint64_t streamKeyMask(uint8_t mask) {
    // Mask n wild-cards the elements of bits n + 1 in (sub-index, command, option, index) order.
    return mask < kStreamGenericMasks ? sMaskFromBits(mask + 1u) : 0;
}

bool streamPacketType(const aPacket* packet, Link::STREAM_PACKET* type) {
    if (!aUEI_isStreamPacket(packet)) return false;
    Link::STREAM_PACKET found;
    // Any byte-sequence or continuation marker makes the packet a bytes packet, whatever byte 3
    // holds.
    if (aUEI_getBytesSequence(packet) != 0 || aUEI_getBytesContinue(packet) != 0) {
        found = Link::STREAM_PACKET_BYTES;
    } else {
        const uint8_t byte = packet->data[kTypeByte];
        if (byte == 0 || byte > kMaxStreamType) return false;
        found = static_cast<Link::STREAM_PACKET>(byte);
    }
    // `type` may be null when only the yes/no answer is wanted.
    if (type) *type = found;
    return true;
}

bool streamTypeHasSubIndex(Link::STREAM_PACKET type) {
    return type >= Link::STREAM_PACKET_BYTE_SUBINDEX && type <= Link::STREAM_PACKET_INT_SUBINDEX;
}

bool isStreamSamplePacket(const aPacket* packet) {
    Link::STREAM_PACKET type;
    if (!streamPacketType(packet, &type) || type == Link::STREAM_PACKET_BYTES) return false;
    // A sample must also have exactly the length listed for its type, so type 4, listed as 0,
    // never counts as a sample.
    return aUEI_getBytesSequence(packet) == 0 && aUEI_getBytesContinue(packet) == 0 &&
           packet->dataSize == kSampleLength[type];
}

aErr streamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                  uint8_t* subIndex) {
    Link::STREAM_PACKET type;
    if (!streamPacketType(packet, &type)) return aErrPacket;
    if (type == Link::STREAM_PACKET_BYTES) return aErrSize;
    if (!isStreamSamplePacket(packet)) return aErrPacket;
    const bool hasSubIndex = streamTypeHasSubIndex(type);
    // Example for an int sample without sub-index: timestamp in bytes 4..11 (high word first),
    // value in bytes 12..15, for a 17-byte packet; sub-index types shift both by one byte.
    const uint8_t* at = &packet->data[kSubIndexByte + (hasSubIndex ? 1 : 0)];
    if (timestamp) {
        *timestamp = static_cast<uint64_t>(aUEI_RetrieveInt(at)) << 32 | aUEI_RetrieveInt(at + 4);
    }
    at += 8;
    if (value) {
        switch (type) {
            case Link::STREAM_PACKET_BYTE:
            case Link::STREAM_PACKET_BYTE_SUBINDEX:
                *value = at[0];
                break;
            case Link::STREAM_PACKET_SHORT:
            case Link::STREAM_PACKET_SHORT_SUBINDEX:
                *value = aUEI_RetrieveShort(at);
                break;
            default:
                *value = aUEI_RetrieveInt(at);
                break;
        }
    }
    if (subIndex) *subIndex = hasSubIndex ? packet->data[kSubIndexByte] : 0;
    return aErrNone;
}

// --- Table --------------------------------------------------------------------------------------

StreamSubscriptions::~StreamSubscriptions() {
    // control_ keeps the shutdown from overlapping an install() call.
    std::lock_guard<std::mutex> control(control_);
    stopWorker();
}

void StreamSubscriptions::subscribe(uint64_t key, Link::streamCallback callback,
                                    void* reference) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Re-subscribing an existing key keeps its stored value and freshness and replaces only the
    // callback and reference.
    auto [entry, added] = table_.try_emplace(key);
    if (added) entry->second.key = key;
    entry->second.callback = std::move(callback);
    entry->second.reference = reference;
}

void StreamSubscriptions::eraseMatching(uint8_t module, uint8_t command, uint8_t option,
                                        uint8_t index, uint8_t subIndex) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Passes false because mutex_ is already held here and activeKeys would otherwise lock it
    // again.
    for (uint64_t key : activeKeys(module, command, option, index, subIndex, false))
        table_.erase(key);
}

bool StreamSubscriptions::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return table_.empty();
}

aErr StreamSubscriptions::value(uint64_t key, uint32_t* value) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = table_.find(key);
    if (found == table_.end()) return aErrNotFound;
    // The last value is written out even when stale; reading clears `fresh`, so a second call
    // without a new sample returns aErrStreamStale.
    if (value) *value = found->second.value;
    if (!found->second.fresh) return aErrStreamStale;
    found->second.fresh = false;
    return aErrNone;
}

std::vector<uint64_t> StreamSubscriptions::activeKeys(uint8_t module, uint8_t command,
                                                      uint8_t option, uint8_t index,
                                                      uint8_t subIndex, bool lock) const {
    std::unique_lock<std::mutex> guard(mutex_, std::defer_lock);
    if (lock) guard.lock();
    std::vector<uint64_t> keys;
    for (const auto& [key, entry] : table_) {
        if (sMatches(key, module, command, option, index, subIndex)) keys.push_back(key);
    }
    return keys;
}

aErr StreamSubscriptions::status(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                 uint8_t subIndex, Link::StreamStatusEntry* entries,
                                 size_t capacity, size_t* count) const {
    // Keys are collected under one lock and then looked up again under a second lock, so entries
    // erased in between are skipped.
    const std::vector<uint64_t> keys = activeKeys(module, command, option, index, subIndex, true);
    std::lock_guard<std::mutex> lock(mutex_);
    size_t copied = 0;
    aErr result = aErrNone;
    for (uint64_t key : keys) {
        if (sHasWildcard(key)) continue;
        auto found = table_.find(key);
        if (found == table_.end()) continue;  // erased in between
        // When `entries` is full, the entries copied so far stay and their number is still
        // reported with aErrSize.
        if (copied == capacity) {
            result = aErrSize;
            break;
        }
        entries[copied++] = Link::StreamStatusEntry{key, found->second.value};
    }
    *count = copied;
    return result;
}

// --- Filter -------------------------------------------------------------------------------------

bool StreamSubscriptions::filter(const aPacket* packet, void* reference) {
    Link::STREAM_PACKET type;
    // Returns true for every stream packet, whether or not any subscription matches it.
    if (!reference || !streamPacketType(packet, &type)) return false;
    static_cast<StreamSubscriptions*>(reference)->take(packet);
    return true;
}

void StreamSubscriptions::take(const aPacket* packet) {
    Link::STREAM_PACKET type = Link::STREAM_PACKET_UNKNOWN;
    streamPacketType(packet, &type);
    // Option and index are masked as in the key, so a packet matches the key built from the same
    // values the subscriber passed.
    const uint8_t subIndex = streamTypeHasSubIndex(type) ? packet->data[kSubIndexByte] : 0;
    const uint64_t exact =
        streamKey(packet->address, packet->data[0], packet->data[1] & ueiOPTION_MASK,
                  packet->data[2] & ueiSPECIFIER_INDEX_MASK, subIndex);
    uint32_t value = 0;
    // Decoded before taking the lock, since it needs only the packet.
    const bool isSample = streamSample(packet, nullptr, &value, nullptr) == aErrNone;

    std::lock_guard<std::mutex> lock(mutex_);
    auto found = table_.find(exact);
    if (found != table_.end()) {
        queueCallback(found->second, packet);
        if (isSample) {
            found->second.value = value;
            found->second.fresh = true;
        }
    }
    bool genericMatched = false;
    for (uint8_t mask = 0; mask < kStreamGenericMasks; ++mask) {
        // A generic key is the exact key with the mask's bytes set to all ones.
        auto generic = table_.find(exact | streamKeyMask(mask));
        if (generic == table_.end()) continue;
        genericMatched = true;
        queueCallback(generic->second, packet);
    }
    // A sample caught only by generic subscriptions creates an exact entry without a callback, so
    // value() can poll it; later packets then take the exact path above.
    if (found == table_.end() && genericMatched && isSample) {
        StreamEntry& entry = table_[exact];
        entry.key = exact;
        entry.value = value;
        entry.fresh = true;
    }
}

void StreamSubscriptions::queueCallback(const StreamEntry& entry, const aPacket* packet) {
    if (!entry.callback) return;
    // The packet is copied because the callback runs on the worker after the filter has returned.
    asyncPacket item{entry.callback, entry.reference, aPacket_Copy(packet)};
    if (item.packet && queue_.push(item)) {
        // Bumping wake_ makes the worker's wait on its old value return.
        wake_.fetch_add(1);
        wake_.notify_one();
        return;
    }
    if (item.packet) aPacket_Destroy(&item.packet);
    // Drops are counted at all times but traced only when the count reaches 1, 2, 4, 8 and so on.
    const uint64_t dropped = dropped_.fetch_add(1) + 1;
    if (sWorthTracing(dropped)) {
        aDefs_Trace(aDEBUG_LINK, "aLink(%u): stream callback queue full, %llu dropped\n", linkId_,
                    static_cast<unsigned long long>(dropped));
    }
}

// --- Worker -------------------------------------------------------------------------------------

void StreamSubscriptions::work() {
    asyncPacket item;
    while (!stop_.load()) {
        // Read before draining, so a push during the drain leaves wake_ different from `seen` and
        // the wait returns at once.
        const uint32_t seen = wake_.load();
        // The stop flag is checked between callbacks, so stopping can leave items queued for
        // stopWorker to free.
        while (!stop_.load() && queue_.pop(item)) {
            item.callback(item.packet, item.reference);
            aPacket_Destroy(&item.packet);
            item = asyncPacket{};
        }
        // Sleeps until the next push or the stop; a push after the drain changed `wake_`.
        wake_.wait(seen);
    }
}

void StreamSubscriptions::startWorker() {
    // Starting again while a worker runs does nothing.
    if (worker_.joinable()) return;
    stop_.store(false);
    worker_ = std::thread([this] { work(); });
}

void StreamSubscriptions::stopWorker() {
    if (worker_.joinable()) {
        stop_.store(true);
        // Without this bump the worker could stay blocked in wake_.wait.
        wake_.fetch_add(1);
        wake_.notify_one();
        worker_.join();
    }
    // The producer is gone (filter removed) and so is the consumer: release what is left.
    asyncPacket item;
    while (queue_.pop(item)) aPacket_Destroy(&item.packet);
    if (dropped_.load() != 0) {
        aDefs_Trace(aDEBUG_LINK, "aLink(%u): %llu stream notifications dropped in all\n", linkId_,
                    static_cast<unsigned long long>(dropped_.load()));
    }
}

aErr StreamSubscriptions::install(uint32_t linkId, bool on) {
    std::lock_guard<std::mutex> control(control_);
    if (on) {
        // A link id of 0 is refused before any state changes.
        if (linkId == 0) return aErrConnection;
        linkId_ = linkId;
        // `this` becomes the filter's reference, so the object must outlive the installed filter.
        const aErr err = aLink_InstallUserPacketFilter(linkId, &StreamSubscriptions::filter, this);
        if (err != aErrNone) return err;
        installed_ = true;
        startWorker();
        return aErrNone;
    }
    // Without an engine link there is no filter to remove, but the table and worker still go.
    const aErr err = linkId == 0 ? aErrConnection
                                 : aLink_InstallUserPacketFilter(linkId, nullptr, nullptr);
    // Even when removing the filter fails, the table is cleared and the worker stopped; the
    // removal error is still returned.
    installed_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        table_.clear();
    }
    stopWorker();
    return err;
}

// Locks control_, so it waits for any install() in progress.
bool StreamSubscriptions::filterInstalled() const {
    std::lock_guard<std::mutex> control(control_);
    return installed_;
}

}  // namespace Quillmet::TessaLine
