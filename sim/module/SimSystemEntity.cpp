/*
 * Serves the system-entity option table of one simulated module. Install registers Handle for
 * command 3. Handle decodes each request, checks it against the busy flag, the index, forced
 * errors, whether the option exists and its access, and then sends it to an indexed read,
 * HandleGet, HandleBytesChunk or HandleSet. All state sits behind mutex_: the table and its
 * factory copy, indexed values, forced errors, counters, the byte-array transfer in progress and
 * both callbacks. Request paths copy what they need under the lock and release it before replying
 * or calling a callback, so a callback can call back into the entity without deadlocking on the
 * non-recursive mutex.
 */
#include "SimSystemEntity.h"

#include <algorithm>

#include "SimByteOrder.h"

namespace sim::tessaline {

namespace {

// The second request byte carries the option in its low six bits (0-63) and the request kind in
// its top two; for example 0x42 is a get of option 2.
constexpr uint8_t kOptionMask = 0x3F;
constexpr uint8_t kFlagMask = 0xC0;
constexpr uint8_t kGetFlag = 0x40;
constexpr uint8_t kSetFlag = 0x80;
// Both top bits mark a set reply, so a set of option 34 (0x22) is answered as 0xE2.
constexpr uint8_t kSetReply = 0xC0;
// Keeps only the low five bits of the index byte, so the 0x20 the host adds is dropped and 0x20
// reads as index 0.
constexpr uint8_t kIndexMask = 0x1F;
// Set in the index byte of an error reply, which is then followed by one aErr code byte.
constexpr uint8_t kErrorFlag = 0x80;
constexpr uint8_t kEntityIndex = 0;
// Largest payload of one byte-array packet; 50 bytes therefore travel as 24, 24 and 2.
constexpr size_t kChunk = 24;
// In the trailer byte of a byte-array packet, the top bit says more packets follow and the low
// seven bits carry the sequence number, which wraps at 128.
constexpr uint8_t kMore = 0x80;
constexpr uint8_t kSequenceMask = 0x7F;

SimOption sByte(uint8_t access, uint32_t value) {
    return SimOption{SimOptionKind::Byte, access, value, {}};
}
SimOption sInt(uint8_t access, uint32_t value) {
    return SimOption{SimOptionKind::Int, access, value, {}};
}
// A call can only be set, so a get of a call option is refused with aErrMode.
SimOption sCall() {
    return SimOption{SimOptionKind::Call, kSimAccessSet, 0, {}};
}
// Byte-array options are always both readable and writable.
SimOption sBytes(std::vector<uint8_t> bytes) {
    return SimOption{SimOptionKind::Bytes, kSimAccessGet | kSimAccessSet, 0, std::move(bytes)};
}

}  // namespace

std::map<uint8_t, SimOption> SimSystemEntity::Defaults() {
    constexpr uint8_t get = kSimAccessGet;
    constexpr uint8_t both = kSimAccessGet | kSimAccessSet;
    const std::vector<uint8_t> name{'T', 'e', 's', 's', 'a', 'L', 'i', 'n', 'e'};
    // Negative readings are stored as their 32-bit pattern; for example -1500 becomes 0xFFFFFA24
    // and goes out as those four bytes.
    return {
        {kSysModule, sByte(get, 0)},
        {kSysRouter, sByte(both, 0)},
        {kSysHBInterval, sByte(both, 10)},
        {kSysLED, sByte(both, 0)},
        {kSysBootSlot, sByte(both, 0)},
        {kSysVersion, sInt(get, 0)},
        {kSysModel, sByte(get, 0)},
        {kSysSerialNumber, sInt(get, 0)},
        {kSysSave, sCall()},
        {kSysReset, sCall()},
        {kSysInputVoltage, sInt(get, 5000000)},  // microvolts
        {kSysHardwareOffset, sByte(get, 0)},
        {kSysBaseAddress, sByte(get, 0)},
        {kSysSoftwareOffset, sByte(both, 0)},
        {kSysRouterAddressSetting, sByte(get, 0)},
        {kSysRouteToMe, sByte(kSimAccessSet, 0)},
        {kSysInputCurrent, sInt(get, 120000)},  // microamperes
        {kSysUptime, sInt(get, 0)},
        {kSysMaximumTemperature, sInt(get, 41000)},  // millidegrees Celsius
        {kSysLogEvents, sCall()},
        {kSysUnregulatedVoltage, sInt(get, 5100000)},
        {kSysUnregulatedCurrent, sInt(get, static_cast<uint32_t>(-1500))},
        {kSysTemperature, sInt(get, 36500)},
        {kSysMinimumTemperature, sInt(get, static_cast<uint32_t>(-5000))},
        {kSysInputPowerSource, sByte(get, 1)},
        {kSysInputPowerBehavior, sByte(both, 0)},
        {kSysInputPowerBehaviorConfig, sBytes({0, 0, 0, 1, 0, 0, 0, 2})},  // words 1 and 2
        {kSysName, sBytes(name)},
        {kSysPowerLimit, sInt(get, 2500)},
        {kSysPowerLimitMax, sInt(both, 5000)},
        {kSysPowerLimitState, sInt(get, 0)},
        {kSysResetEntityToFactoryDefaults, sCall()},
        {kSysResetDeviceToFactoryDefaults, sCall()},
        {kSysLinkInterface, sByte(both, 0)},
        {kSysHardwareVersion, sInt(get, 0x00010000)},
        {kSysErrors, sInt(get, 0)},
        {kSysLEDMaxBrightness, sByte(both, 255)},
        {kSysBuild, sInt(get, 0)},
        {kSysProtocolFeatures, sInt(get, 0)},
    };
}

// The table is filled before the handler is registered, so no request can see it half-built while
// it is written without the lock.
std::shared_ptr<SimSystemEntity> SimSystemEntity::Install(SimModule& module) {
    auto entity = std::make_shared<SimSystemEntity>();
    const uint8_t address = module.Config().address;
    entity->options_ = Defaults();
    entity->options_[kSysRouter].value = address;
    entity->options_[kSysBaseAddress].value = address;
    entity->options_[kSysRouterAddressSetting].value = address;
    // The factory copy is taken after the address overrides, so a factory-default call keeps the
    // module's own address in these three options.
    entity->factory_ = entity->options_;
    module.SetRequestHandler(kSystemCommand, [entity](SimModule& m, const SimPacket& packet) {
        entity->Handle(m, packet);
    });
    return entity;
}

// --- Table ----------------------------------------------------------------------------------

bool SimSystemEntity::HasOption(uint8_t option) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_.count(option) != 0;
}

void SimSystemEntity::RemoveOption(uint8_t option) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.erase(option);
}

void SimSystemEntity::SetOption(uint8_t option, SimOption definition) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_[option] = std::move(definition);
}

// An absent option and a stored 0 both read as 0; use HasOption to tell them apart.
uint32_t SimSystemEntity::Value(uint8_t option) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = options_.find(option);
    return found == options_.end() ? 0 : found->second.value;
}

// An absent option is left absent rather than created; use SetOption to add one.
void SimSystemEntity::SetValue(uint8_t option, uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = options_.find(option);
    if (found != options_.end()) found->second.value = value;
}

std::vector<uint8_t> SimSystemEntity::BytesValue(uint8_t option) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = options_.find(option);
    return found == options_.end() ? std::vector<uint8_t>{} : found->second.bytes;
}

// Like SetValue, this ignores absent options, and unlike a set from the host it applies no
// kSimMaxBytesValue limit.
void SimSystemEntity::SetBytesValue(uint8_t option, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = options_.find(option);
    if (found != options_.end()) found->second.bytes = std::move(bytes);
}

// Options made indexed by SetIndexedValues also appear here, as get-only.
std::map<uint8_t, uint8_t> SimSystemEntity::Access() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<uint8_t, uint8_t> access;
    for (const auto& [option, entry] : options_) access[option] = entry.access;
    return access;
}

// --- Behaviour and observations ---------------------------------------------------------------

void SimSystemEntity::SetBusy(bool busy) {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = busy;
}

// A forced error is checked after the busy and index checks but before the existence check, so it
// also answers for an option that RemoveOption took out.
void SimSystemEntity::SetError(uint8_t option, aErr code) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (code == aErrNone) {
        forcedErrors_.erase(option);
    } else {
        forcedErrors_[option] = code;
    }
}

void SimSystemEntity::SetChangeHandler(ChangeHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    onChange_ = std::move(handler);
}

void SimSystemEntity::SetIndexedReadHandler(IndexedReadHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    onIndexedRead_ = std::move(handler);
}

// Also false when option 20 has been removed from the table.
bool SimSystemEntity::RouteToHost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = options_.find(kSysRouteToMe);
    return found != options_.end() && found->second.value != 0;
}

uint32_t SimSystemEntity::SetCount(uint8_t option) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = setCounts_.find(option);
    return found == setCounts_.end() ? 0 : found->second;
}

uint64_t SimSystemEntity::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// --- Requests -------------------------------------------------------------------------------

void SimSystemEntity::Handle(SimModule& module, const SimPacket& packet) {
    // Anything shorter than command, option and specifier, or without exactly one request flag,
    // is not a request to this entity.
    if (packet.payload.size() < 3) return;
    // Only exactly one request bit counts: 0x00 and 0xC0 in the top bits are dropped without any
    // reply.
    const uint8_t flags = packet.payload[1] & kFlagMask;
    if (flags != kGetFlag && flags != kSetFlag) return;
    const uint8_t option = packet.payload[1] & kOptionMask;
    // A get is answered under the plain option number, and a set or call under option | 0xC0.
    const uint8_t replyOption = flags == kGetFlag ? option : option | kSetReply;
    const uint8_t index = packet.payload[2] & kIndexMask;

    aErr refusal = aErrNone;
    bool known = false;
    SimOption entry;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Requests are counted even when refused; packets dropped above are not.
        ++requests_;
        auto found = options_.find(option);
        auto forced = forcedErrors_.find(option);
        known = found != options_.end();
        if (known) entry = found->second;
        // The order of these checks decides which error the host sees when several apply; for
        // example, a busy entity answers aErrBusy even to a bad index.
        if (busy_) {
            refusal = aErrBusy;
        } else if (index != kEntityIndex) {
            refusal = aErrInvalidEntity;
        } else if (forced != forcedErrors_.end()) {
            refusal = forced->second;
        } else if (!known) {
            refusal = aErrInvalidOption;
        } else if (!(entry.access & (flags == kGetFlag ? kSimAccessGet : kSimAccessSet))) {
            refusal = aErrMode;
        }
        // Any refused request aborts a byte-array set in progress, so its next chunk gets
        // aErrPacket.
        if (refusal != aErrNone) transfer_ = BytesTransfer{};
    }
    if (refusal != aErrNone) {
        ErrorReply(module, packet.address, replyOption, index, refusal);
    } else if (flags == kGetFlag && packet.payload.size() == 4 && IsIndexed(option)) {
        uint32_t value = 0;
        if (IndexedValue(option, packet.payload[3], &value)) {
            std::vector<uint8_t> bytes;
            AppendBigEndian(bytes, value, 4);
            Reply(module, packet.address, option, bytes);
            IndexedReadHandler onRead;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                onRead = onIndexedRead_;
            }
            // The callback is copied under the lock and called without it, after the reply has
            // gone out.
            if (onRead) onRead(module, option, packet.payload[3]);
        } else {
            ErrorReply(module, packet.address, replyOption, index, aErrRange);
        }
    } else if (flags == kGetFlag) {
        HandleGet(module, packet.address, option);
    } else if (entry.kind == SimOptionKind::Bytes) {
        HandleBytesChunk(module, packet, option);
    } else {
        HandleSet(module, packet, option);
    }
}

uint32_t SimSystemEntity::CurrentValue(const SimModule& module, uint8_t option,
                                       const SimOption& entry) const {
    // These options are read live from the module configuration rather than from the table, so a
    // SetValue on them has no effect on what a get returns.
    switch (option) {
        case kSysModule:
            return module.Config().address;
        case kSysVersion:
            return module.Config().firmwareVersion;
        case kSysModel:
            return module.Config().model;
        case kSysSerialNumber:
            return module.Config().serialNumber;
        case kSysBuild:
            return module.Config().firmwareBuild;
        // Milliseconds since construction, truncated to 32 bits, so the value wraps after about
        // 49.7 days (2^32 ms).
        case kSysUptime:
            return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started_)
                                             .count());
        default:
            return entry.value;
    }
}

void SimSystemEntity::SetIndexedValues(uint8_t option, std::vector<uint32_t> values) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any existing definition with a get-only Int of value 0, and leaves factory_
    // untouched: after a factory-default call the option reverts to its factory definition, or to
    // absent if it had none.
    options_[option] = SimOption{SimOptionKind::Int, kSimAccessGet, 0, {}};
    indexed_[option] = std::move(values);
}

bool SimSystemEntity::IsIndexed(uint8_t option) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return indexed_.count(option) != 0;
}

bool SimSystemEntity::IndexedValue(uint8_t option, uint8_t subIndex, uint32_t* value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = indexed_.find(option);
    // For example, with three values, sub-index 3 or higher returns false, and the caller answers
    // aErrRange.
    if (found == indexed_.end() || subIndex >= found->second.size()) return false;
    *value = found->second[subIndex];
    return true;
}

void SimSystemEntity::HandleGet(SimModule& module, uint8_t address, uint8_t option) {
    SimOption entry;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entry = options_[option];
    }
    // A 9-byte value goes out as one packet with trailer 0x00; a 50-byte value goes out as three
    // packets with trailers 0x80, 0x81 and 0x02.
    if (entry.kind == SimOptionKind::Bytes) {
        // One packet per 24 bytes, the last without the more-follows bit; an empty value is one
        // packet with no data.
        size_t at = 0;
        uint8_t sequence = 0;
        do {
            // When the value is empty this gives 0, so the loop still runs once and sends an empty
            // chunk.
            const size_t count = std::min(kChunk, entry.bytes.size() - at);
            std::vector<uint8_t> chunk(entry.bytes.begin() + static_cast<long>(at),
                                       entry.bytes.begin() + static_cast<long>(at + count));
            at += count;
            chunk.push_back(static_cast<uint8_t>((sequence & kSequenceMask) |
                                                 (at < entry.bytes.size() ? kMore : 0)));
            Reply(module, address, option, chunk);
            ++sequence;
        } while (at < entry.bytes.size());
        return;
    }
    const uint32_t value = CurrentValue(module, option, entry);
    std::vector<uint8_t> bytes;
    // Int values go out as four big-endian bytes; a Byte value keeps only its low eight bits, so
    // 300 would read as 44.
    if (entry.kind == SimOptionKind::Int) {
        AppendBigEndian(bytes, value, 4);
    } else {
        bytes.push_back(static_cast<uint8_t>(value));
    }
    Reply(module, address, option, bytes);
}

void SimSystemEntity::HandleSet(SimModule& module, const SimPacket& packet, uint8_t option) {
    const uint8_t replyOption = option | kSetReply;
    const std::vector<uint8_t> value(packet.payload.begin() + 3, packet.payload.end());
    bool accepted = false;
    ChangeHandler onChange;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        SimOption& entry = options_[option];
        // A call takes no value bytes, so a call carrying any data is refused with aErrSize.
        const size_t width = entry.kind == SimOptionKind::Int    ? 4
                             : entry.kind == SimOptionKind::Byte ? 1
                                                                 : 0;
        accepted = value.size() == width;
        if (accepted) {
            // For example, the payload 3, 0xA2, 0x20, 0x00, 0x00, 0x13, 0x88 sets option 34 to
            // 5000 and is answered under 0xE2 with the same four bytes.
            if (entry.kind == SimOptionKind::Int) entry.value = ReadBigEndian32(value.data());
            if (entry.kind == SimOptionKind::Byte) entry.value = value[0];
            // The call runs under the lock; ApplyCall relies on that, because it replaces the
            // whole table.
            if (entry.kind == SimOptionKind::Call) ApplyCall(option);
            // Counts survive a factory reset because they live outside options_.
            ++setCounts_[option];
            onChange = onChange_;
        }
    }
    if (!accepted) {
        ErrorReply(module, packet.address, replyOption, kEntityIndex, aErrSize);
        return;
    }
    // The handler runs before the reply is sent, so whatever it changes is already in place when
    // the host sees the acknowledgement.
    if (onChange) onChange(module, option);
    Reply(module, packet.address, replyOption, value);
}

void SimSystemEntity::ApplyCall(uint8_t option) {
    // Save, reset and the other calls change nothing here; they are only counted and passed to the
    // change handler.
    if (option == kSysResetEntityToFactoryDefaults || option == kSysResetDeviceToFactoryDefaults) {
        // Restores only the table. Indexed values, forced errors, the busy flag and the set counts
        // keep their current state.
        options_ = factory_;
        transfer_ = BytesTransfer{};
    }
}

void SimSystemEntity::HandleBytesChunk(SimModule& module, const SimPacket& packet, uint8_t option) {
    const uint8_t replyOption = option | kSetReply;
    // The smallest chunk is the three header bytes plus the trailer, meaning zero data bytes.
    if (packet.payload.size() < 4) {
        ErrorReply(module, packet.address, replyOption, kEntityIndex, aErrSize);
        return;
    }
    const uint8_t trailer = packet.payload.back();
    const uint8_t sequence = trailer & kSequenceMask;
    aErr refusal = aErrNone;
    bool complete = false;
    ChangeHandler onChange;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Sequence 0 always starts a fresh transfer for this option and discards any unfinished
        // one, even one for another option.
        if (sequence == 0) transfer_ = BytesTransfer{option, 0, {}};
        // For example, after chunk 0 of option 32, the next packet must be option 32 with sequence
        // 1; anything else aborts the transfer.
        if (transfer_.option != option || transfer_.nextSequence != sequence) {
            refusal = aErrPacket;
        } else {
            // The data lies between the three header bytes and the trailer byte.
            transfer_.bytes.insert(transfer_.bytes.end(), packet.payload.begin() + 3,
                                   packet.payload.end() - 1);
            transfer_.nextSequence = static_cast<uint8_t>((sequence + 1) & kSequenceMask);
            // The limit is checked after appending, so the chunk that crosses 65536 bytes aborts
            // the whole transfer.
            if (transfer_.bytes.size() > kSimMaxBytesValue) refusal = aErrSize;
        }
        if (refusal != aErrNone) {
            transfer_ = BytesTransfer{};
        } else if (!(trailer & kMore)) {
            options_[option].bytes = std::move(transfer_.bytes);
            transfer_ = BytesTransfer{};
            ++setCounts_[option];
            onChange = onChange_;
            complete = true;
        }
    }
    if (refusal != aErrNone) {
        ErrorReply(module, packet.address, replyOption, kEntityIndex, refusal);
    } else if (complete) {
        if (onChange) onChange(module, option);
        Reply(module, packet.address, replyOption, {});
    }
}

void SimSystemEntity::Reply(SimModule& module, uint8_t address, uint8_t option,
                            const std::vector<uint8_t>& value) {
    // Successful replies always name index 0, since every other index was refused before this
    // point.
    SimPacket reply{address, {kSystemCommand, option, kEntityIndex}};
    reply.payload.insert(reply.payload.end(), value.begin(), value.end());
    module.Send(reply);
}

void SimSystemEntity::ErrorReply(SimModule& module, uint8_t address, uint8_t option, uint8_t index,
                                 aErr code) {
    // The error code is sent as a single byte in the fourth position.
    module.Send(SimPacket{address,
                          {kSystemCommand, option, static_cast<uint8_t>(index | kErrorFlag),
                           static_cast<uint8_t>(code)}});
}

}  // namespace sim::tessaline
