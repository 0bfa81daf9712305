/*
 * Parses fault text into a SimFault and runs SimFaultPlan, which counts bytes and packets in each
 * direction and reports which armed faults fire on each one. ParseFault splits
 * DIR:UNIT:N:ACTION[:ARG] on colons, checks each field, hands the argument to sArgument, and
 * writes the result only when every field parsed. Arm turns a fault's relative position into an
 * absolute window of counter values measured from the current count. Next advances the counter for
 * its direction and unit, merges every fault whose window the new index has reached, and drops
 * faults whose window has ended.
 */
#include "SimFaults.h"

#include <cerrno>
#include <cstdlib>

#include "SimSplit.h"

namespace sim::tessaline {

namespace {

// A whole unsigned number in `base` no larger than `limit`.
bool sNumber(const std::string& text, int base, uint64_t limit, uint64_t* value) {
    // Signs are refused here because strtoull accepts them and turns a negative number into a
    // large positive one.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long parsed = strtoull(text.c_str(), &end, base);
    // errno reports overflow and *end reports trailing text. For example, "12x" fails, and a delay
    // of "4000000" fails against the 3600000 limit.
    if (errno != 0 || *end != '\0' || parsed > limit) return false;
    *value = parsed;
    return true;
}

bool sArgument(const std::vector<std::string>& parts, SimFault* fault) {
    uint64_t value = 0;
    switch (fault->action) {
        case SimFaultAction::Delay:
            // A delay needs its milliseconds as a fifth part, at most 3600000.
            if (parts.size() != 5 || !sNumber(parts[4], 10, 3600000, &value)) return false;
            fault->delay = std::chrono::milliseconds(value);
            return true;
        case SimFaultAction::Corrupt: {
            // Corrupt with no argument keeps the fault's default offset and mask.
            if (parts.size() == 4) return true;
            if (parts.size() != 5) return false;
            // Byte corruption takes a hex XOR mask; 0 is refused because it would change nothing.
            if (fault->unit == SimFaultUnit::Byte) {
                if (!sNumber(parts[4], 16, 0xFF, &value) || value == 0) return false;
                fault->xorMask = static_cast<uint8_t>(value);
                return true;
            }
            // Packet corruption takes OFFSET[/MASK]: a decimal offset from 0 to 29 and an optional
            // hex mask. For example, "3/ff" sets offset 3 and mask 0xFF.
            std::vector<std::string> offsetMask = SplitAt(parts[4], '/');
            if (offsetMask.size() > 2) return false;
            if (!sNumber(offsetMask[0], 10, 29, &value)) return false;
            fault->offset = static_cast<uint8_t>(value);
            if (offsetMask.size() == 2) {
                if (!sNumber(offsetMask[1], 16, 0xFF, &value) || value == 0) return false;
                fault->xorMask = static_cast<uint8_t>(value);
            }
            return true;
        }
        default:
            // Drop, disconnect and silent take no argument, so a fifth part makes the text
            // invalid.
            return parts.size() == 4;
    }
}

}  // namespace

bool ParseFault(const std::string& text, SimFault* fault) {
    if (!fault) return false;
    std::vector<std::string> parts = SplitAt(text, ':');
    if (parts.size() < 4 || parts.size() > 5) return false;

    SimFault parsed;
    if (parts[0] == "in") {
        parsed.direction = SimDirection::ToModule;
    } else if (parts[0] == "out") {
        parsed.direction = SimDirection::FromModule;
    } else {
        return false;
    }
    if (parts[1] == "byte") {
        parsed.unit = SimFaultUnit::Byte;
    } else if (parts[1] == "packet") {
        parsed.unit = SimFaultUnit::Packet;
    } else {
        return false;
    }
    // N counts from 1, so 0 is refused.
    if (!sNumber(parts[2], 10, UINT64_MAX, &parsed.nth) || parsed.nth == 0) return false;
    static const struct {
        const char* name;
        SimFaultAction action;
    } kActions[] = {{"drop", SimFaultAction::Drop},
                    {"delay", SimFaultAction::Delay},
                    {"corrupt", SimFaultAction::Corrupt},
                    {"disconnect", SimFaultAction::Disconnect},
                    {"silent", SimFaultAction::GoSilent}};
    bool known = false;
    for (const auto& entry : kActions) {
        if (parts[3] == entry.name) {
            parsed.action = entry.action;
            known = true;
        }
    }
    // On any failure *fault is left untouched.
    if (!known || !sArgument(parts, &parsed)) return false;
    *fault = parsed;
    return true;
}

void SimFaultPlan::Arm(const SimFault& fault) {
    // An nth or count of 0 is treated as 1, so a fault with neither set fires once, on the next
    // unit.
    const uint64_t nth = fault.nth == 0 ? 1 : fault.nth;
    const uint64_t count = fault.count == 0 ? 1 : fault.count;
    const uint64_t counted = Counter(fault.direction, fault.unit);
    // For example, with 10 packets already counted, nth 3 and count 2 give a window of 13 to 14.
    faults_.push_back(Armed{fault, counted + nth, counted + nth + count - 1});
}

void SimFaultPlan::Clear() {
    faults_.clear();
}

SimFaultEffect SimFaultPlan::NextByte(SimDirection direction) {
    return Next(direction, SimFaultUnit::Byte);
}

SimFaultEffect SimFaultPlan::NextPacket(SimDirection direction) {
    return Next(direction, SimFaultUnit::Packet);
}

uint64_t& SimFaultPlan::Counter(SimDirection direction, SimFaultUnit unit) {
    return counters_[direction == SimDirection::ToModule ? 0 : 1]
                    [unit == SimFaultUnit::Byte ? 0 : 1];
}

SimFaultEffect SimFaultPlan::Next(SimDirection direction, SimFaultUnit unit) {
    // The counter is incremented before use, so the first byte or packet seen is index 1.
    const uint64_t index = ++Counter(direction, unit);
    SimFaultEffect effect;
    for (auto it = faults_.begin(); it != faults_.end();) {
        const SimFault& fault = it->fault;
        // Faults for another direction or unit, or whose window the index has not reached, are
        // kept unchanged.
        if (fault.direction != direction || fault.unit != unit || index < it->first) {
            ++it;
            continue;
        }
        switch (fault.action) {
            case SimFaultAction::Drop:
                effect.drop = true;
                break;
            case SimFaultAction::Delay:
                // Several faults on the same unit combine: delays add, byte masks XOR together,
                // and packet corruptions are all listed.
                effect.delay += fault.delay;
                break;
            case SimFaultAction::Corrupt:
                if (unit == SimFaultUnit::Byte) {
                    effect.xorMask ^= fault.xorMask;
                } else {
                    effect.corruptions.push_back({fault.offset, fault.xorMask});
                }
                break;
            case SimFaultAction::Disconnect:
                effect.disconnect = true;
                break;
            case SimFaultAction::GoSilent:
                effect.goSilent = true;
                break;
        }
        // A fault is erased once the index reaches its last position. A 13 to 14 window fires at
        // 13, stays, fires again at 14 and is erased.
        it = index >= it->last ? faults_.erase(it) : it + 1;
    }
    return effect;
}

}  // namespace sim::tessaline
