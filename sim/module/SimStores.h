#pragma once
// The stores and factory data of a simulated module: command 4 (slots of numbered stores, reached
// through handles) and command 0x5E (factory data per selector).
//
// Store requests (payload bytes; 16-bit values big-endian); an error reply carries the sub-code
// | 0x80 and the aErr code where a reply carries its first value:
//   4, 1, store, slot          -> 4, 1, store, slot, capacity (2)
//   4, 2, store, slot          -> 4, 2, store, slot, bytes in use (2)
//   4, 3|4, store, slot        -> 4, 3|4, store, slot, handle   open to read (3) or write (4)
//   4, 6, handle               -> 4, 6, handle, next up to 25 bytes (none at the end)
//   4, 7, handle, 1..25 bytes  -> 4, 7, handle, sum of the bytes modulo 256
//   4, 8, handle               -> 4, 8, handle, 0   (a write handle's bytes replace the slot)
// Errors: aErrNotFound for an unknown slot or handle, aErrMode for a read on a write handle or
// the reverse, aErrOverrun for a write beyond the slot's capacity, aErrSize for an empty write.
//
// Factory data (selector = low 4 bits of byte 1):
//   0x5E, sel | 0x40            -> 0x5E, sel, first up to 26 bytes    (read starts over)
//   0x5E, sel                   -> 0x5E, sel, next up to 26 bytes
//   0x5E, sel | 0x50, bytes     -> 0x5E, sel                          (write starts over)
//   0x5E, sel | 0x10, bytes     -> 0x5E, sel
//   0x5E, 0x20, count (2)       -> 0x5E, 0x00; a write in progress is stored when the count is
//                                  its length, else 0x5E, 0x80, aErrSize
//   error reply                 0x5E, byte 1 | 0x80, code
//
// Faults on demand, per store sub-code or factory phase: an error reply with a chosen code, no
// reply at all, a reply one byte short or long, and for writes a checksum off by one.
//
// Threads: requests are served on the module's input thread; every member is thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "SimModule.h"
#include "aError.h"

namespace sim::tessaline {

inline constexpr uint8_t kSimStoreCommand = 4;
inline constexpr uint8_t kSimFactoryCommand = 0x5E;

struct SimStoreFault {
    enum Kind { None, Error, Silent, Short, Long, WrongChecksum } kind = None;
    aErr code = aErrNone;  // for Error
};

// Factory phases that can be given a fault.
enum class SimFactoryPhase { Read, Write, Close };

class SimStores {
  public:
    // Installs the handlers of commands 4 and 0x5E on `module`; they keep the object alive.
    static std::shared_ptr<SimStores> Install(SimModule& module);

    // Creates (or replaces) a slot with `capacity` and the bytes it holds.
    void SetSlot(uint8_t store, uint8_t slot, uint16_t capacity, std::vector<uint8_t> bytes = {});
    std::vector<uint8_t> SlotBytes(uint8_t store, uint8_t slot) const;
    void SetFactoryData(uint8_t selector, std::vector<uint8_t> bytes);
    std::vector<uint8_t> FactoryData(uint8_t selector) const;

    // Requests of store sub-code `subCode` (1 to 8) meet `fault` from now on.
    void SetStoreFault(uint8_t subCode, SimStoreFault fault);
    void SetFactoryFault(SimFactoryPhase phase, SimStoreFault fault);
    void ClearFaults();

    // Handles not closed yet.
    size_t OpenHandles() const;
    // Data lengths of the write requests received, in order.
    std::vector<size_t> WritePieces() const;
    uint32_t Closes() const;

  private:
    struct Slot {
        uint16_t capacity = 0;
        std::vector<uint8_t> bytes;
    };
    struct Handle {
        std::pair<uint8_t, uint8_t> slot;
        bool writing = false;
        size_t position = 0;         // reading
        std::vector<uint8_t> bytes;  // writing
    };

    void HandleStore(SimModule& module, const SimPacket& packet);
    void HandleFactory(SimModule& module, const SimPacket& packet);
    // Sends `reply` after applying `fault`; the error position is where `code` goes.
    static void Answer(SimModule& module, std::vector<uint8_t> reply, const SimStoreFault& fault,
                       size_t errorAt);

    mutable std::mutex mutex_;  // guards everything below
    std::map<std::pair<uint8_t, uint8_t>, Slot> slots_;
    std::map<uint8_t, Handle> handles_;
    uint8_t nextHandle_ = 1;
    std::map<uint8_t, SimStoreFault> storeFaults_;
    std::map<SimFactoryPhase, SimStoreFault> factoryFaults_;
    std::map<uint8_t, std::vector<uint8_t>> factory_;
    size_t factoryReadAt_ = 0;
    bool factoryWriting_ = false;
    uint8_t factoryWriteSelector_ = 0;
    std::vector<uint8_t> factoryWrite_;
    std::vector<size_t> writePieces_;
    uint32_t closes_ = 0;
};

}  // namespace sim::tessaline
