/*
 * Simulates a module's store slots and factory data. Install registers two request handlers that
 * hold the object by shared_ptr. HandleStore and HandleFactory parse a payload under mutex_ and
 * update slots, handles or factory buffers. They then build a reply that Answer alters by the
 * configured fault before sending it. State changes come before Answer, so a faulted reply still
 * leaves them in place.
 */
#include "SimStores.h"

#include <algorithm>

#include "SimByteOrder.h"

namespace sim::tessaline {

namespace {

// Set in byte 1 of an error reply, so sub-code 1 answers as 0x81.
constexpr uint8_t kErrorFlag = 0x80;
constexpr size_t kReadPiece = 25;
constexpr size_t kFactoryPiece = 26;
// These flags sit in the high nibble of byte 1 of a factory request. 0x40 starts a read or write
// over, 0x10 marks a write, and exactly 0x20 is a close.
constexpr uint8_t kFactoryFirst = 0x40;
constexpr uint8_t kFactoryWrite = 0x10;
constexpr uint8_t kFactoryClose = 0x20;
constexpr uint8_t kSelectorMask = 0x0F;

}  // namespace

std::shared_ptr<SimStores> SimStores::Install(SimModule& module) {
    auto stores = std::make_shared<SimStores>();
    module.SetRequestHandler(kSimStoreCommand, [stores](SimModule& m, const SimPacket& packet) {
        stores->HandleStore(m, packet);
    });
    module.SetRequestHandler(kSimFactoryCommand, [stores](SimModule& m, const SimPacket& packet) {
        stores->HandleFactory(m, packet);
    });
    return stores;
}

void SimStores::SetSlot(uint8_t store, uint8_t slot, uint16_t capacity,
                        std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_[{store, slot}] = Slot{capacity, std::move(bytes)};
}

std::vector<uint8_t> SimStores::SlotBytes(uint8_t store, uint8_t slot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = slots_.find({store, slot});
    return found == slots_.end() ? std::vector<uint8_t>{} : found->second.bytes;
}

void SimStores::SetFactoryData(uint8_t selector, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    factory_[selector & kSelectorMask] = std::move(bytes);
}

std::vector<uint8_t> SimStores::FactoryData(uint8_t selector) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = factory_.find(selector & kSelectorMask);
    return found == factory_.end() ? std::vector<uint8_t>{} : found->second;
}

void SimStores::SetStoreFault(uint8_t subCode, SimStoreFault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    storeFaults_[subCode] = fault;
}

void SimStores::SetFactoryFault(SimFactoryPhase phase, SimStoreFault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    factoryFaults_[phase] = fault;
}

void SimStores::ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    storeFaults_.clear();
    factoryFaults_.clear();
}

size_t SimStores::OpenHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handles_.size();
}

std::vector<size_t> SimStores::WritePieces() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writePieces_;
}

uint32_t SimStores::Closes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
}

void SimStores::Answer(SimModule& module, std::vector<uint8_t> reply, const SimStoreFault& fault,
                       size_t errorAt) {
    // Error cuts the reply to errorAt bytes, flags byte 1 and appends the code: with errorAt 4,
    // the reply 4, 1, 2, 3, … becomes 4, 0x81, 2, 3, code. WrongChecksum adds one to the last byte
    // modulo 256, so 0xFF becomes 0x00.
    switch (fault.kind) {
        case SimStoreFault::Silent:
            return;
        case SimStoreFault::Error:
            reply.resize(errorAt);
            reply[1] |= kErrorFlag;
            reply.push_back(static_cast<uint8_t>(fault.code));
            break;
        case SimStoreFault::Short:
            reply.pop_back();
            break;
        case SimStoreFault::Long:
            reply.push_back(0);
            break;
        case SimStoreFault::WrongChecksum:
            reply.back() = static_cast<uint8_t>(reply.back() + 1);
            break;
        case SimStoreFault::None:
            break;
    }
    module.Send(SimPacket{module.Config().address, reply});
}

void SimStores::HandleStore(SimModule& module, const SimPacket& packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<uint8_t>& in = packet.payload;
    // A request of fewer than three bytes gets no reply at all.
    if (in.size() < 3) return;
    const uint8_t subCode = in[1];
    SimStoreFault fault = storeFaults_.count(subCode) ? storeFaults_[subCode] : SimStoreFault{};
    // A request the module refuses: the code goes where the reply's first value would.
    const size_t errorAt = subCode <= 4 ? 4 : 3;
    auto refuse = [&](aErr code) {
        Answer(module, std::vector<uint8_t>(in.begin(), in.begin() + static_cast<long>(errorAt)),
               SimStoreFault{SimStoreFault::Error, code}, errorAt);
    };
    if (subCode >= 1 && subCode <= 4) {
        if (in.size() < 4) return;
        auto slot = slots_.find({in[2], in[3]});
        // A configured Error fault is answered before the slot is checked, so it applies to
        // unknown slots too.
        if (fault.kind == SimStoreFault::Error) return refuse(fault.code);
        if (slot == slots_.end()) return refuse(aErrNotFound);
        std::vector<uint8_t> reply(in.begin(), in.begin() + 4);
        if (subCode <= 2) {
            const uint16_t value = subCode == 1 ? slot->second.capacity
                                                : static_cast<uint16_t>(slot->second.bytes.size());
            AppendBigEndian(reply, value, 2);
        } else {
            // Silent returns before a handle is taken, so an unanswered open leaves no handle
            // behind.
            if (fault.kind == SimStoreFault::Silent) return;
            const uint8_t handle = nextHandle_;
            // Handles run 1 to 254 and wrap, since 254 % 254 + 1 gives 1; they are never 0 or 255.
            // A still-open handle with the same number is replaced.
            nextHandle_ = static_cast<uint8_t>(nextHandle_ % 254 + 1);
            handles_[handle] = Handle{slot->first, subCode == 4, 0, {}};
            reply.push_back(handle);
        }
        return Answer(module, reply, fault, errorAt);
    }
    auto handle = handles_.find(in[2]);
    if (fault.kind == SimStoreFault::Error) return refuse(fault.code);
    if (handle == handles_.end()) return refuse(aErrNotFound);
    std::vector<uint8_t> reply(in.begin(), in.begin() + 3);
    Slot& slot = slots_[handle->second.slot];
    switch (subCode) {
        case 6: {
            if (handle->second.writing) return refuse(aErrMode);
            // Clamped, so a position past the end yields no bytes. A 60-byte slot reads as 25, 25
            // and 10 bytes, then as empty replies.
            const size_t from = std::min(handle->second.position, slot.bytes.size());
            const size_t piece = std::min(kReadPiece, slot.bytes.size() - from);
            reply.insert(reply.end(), slot.bytes.begin() + static_cast<long>(from),
                         slot.bytes.begin() + static_cast<long>(from + piece));
            handle->second.position = from + piece;
            break;
        }
        case 7: {
            if (!handle->second.writing) return refuse(aErrMode);
            if (in.size() < 4) return refuse(aErrSize);
            // Recorded before the capacity check, so a refused write still appears in WritePieces.
            writePieces_.push_back(in.size() - 3);
            std::vector<uint8_t>& bytes = handle->second.bytes;
            // The limit counts the whole buffered write. With capacity 40 and 30 bytes buffered,
            // 11 more are refused and the buffer stays as it was.
            if (bytes.size() + in.size() - 3 > slot.capacity) return refuse(aErrOverrun);
            uint8_t sum = 0;
            for (size_t i = 3; i < in.size(); ++i) {
                bytes.push_back(in[i]);
                sum = static_cast<uint8_t>(sum + in[i]);
            }
            reply.push_back(sum);
            break;
        }
        case 8:
            ++closes_;
            // Only closing a write handle changes the slot; until then the slot keeps its old
            // bytes, whatever was written.
            if (handle->second.writing) slot.bytes = handle->second.bytes;
            handles_.erase(handle);
            reply.push_back(0);
            break;
        default:
            return refuse(aErrUnimplemented);
    }
    Answer(module, reply, fault, errorAt);
}

void SimStores::HandleFactory(SimModule& module, const SimPacket& packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<uint8_t>& in = packet.payload;
    if (in.size() < 2) return;
    const uint8_t flags = in[1] & 0xF0;
    const uint8_t selector = in[1] & kSelectorMask;
    // Exactly 0x20 is a close, and any flags with 0x10 are a write (0x50 starts one over). The
    // rest read, 0x40 included.
    const SimFactoryPhase phase = flags == kFactoryClose ? SimFactoryPhase::Close
                                  : (flags & kFactoryWrite) ? SimFactoryPhase::Write
                                                            : SimFactoryPhase::Read;
    SimStoreFault fault =
        factoryFaults_.count(phase) ? factoryFaults_[phase] : SimStoreFault{};
    std::vector<uint8_t> reply{kSimFactoryCommand, selector};
    // An Error fault answers 0x5E, selector | 0x80, code before any state changes.
    if (fault.kind == SimStoreFault::Error) return Answer(module, reply, fault, 2);
    switch (phase) {
        case SimFactoryPhase::Read: {
            // One read position serves every selector; the clamp below turns a position past a
            // shorter selector's end into an empty reply.
            if (flags & kFactoryFirst) factoryReadAt_ = 0;
            const std::vector<uint8_t>& data = factory_[selector];
            const size_t from = std::min(factoryReadAt_, data.size());
            const size_t piece = std::min(kFactoryPiece, data.size() - from);
            reply.insert(reply.end(), data.begin() + static_cast<long>(from),
                         data.begin() + static_cast<long>(from + piece));
            factoryReadAt_ = from + piece;
            break;
        }
        case SimFactoryPhase::Write:
            // A write without the 0x40 flag only appends. It is stored at close only if an earlier
            // first piece started the write.
            if (flags & kFactoryFirst) {
                factoryWrite_.clear();
                factoryWriting_ = true;
                factoryWriteSelector_ = selector;
            }
            factoryWrite_.insert(factoryWrite_.end(), in.begin() + 2, in.end());
            break;
        case SimFactoryPhase::Close: {
            reply[1] = 0;
            // The count is big-endian in bytes 2 and 3, so 0x00, 0x1E stores a 30-byte write. A
            // shorter close counts 0.
            const size_t count = in.size() >= 4 ? ReadBigEndian16(&in[2]) : 0;
            if (factoryWriting_) {
                // Cleared before the length check, so a mismatched write is dropped rather than
                // kept for a later close.
                factoryWriting_ = false;
                if (count != factoryWrite_.size()) {
                    return Answer(module, reply, SimStoreFault{SimStoreFault::Error, aErrSize},
                                  2);
                }
                factory_[factoryWriteSelector_] = factoryWrite_;
            }
            break;
        }
    }
    Answer(module, reply, fault, 2);
}

}  // namespace sim::tessaline
