#pragma once
// The engine record of a link, the finder through which the engine reaches records by id, and
// the lifecycle the link registry drives, kept out of aLink.h: only the engine (aLink.cpp), the
// registry (aLinkRegistry.cpp) and their tests include this header, so no public header carries
// the engine's mutexes, threads or atomic words.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "aError.h"
#include "aLink.h"
#include "aMutex.h"
#include "aPacket.h"
#include "aPacketLog.h"
#include "aStream.h"
#include "aThread.h"
#include "packetfifo.h"

// Sync states of the input thread.
enum aLinkSyncState : uint8_t {
    kSyncStateIdle = 0,   // in step
    kSyncStateStart = 1,  // a probe burst is due
    kSyncStateByte1 = 2,  // expecting the module address
    kSyncStateByte2 = 3,  // expecting 0x00
    kSyncStateByte3 = 4,  // expecting the same address again
    kSyncStateByte4 = 5,  // expecting 0x00
};

inline constexpr uint16_t aLINK_CHECK = 0xCEED;

// The engine state of one link. Allocated by the registry with its entry, initialised by
// aLink_Init, released by aLink_Release. Fields are grouped by the thread that writes them. The
// two mutexes live as long as the record itself, so an operation that found the link just before
// it was released never locks a destroyed mutex; the destructor frees whatever is left.
struct aLinkRecord {
    aLinkRecord() = default;
    ~aLinkRecord();
    aLinkRecord(const aLinkRecord&) = delete;
    aLinkRecord& operator=(const aLinkRecord&) = delete;

    std::atomic<uint16_t> checkValue{0};  // aLINK_CHECK while initialised
    uint32_t id = 0;

    std::atomic<bool> running{false};  // the pipe threads run while it is set
    std::atomic<uint32_t> status{LINK_NO_STREAM};
    std::atomic<aPacketFifoHandle> incoming{0};
    std::atomic<aPacketFifoHandle> outgoing{0};

    // Lifecycle (init, start, stop, release), serialised by `lifecycle`.
    std::mutex lifecycle;
    aStreamRef stream = nullptr;
    aThreadRef inputThread = nullptr;
    aThreadRef outputThread = nullptr;
    std::atomic<bool> inputReady{false};
    std::atomic<bool> outputReady{false};

    // Input thread only while running.
    aPacket* assembly = nullptr;
    uint8_t syncState = kSyncStateIdle;
    uint8_t syncAddress = 0;  // the module address seen in the first sync byte

    // Packet log. The mutex is published before the log; the log is replaced only under it.
    std::atomic<aPacketLogRef> log{nullptr};
    std::atomic<aMutexRef> logMutex{nullptr};
    std::atomic<uint32_t> logCapacity{0};  // 0: aLINK_LOG_DEFAULT_SIZE
    std::atomic<bool> logEnabled{false};   // recorded only; recording does not consult it

    // User filter, guarded by userFilterMutex.
    aMutexRef userFilterMutex = nullptr;
    aPacketFilterProc userFilter = nullptr;
    void* userFilterReference = nullptr;

    std::atomic<bool> pooled{false};
};

// --- Finding a record by id -------------------------------------------------------------------
// The engine names its links by ids but does not keep them: whoever owns the records (the link
// registry) hands the engine a finder, so the engine depends on nothing above it.

// The initialised or not yet initialised record of the link `id`, held alive by its owner for as
// long as the result is kept; null when no link has that id.
typedef std::shared_ptr<aLinkRecord> (*aLinkRecordFinder)(uint32_t id);

// Installs the finder that every operation by id uses (null: no id is found) and returns the one
// replaced. Until one is installed, every id is unknown.
aLinkRecordFinder aLink_SetRecordFinder(aLinkRecordFinder finder);

// --- Lifecycle (used by the link registry) ----------------------------------------------------

// Initialises the link record of the registered entry `id` with `stream` (which may be null):
// status LINK_STOPPED with a stream or LINK_NO_STREAM without one, new incoming and outgoing
// FIFOs, a new assembly packet, and, the first time, no packet log, no filter, pooled writes off
// and the user-filter mutex. A record initialised before (a reset) keeps its packet log, user
// filter and pooled setting. The record takes `stream` whenever the entry has a record, even when
// initialisation fails (a running link destroys it at once); without one the stream stays the
// caller's. Returns `id`, or 0 when the entry or its record is missing, the link is running, or
// a FIFO, packet or mutex can't be made.
uint32_t aLink_Init(uint32_t id, aStreamRef stream);

// Starts the input and output threads, waits up to 2 s (200 polls, 10 ms apart) until both run
// and the status is LINK_RUNNING, then queues force route on. Returns the force-route result;
// aErrNone at once when already running; aErrParam when there is no link; aErrConnection when
// the link has no stream; aErrResource when a thread can't start (nothing is left running);
// aErrIndexRange when the threads did not come up in time (they keep running; the caller
// destroys the link).
aErr aLink_Start(uint32_t id);

// Stops the threads of `link`: queues force route off (written by the output thread before it
// ends, after everything queued before it), clears running and joins the input thread, then the
// output thread. Status LINK_STOPPED afterwards (LINK_NO_STREAM without a stream). Returns the
// force-route result, aErrNone at once when the link is stopped or stopping, aErrParam for a null
// record, aErrUnknown when a join fails.
aErr aLink_Stop(aLinkRecord* link);

// Removes the user filter of `link`, waiting for a call of it in progress to return: afterwards
// the input thread calls it no more. aErrParam for a null record.
aErr aLink_RemoveUserPacketFilter(aLinkRecord* link);

// Destroys the FIFOs and the stream of a stopped link (a reset replaces them). aErrParam for a
// null record.
aErr aLink_ReleaseTransport(aLinkRecord* link);

// Releases what a stopped link owns: both FIFOs, the assembly packet, the packet log, the user
// filter and the stream; clears the check value (the link is gone for every operation by id).
// Returns the result of destroying the outgoing FIFO (aErrNone normally); aErrParam for a null
// record.
aErr aLink_Release(aLinkRecord* link);
