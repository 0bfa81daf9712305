#pragma once
/// @file
/// Library-wide error code. Every library operation returns one; aErrNone is success.
///
/// Threads: the two calls read constant tables only and may be made from any thread. Errors:
/// they never fail; a code they do not know reads as aErrUnknown.

#include <cstdint>

#include "aExport.h"

enum aErr : uint32_t {
    aErrNone = 0,
    aErrMemory = 1,
    aErrParam = 2,
    aErrNotFound = 3,
    aErrFileNameLength = 4,
    aErrBusy = 5,
    aErrIO = 6,
    aErrMode = 7,
    aErrWrite = 8,
    aErrRead = 9,
    aErrEOF = 10,
    aErrNotReady = 11,
    aErrPermission = 12,
    aErrRange = 13,
    aErrSize = 14,
    aErrOverrun = 15,
    aErrParse = 16,
    aErrConfiguration = 17,
    aErrTimeout = 18,
    aErrInitialization = 19,
    aErrVersion = 20,
    aErrUnimplemented = 21,
    aErrDuplicate = 22,
    aErrCancel = 23,
    aErrPacket = 24,
    aErrConnection = 25,
    aErrIndexRange = 26,
    aErrShortCommand = 27,
    aErrInvalidEntity = 28,
    aErrInvalidOption = 29,
    aErrResource = 30,
    aErrMedia = 31,
    aErrAsyncReturn = 32,
    aErrStreamStale = 33,
    aErrUnknown = 34,
};

inline constexpr uint32_t aErrCount = 35;

/// Name of the code ("aErrParam"); any value above aErrUnknown gives "aErrUnknown". Never null.
TESSALINE2_API const char* aError_GetErrorText(aErr err);

/// Description of the code ("Invalid parameter"); any value above aErrUnknown gives
/// "Unknown error". Never null.
TESSALINE2_API const char* aError_GetErrorDescription(aErr err);
