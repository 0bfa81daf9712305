#pragma once
/// @file
/// Definitions shared by the device library and the application: model names, transport kinds and
/// the library's trace switches.
///
/// Threads: every call may be made from any thread at any time. Errors: none of them fails.

#include <cstdint>

#include "aExport.h"

/// Transport of a link.
enum linkType : uint32_t {
    INVALID = 0,  ///< no transport; to the application's discovery: every transport
    USB = 1,
    TCPIP = 2,
    SERIAL = 3,
    AWEAVE = 4,  ///< through a link server that owns the module's real link
};

/// Status of a link (Link::getStatus, Module::getStatus).
enum aLinkStatus : uint32_t {
    LINK_STOPPED = 0,       ///< initialised with a stream, threads not running; also after a stop
    LINK_STARTING = 1,      ///< start requested, threads starting
    LINK_RUNNING = 2,       ///< input thread running and in step with the module
    LINK_STOPPING = 3,      ///< stop in progress
    LINK_SYNCING = 4,       ///< synchronisation in progress
    LINK_NO_STREAM = 5,     ///< no stream; also the status of an id that has no link
    IO_ERROR = 6,           ///< a read error of the stream; until a sync completes or a restart
    LINK_PACKET_ERROR = 8,  ///< a complete incoming packet was refused by the incoming FIFO
};

/// Display name of a model number; "Unknown" for any number not in the model table. Never null.
TESSALINE2_API const char* aDefs_GetModelName(uint32_t model);

/// Library trace switches, off at start. A library module prints a trace line only while tracing
/// is enabled and its own area bit (aDebugArea) is set in `areas`. May be called from any thread
/// at any time, also while link threads trace.
TESSALINE2_API void aDefs_SetTrace(bool enabled, uint32_t areas);

enum aDebugArea : uint32_t {
    aDEBUG_LINK = 0x1,       ///< link creation, registry, start/stop, reset, sync, pipe threads
    aDEBUG_PACKET = 0x2,     ///< every packet in and out, heartbeat back channel
    aDEBUG_SERVER = 0x4,     ///< link server
    aDEBUG_MULTICAST = 0x8,  ///< multicast sockets
    aDEBUG_DISCOVERY = 0x10,
    aDEBUG_CLIENT = 0x20,  ///< client stream to a link server
    aDEBUG_MODULE = 0x40,  ///< the module object's automatic network set-up
    aDEBUG_BEACON = 0x200,
    aDEBUG_USB = 0x400,
};

/// True when trace output of `area` is switched on.
TESSALINE2_API bool aDefs_DebugOn(uint32_t area);

/// Prints one trace line to standard output (and flushes it) when `area` is switched on.
TESSALINE2_API void aDefs_Trace(uint32_t area, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
