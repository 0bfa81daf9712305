// Fuzzes the link engine's packet assembly with arbitrary bytes from a module or network peer.
//
// A real engine link (registry entry, input and output threads) reads the input through a stream
// that hands out the bytes once the link runs. Besides memory safety it checks what the engine
// promises: every queued packet has a non-zero even address and at most 28 payload bytes; and
// when the bytes are a clean sequence of packets (so the engine never has to synchronise), the
// incoming queue holds exactly the packets that are not heartbeats, in order, and every
// heartbeat was answered.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aLinkInternal.h"
#include "aLinkRegistry.h"
#include "aPacket.h"
#include "aStream.h"
#include "packetfifo.h"

namespace {

void Check(bool condition) {
    if (!condition) abort();
}

struct WirePacket {
    uint8_t address = 0;
    std::vector<uint8_t> payload;
    bool operator==(const WirePacket&) const = default;
};

// The far end: holds the module's bytes back until opened, records what the host writes.
struct FeedState {
    std::vector<uint8_t> input;
    std::atomic<size_t> position{0};
    std::atomic<bool> open{false};
    std::atomic<bool> drained{false};
    std::atomic<bool> interrupted{false};
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<uint8_t> written;  // under mutex
};

aErr sGet(uint8_t* byte, void* state) {
    auto* feed = static_cast<FeedState*>(state);
    if (feed->interrupted || !feed->open) return aErrNotReady;
    const size_t at = feed->position;
    if (at >= feed->input.size()) {
        feed->drained = true;
        return aErrNotReady;
    }
    *byte = feed->input[at];
    feed->position = at + 1;
    return aErrNone;
}

aErr sWait(uint32_t msTimeout, void* state) {
    auto* feed = static_cast<FeedState*>(state);
    std::unique_lock<std::mutex> lock(feed->mutex);
    const bool ready = feed->wake.wait_for(lock, std::chrono::milliseconds(msTimeout), [&] {
        return feed->interrupted || (feed->open && feed->position < feed->input.size());
    });
    return ready && !feed->interrupted ? aErrNone : aErrTimeout;
}

aErr sInterrupt(bool interrupted, void* state) {
    auto* feed = static_cast<FeedState*>(state);
    {
        std::lock_guard<std::mutex> lock(feed->mutex);
        feed->interrupted = interrupted;
    }
    feed->wake.notify_all();
    return aErrNone;
}

aErr sWrite(const uint8_t* bytes, size_t length, void* state) {
    auto* feed = static_cast<FeedState*>(state);
    std::lock_guard<std::mutex> lock(feed->mutex);
    feed->written.insert(feed->written.end(), bytes, bytes + length);
    return aErrNone;
}

aErr sPut(const uint8_t* byte, void* state) {
    return sWrite(byte, 1, state);
}

aErr sRemove(void*) {
    return aErrNone;  // the harness owns the state
}

// The packets of `bytes` when they are a clean sequence of packets (addresses non-zero and even,
// lengths at most 28, nothing left over); false otherwise.
bool sSplitPackets(const std::vector<uint8_t>& bytes, std::vector<WirePacket>* packets) {
    size_t at = 0;
    while (at < bytes.size()) {
        if (at + 2 > bytes.size()) return false;
        const uint8_t address = bytes[at], length = bytes[at + 1];
        if (address == 0 || address % 2 != 0 || length > aPACKET_MAX_DATA) return false;
        if (at + 2 + length > bytes.size()) return false;
        packets->push_back({address, {bytes.begin() + at + 2, bytes.begin() + at + 2 + length}});
        at += 2 + length;
    }
    return true;
}

bool sIsHeartbeat(const WirePacket& packet) {
    return packet.payload.size() == 2 && packet.payload[0] == aLINK_HEARTBEAT_COMMAND;
}

bool sContains(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // At most 999 packets, so that the incoming queue never overflows (that has its own status).
    if (size > 2 * (aPACKETFIFO_LIMIT - 1)) return 0;
    FeedState feed;
    feed.input.assign(data, data + size);

    aStreamRef stream = aStream_Create(sGet, sPut, sWrite, sRemove, &feed);
    Check(stream != nullptr);
    aStream_SetWait(stream, sWait);
    aStream_SetInterrupt(stream, sInterrupt);

    uint32_t id = aLinkRegistry_Register(0x00F022ED, 0, 0, USB);
    Check(id != 0);
    Check(aLinkRegistry_ChangeUseCount(id, 1, nullptr) == aErrNone);
    Check(aLink_Init(id, stream) == id);
    Check(aLink_Start(id) == aErrNone);

    {
        std::lock_guard<std::mutex> lock(feed.mutex);
        feed.open = true;
    }
    feed.wake.notify_all();
    while (!feed.drained) std::this_thread::sleep_for(std::chrono::microseconds(200));

    std::vector<WirePacket> received;
    while (aPacket* packet = aLink_GetPacket(id)) {
        Check(packet->address != 0 && packet->address % 2 == 0);
        Check(packet->dataSize <= aPACKET_MAX_DATA);
        received.push_back({packet->address, {packet->data, packet->data + packet->dataSize}});
        aPacket_Destroy(&packet);
    }
    const uint32_t status = aLink_GetStatus(id);
    Check(aLink_Destroy(&id) == aErrNone);  // joins both threads: everything written is recorded

    std::vector<WirePacket> sent;
    if (sSplitPackets(feed.input, &sent)) {
        Check(status == LINK_RUNNING);
        std::vector<WirePacket> expected;
        for (const WirePacket& packet : sent) {
            if (!sIsHeartbeat(packet)) {
                expected.push_back(packet);
                continue;
            }
            const uint8_t answer[] = {packet.address, 2, aLINK_HEARTBEAT_COMMAND,
                                      static_cast<uint8_t>(packet.payload[1] + 2)};
            Check(sContains(feed.written, {answer, answer + sizeof answer}));
        }
        Check(received == expected);
    }
    return 0;
}
