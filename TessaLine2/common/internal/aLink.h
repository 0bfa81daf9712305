#pragma once
// Link engine: turns a byte stream to a module into two packet queues.
//
// Per link, an input thread reads the stream byte by byte, keeps it in step with the packet
// boundaries (synchronisation), assembles packets, answers the module's heartbeats, offers each
// packet to an optional user filter and queues the rest on the incoming FIFO; an output thread
// takes packets from the outgoing FIFO and writes them to the stream, one by one or pooled into
// blocks of up to 4096 bytes. Links are named by the ids of the link registry (aLinkRegistry.h),
// which owns the link records and hands the engine the finder (aLinkInternal.h) through which
// every operation below finds its link by id first.
//
// Wire format (both directions, every transport): address, length n (0 to 28), n payload bytes;
// no start marker, no checksum, no escaping. Packet boundaries are found again after any
// disturbance by a burst of identify probes that the module answers with empty packets.
//
// Pacing: the input thread never spins. When the stream has no byte, it waits for readability
// through the stream's wait operation (aStream_WaitReadable) for at most aLINK_INPUT_WAIT_MS
// before reading again, so an idle link costs next to no processor time and, while a module does
// not answer, probe bursts go out at most once per wait. Streams without a wait operation pace
// the thread through their own blocking get.
//
// Threads: any thread may call any operation on a link that exists. Status, running and ready
// flags are atomic words; the user filter is installed and called under the user-filter mutex;
// the packet log is touched only under its log mutex (the engine record, aLinkInternal.h).
// Callers must not destroy a link (through the registry) while another thread still uses it.
//
// Ownership: packets handed out by the Get and Await operations belong to the caller, who
// releases them with aPacket_Destroy; PutPacket queues a copy.

#include <cstdint>

#include "aDefs.h"
#include "aError.h"
#include "aPacket.h"
#include "aStream.h"
#include "packetfifo.h"

// Link commands: odd addresses that the host sends to the module at the near end.
inline constexpr uint8_t aLINK_PROBE_ADDRESS = 0xAD;  // identify probe, length 0
inline constexpr uint8_t cmdFORCEROUTE = 0xAF;        // force route, length 1, payload 1 on / 0 off

// Heartbeats: length 2, payload 0x00 then x; the host answers 0x00, x + 2.
inline constexpr uint8_t aLINK_HEARTBEAT_COMMAND = 0x00;
inline constexpr uint8_t aLINK_HEARTBEAT_ANSWER_OFFSET = 2;

// Number of identify probes in one synchronisation burst.
inline constexpr int aLINK_SYNC_BURST = 6;

// Longest wait of the input thread for a readable stream before it reads again.
inline constexpr uint32_t aLINK_INPUT_WAIT_MS = 25;

// Largest block a pooled write carries.
inline constexpr size_t aLINK_POOL_BLOCK = 4096;

// Packet log: record tags, default capacity and the largest capacity accepted.
inline constexpr uint8_t aLINK_LOG_OUTGOING = 1;
inline constexpr uint8_t aLINK_LOG_INCOMING = 2;
inline constexpr uint8_t aLINK_LOG_TEXT = 3;
inline constexpr uint32_t aLINK_LOG_DEFAULT_SIZE = 65536;
inline constexpr int32_t aLINK_LOG_MAX_SIZE = 0x4000000;

// --- Operations by id ------------------------------------------------------------------------

// Forces a synchronisation: status LINK_SYNCING, then up to 2 s (200 polls, 10 ms apart) for
// LINK_RUNNING. In both cases the outgoing FIFO is then emptied, and after a 100 ms pause the
// incoming FIFO too (the answers to the probes). aErrNone when the link got in step, aErrNotReady
// when not, or at once when the link is not running; aErrParam when there is no link.
aErr aLink_Sync(uint32_t id);

// Queues the force-route command with payload `on` (0 or 1). aErrNotFound when the id is not
// registered; aErrParam when it has no initialised record; aErrMemory when the packet can't be
// made; else the put result.
aErr aLink_ForceRoute(uint32_t id, uint8_t on);

// The status of the link; LINK_NO_STREAM when there is no link.
uint32_t aLink_GetStatus(uint32_t id);

// Queues a copy of `packet` on the outgoing FIFO. aErrParam when there is no link; otherwise the
// put result (aErrParam for an invalid packet).
aErr aLink_PutPacket(uint32_t id, const aPacket* packet);

// The incoming FIFO operations (packetfifo.h); null, or 0 removed, when there is no link.
aPacket* aLink_GetPacket(uint32_t id);
aPacket* aLink_AwaitPacket(uint32_t id, uint32_t msTimeout);
aPacket* aLink_GetFirst(uint32_t id, aPacketFilterProc proc, void* reference);
size_t aLink_DrainPackets(uint32_t id, aPacketFilterProc proc, void* reference);

// Waits up to `msTimeout` ms for the first incoming packet `proc` accepts, but only while the link
// runs in status LINK_RUNNING: null at once when it is not (a link that is synchronising has no
// answers to give), on time-out, or when the link stops. A status change during the wait is
// noticed when the current FIFO wait ends. Null also for a null `proc` or when there is no link.
aPacket* aLink_AwaitFirst(uint32_t id, aPacketFilterProc proc, void* reference, uint32_t msTimeout);

// Installs the user filter (null removes it), under the user-filter mutex. The input thread calls
// it for every complete incoming packet, heartbeats included; the packet is valid only during the
// call, and a true result consumes it. The filter must not install filters itself (that call
// returns aErrDuplicate). aErrParam when there is no link.
aErr aLink_InstallUserPacketFilter(uint32_t id, aPacketFilterProc proc, void* reference);

// Switches pooled writes on or off. aErrParam when there is no link.
aErr aLink_EnablePooledPackets(uint32_t id, bool on);

// --- Packet debug log ------------------------------------------------------------------------
// Records of outgoing packets (tag aLINK_LOG_OUTGOING; a pooled block records its first packet),
// incoming packets (aLINK_LOG_INCOMING) and callers' texts, in a ring that drops the oldest
// records when full (aPacketLog.h). Recording goes on while the log exists, enabled or not.

// Records the capacity for a later enable; a negative size is taken as 0 (the default).
// aErrParam when there is no link or `size` exceeds aLINK_LOG_MAX_SIZE; aErrBusy once the log
// exists.
aErr aLink_PacketDebug_SetLogSize(uint32_t id, int32_t size);

// Creates the log (once) with the recorded capacity, and its mutex, and marks it enabled.
// aErrParam when there is no link; aErrResource when the log or mutex can't be made.
aErr aLink_PacketDebug_Enable(uint32_t id);

// Marks the log disabled. aErrParam when there is no link; aErrNotReady when no log exists.
aErr aLink_PacketDebug_Disable(uint32_t id);

// Takes the oldest record (aPacketLog_Get: `*length` is the buffer size on entry; aErrNotFound
// when empty; aErrOverrun when the record is longer than the buffer). aErrParam when there is no
// link; aErrNotReady when no log exists.
aErr aLink_PacketDebug_Read(uint32_t id, uint8_t* tag, uint32_t* length, uint8_t* buffer);

// Adds a record (aPacketLog_Put). aErrParam when there is no link; aErrNotReady when no log
// exists.
aErr aLink_PacketDebug_Write(uint32_t id, uint8_t tag, uint32_t length, const uint8_t* bytes);
