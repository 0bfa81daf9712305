#pragma once
// Store-slot and factory-data transfers over an engine link: the module's system protocol for
// whole slots of its stores (command 4) and for its factory data (command 0x5E), as raw packets.
// Link.cpp offers them as Link operations; tests may call them directly.
//
// Store protocol (payload bytes; 16-bit values big-endian). Every reply echoes the request's first
// bytes; an error reply carries the sub-code | 0x80 and an aErr code (byte 4 for sub-codes 1 to 4,
// byte 3 for 6 to 8):
//   1 capacity   4, 1, store, slot          -> 4, 1, store, slot, capacity (2)
//   2 size       4, 2, store, slot          -> 4, 2, store, slot, bytes in use (2)
//   3/4 open     4, 3|4, store, slot        -> 4, 3|4, store, slot, handle  (3 read, 4 write)
//   6 read       4, 6, handle               -> 4, 6, handle, data bytes
//   7 write      4, 7, handle, 1..25 bytes  -> 4, 7, handle, sum of the bytes modulo 256
//   8 close      4, 8, handle               -> 4, 8, handle, status
// Factory data (selector in the low 4 bits of byte 1; 0x40 marks the first request of a transfer,
// 0x10 every write, 0x20 alone the close):
//   read         0x5E, selector [| 0x40]            -> 0x5E, selector, up to 26 bytes
//   write        0x5E, selector | 0x10 [| 0x40], up to 26 bytes -> 0x5E, selector
//   close        0x5E, 0x20, byte count (2)         -> 0x5E, 0x00 [, code]
//   error reply  0x5E, byte 1 | 0x80, code
// A read continues while replies come full (26 data bytes).
//
// Every wait is bounded: a missing reply is aErrTimeout. Threads: as the Link exchange; one
// transfer per module at a time (replies are matched by command and sub-code only).

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aPacket.h"

namespace Quillmet::TessaLine {

inline constexpr uint8_t kStoreCommand = 4;
inline constexpr uint8_t kFactoryCommand = 0x5E;
inline constexpr size_t kStoreWritePiece = 25;
inline constexpr size_t kFactoryPiece = 26;

enum StoreSubCode : uint8_t {
    kSlotCapacity = 1,
    kSlotSize = 2,
    kSlotOpenRead = 3,
    kSlotOpenWrite = 4,
    kSlotRead = 6,
    kSlotWrite = 7,
    kSlotClose = 8,
};

// Reply filters; `reference` points at the request's payload bytes.
bool storeSlotReplyFilter(const aPacket* packet, void* reference);
bool factoryReplyFilter(const aPacket* packet, void* reference);

// Capacity (kSlotCapacity) or bytes in use (kSlotSize) of a slot into `*value`, left untouched
// unless the result is aErrNone. aErrUnknown for a reply of other than 6 bytes.
aErr storeSlotQuery(uint32_t linkId, uint8_t module, uint8_t subCode, uint8_t store, uint8_t slot,
                    size_t* value);
aErr storeSlotWrite(uint32_t linkId, uint8_t module, uint8_t store, uint8_t slot,
                    const uint8_t* data, size_t length);
aErr storeSlotRead(uint32_t linkId, uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                   size_t capacity, size_t* count);
aErr factoryDataRead(uint32_t linkId, uint8_t module, uint8_t selector, uint8_t* buffer,
                     size_t capacity, size_t* count);
aErr factoryDataWrite(uint32_t linkId, uint8_t module, uint8_t selector, const uint8_t* data,
                      size_t length);

}  // namespace Quillmet::TessaLine
