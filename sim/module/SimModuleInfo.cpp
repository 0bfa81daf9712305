/*
 * Answers the module-information command from a catalogue of class descriptions keyed by command.
 * Install registers Handle on the module and returns the shared object that SetClass and
 * RemoveClass fill. Each class is stored as a function, so its description is built when a request
 * asks for it. Handle checks the request length for its sub-code, looks up the class named in the
 * request's third byte, and replies with the request echoed and the answer appended or put in
 * place.
 */
#include "SimModuleInfo.h"

#include "SimByteOrder.h"
#include "SimSystemEntity.h"
#include "aError.h"

namespace sim::tessaline {

namespace {

constexpr uint8_t kErrorFlag = 0x80;

// Payload length of each request.
size_t sRequestLength(uint8_t subCode) {
    switch (subCode) {
        case kInfoBuild:
            return 2;
        case kInfoHasUEI:
            return 6;
        case kInfoClassQuantity:
            return 3;
        case kInfoSubClassQuantity:
        case kInfoEntityGroup:
            return 4;
        default:
            return 0;
    }
}

// A missing key reads as 0.
uint8_t sFind(const std::map<uint8_t, uint8_t>& map, uint8_t key) {
    auto found = map.find(key);
    return found == map.end() ? 0 : found->second;
}

}  // namespace

std::shared_ptr<SimModuleInfo> SimModuleInfo::Install(SimModule& module) {
    auto info = std::make_shared<SimModuleInfo>();
    // The handler holds a shared pointer, so the object lives as long as the module keeps the
    // handler.
    module.SetRequestHandler(kModuleInfoCommand, [info](SimModule& m, const SimPacket& packet) {
        info->Handle(m, packet);
    });
    return info;
}

void SimModuleInfo::SetClass(uint8_t command, SimClassInfo info) {
    // A fixed description is wrapped in a function that returns a copy of it each time.
    SetClass(command, Describe([info] { return info; }));
}

void SimModuleInfo::SetClass(uint8_t command, Describe describe) {
    std::lock_guard<std::mutex> lock(mutex_);
    classes_[command] = std::move(describe);
}

void SimModuleInfo::RemoveClass(uint8_t command) {
    std::lock_guard<std::mutex> lock(mutex_);
    classes_.erase(command);
}

uint64_t SimModuleInfo::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool SimModuleInfo::Lookup(uint8_t command, SimClassInfo* info) const {
    Describe describe;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = classes_.find(command);
        if (found == classes_.end()) return false;
        describe = found->second;
    }
    // Described without the lock: the description may ask another object of the module.
    *info = describe();
    return true;
}

uint8_t SimModuleInfo::HasUEIStatus(const SimClassInfo* info, uint8_t option, uint8_t index,
                                    uint8_t flags) {
    // Checked in this order: the entity index against count, then whether the option exists, then
    // the access. With count 1 and index 1 the answer is aErrInvalidEntity, even if the option
    // exists.
    if (!info || index >= info->count) return aErrInvalidEntity;
    auto found = info->options.find(option);
    if (found == info->options.end()) return aErrInvalidOption;
    // Only the get and set bits of flags matter; asking for both needs both in the option's
    // access.
    const uint8_t wanted = flags & (kSimAccessGet | kSimAccessSet);
    if ((found->second & wanted) != wanted) return aErrMode;
    return aErrNone;
}

void SimModuleInfo::Handle(SimModule& module, const SimPacket& packet) {
    const std::vector<uint8_t>& p = packet.payload;
    // A payload without a sub-code gets no reply and is not counted.
    if (p.size() < 2) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_;
    }
    const uint8_t subCode = p[1];
    const size_t expected = sRequestLength(subCode);
    // An unknown sub-code gets aErrUnimplemented, and a known one with the wrong length gets
    // aErrSize. Either error reply sets the top bit of the sub-code.
    if (expected == 0 || p.size() != expected) {
        const aErr code = expected == 0 ? aErrUnimplemented : aErrSize;
        module.Send(SimPacket{packet.address,
                              {kModuleInfoCommand, static_cast<uint8_t>(subCode | kErrorFlag),
                               static_cast<uint8_t>(code)}});
        return;
    }

    SimPacket reply{packet.address, p};
    SimClassInfo info;
    // The build request names no class. For the other sub-codes, an unknown class answers 0, or
    // aErrInvalidEntity for HasUEI.
    const bool known = subCode != kInfoBuild && Lookup(p[2], &info);
    switch (subCode) {
        case kInfoBuild: {
            const uint32_t build = module.Config().firmwareBuild;
            reply.payload = {kModuleInfoCommand, kInfoBuild};
            // The 2-byte request is answered with the command, the sub-code and the build in four
            // bytes.
            AppendBigEndian(reply.payload, build, 4);
            break;
        }
        case kInfoHasUEI:
            // The reply echoes command, option and index and puts the status in place of flags.
            reply.payload[5] = HasUEIStatus(known ? &info : nullptr, p[3], p[4], p[5]);
            break;
        case kInfoClassQuantity:
            reply.payload.push_back(known ? info.count : 0);
            break;
        case kInfoSubClassQuantity:
            reply.payload.push_back(known ? sFind(info.subClassCounts, p[3]) : 0);
            break;
        case kInfoEntityGroup:
            reply.payload.push_back(known ? sFind(info.groups, p[3]) : 0);
            break;
    }
    module.Send(reply);
}

}  // namespace sim::tessaline
