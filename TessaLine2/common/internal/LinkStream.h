#pragma once
// Stream subscriptions of one Link: the stream key and packet helpers, the subscription table,
// the filter that takes stream packets out of the engine link's incoming queue, and the worker
// thread that runs subscribers' callbacks.
//
// Internal header: only Link.cpp and the library's tests include it. Users see the operations on
// Link (Link.h); the mutex, the ring and the worker thread stay here.
//
// Stream packet (payload bytes; values and time stamp big-endian):
//   command, option, specifier (0x40 | index), type, [sub-index,] time stamp (8), value, trailer
// with a value of 1, 2 or 4 bytes by type; type 4 is a multi-packet byte transfer.
//
// Threads and ownership:
//  - The table is guarded by `mutex_`; the filter (engine input thread), subscribers and readers
//    (caller threads) all take it.
//  - The callback ring has exactly one producer, the filter on the engine's input thread, and one
//    consumer, the worker. The producer never waits: when the ring is full the notification is
//    dropped and counted.
//  - Callbacks run on the worker thread only, with a copy of the packet that the worker owns.
//  - install(), start and stop of the worker are serialised by `control_`. Removing the filter
//    goes through the engine's user-filter mutex, so once install(…, false) returns, the filter
//    runs no more and the worker can be stopped and the ring drained safely.
//  - A callback must not subscribe or unsubscribe on its own link (stopping the worker from the
//    worker would wait for itself).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Link.h"
#include "aPacket.h"

namespace Quillmet::TessaLine {

inline constexpr uint8_t kStreamWildcard = 255;
inline constexpr uint16_t kStreamQueueSlots = 500;
inline constexpr uint8_t kStreamGenericMasks = 15;

// Builds the 40-bit key: sub-index in bits 32-39, module 24-31, command 16-23, option 8-15,
// index 0-7.
uint64_t streamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                   uint8_t subIndex);
// One element of a key by its Link::STREAM_KEY number; 0 for an unknown number.
uint8_t streamKeyElement(uint64_t key, uint8_t element);
// Generic mask 0 to 14 (wildcard bytes over index, option, command and sub-index, never the
// module); 0 for any other number.
uint64_t streamKeyMask(uint8_t mask);

// The type of a stream packet: false for a packet that is not a stream packet or has no type.
bool streamPacketType(const aPacket* packet, Link::STREAM_PACKET* type);
bool streamTypeHasSubIndex(Link::STREAM_PACKET type);
// A typed stream packet with sequence 0, no more-follows bit and the length of its type.
bool isStreamSamplePacket(const aPacket* packet);
// Reads time stamp, value and sub-index of a sample (null outputs are skipped). aErrPacket for a
// packet that is not a typed stream packet or not a well-formed sample; aErrSize for type 4.
aErr streamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subIndex);

// A ring of N slots, N - 1 usable, for exactly one producer thread and one consumer thread.
// push() is called by the producer only, pop() by the consumer only.
template <typename T, uint16_t N>
class LocklessQueue_SPSC {
    static_assert(N >= 2, "a ring needs two slots");

  public:
    // False when the ring is full (the element is left with the caller).
    bool push(T& element) {
        const uint16_t head = head_.load();
        const uint16_t next = sNext(head);
        if (next == tail_.load()) return false;
        slots_[next] = std::move(element);
        head_.store(next);
        return true;
    }
    // False when the ring is empty.
    bool pop(T& element) {
        const uint16_t tail = tail_.load();
        if (tail == head_.load()) return false;
        const uint16_t next = sNext(tail);
        element = std::move(slots_[next]);
        tail_.store(next);
        return true;
    }

  private:
    static uint16_t sNext(uint16_t i) { return static_cast<uint16_t>(i + 1 == N ? 0 : i + 1); }

    std::array<T, N> slots_{};
    std::atomic<uint16_t> head_{0};  // written by the producer
    std::atomic<uint16_t> tail_{0};  // written by the consumer
};

// The latest state of one subscribed (or filter-created) key.
struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false;  // a value arrived since it was last read
    Link::streamCallback callback;
    void* reference = nullptr;
    uint32_t value = 0;
};

// One queued notification: the callback, its reference and a packet copy the holder owns.
struct asyncPacket {
    Link::streamCallback callback;
    void* reference = nullptr;
    aPacket* packet = nullptr;
};

class StreamSubscriptions {
  public:
    StreamSubscriptions() = default;
    // Stops the worker and releases queued packets. The filter must already be removed.
    ~StreamSubscriptions();
    StreamSubscriptions(const StreamSubscriptions&) = delete;
    StreamSubscriptions& operator=(const StreamSubscriptions&) = delete;

    // --- Table (caller threads) ------------------------------------------------------------
    // Adds `key` (not fresh, value 0) or replaces the callback and reference of its entry.
    void subscribe(uint64_t key, Link::streamCallback callback, void* reference);
    // Erases every key matching the five elements (255 matches anything).
    void eraseMatching(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                       uint8_t subIndex);
    bool empty() const;
    // aErrNotFound for an absent key; else the value, aErrNone when fresh (the flag is cleared)
    // and aErrStreamStale when not.
    aErr value(uint64_t key, uint32_t* value);
    // Every key in the table whose elements equal the arguments or where the argument is 255.
    std::vector<uint64_t> activeKeys(uint8_t module, uint8_t command, uint8_t option,
                                     uint8_t index, uint8_t subIndex, bool lock) const;
    // Copies key and value of every matching key without wildcard elements. aErrSize when more
    // such keys exist than `capacity` (the first `capacity` are copied).
    aErr status(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subIndex,
                Link::StreamStatusEntry* entries, size_t capacity, size_t* count) const;

    // --- Filter and worker -----------------------------------------------------------------
    // On: installs the filter on engine link `linkId` and starts the worker if none runs. Off:
    // removes the filter, empties the table and stops the worker (its thread has ended on
    // return and undelivered notifications are released). The engine's result.
    aErr install(uint32_t linkId, bool on);
    bool filterInstalled() const;
    // The engine link's user filter; `reference` is the StreamSubscriptions.
    static bool filter(const aPacket* packet, void* reference);
    // Notifications dropped because the ring was full, since construction.
    uint64_t dropped() const { return dropped_.load(); }

  private:
    void queueCallback(const StreamEntry& entry, const aPacket* packet);  // mutex_ held
    void take(const aPacket* packet);
    void work();
    void startWorker();  // control_ held
    void stopWorker();   // control_ held

    mutable std::mutex mutex_;               // guards table_
    std::map<uint64_t, StreamEntry> table_;  // guarded by mutex_

    mutable std::mutex control_;  // serialises install, worker start and stop
    bool installed_ = false;
    uint32_t linkId_ = 0;  // the engine link the filter sits on, for trace lines
    std::thread worker_;
    LocklessQueue_SPSC<asyncPacket, kStreamQueueSlots> queue_;
    std::atomic<uint32_t> wake_{0};  // bumped after every push and for the stop
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace Quillmet::TessaLine
