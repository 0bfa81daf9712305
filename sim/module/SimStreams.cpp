/*
 * Runs a module's stream service. Handle answers enable, disable and status requests and keeps
 * subscriptions_. While a rate is set and anything is subscribed, ScheduleTick keeps one timer
 * callback pending each millisecond. Tick works out how many samples are due since rateStart_ and
 * sends that many rounds of SendSample over the subscribed sources. All state is under mutex_, and
 * a pending tick reaches the object only through the weak self_, so it does not keep the object
 * alive.
 */
#include "SimStreams.h"

#include <algorithm>
#include <string>

#include "SimByteOrder.h"

namespace sim::tessaline {

namespace {

using Clock = std::chrono::steady_clock;

// Set options carry bit 0x80 and their replies OR in 0xC0, so 0x81 gives 0xC1. The status reply
// clears 0x40 instead, so 0x41 gives 0x01.
constexpr uint8_t kEnableOption = 0x81;
constexpr uint8_t kDisableOption = 0x82;
constexpr uint8_t kStatusOption = 0x41;
constexpr uint8_t kReplyToSet = 0xC0;
constexpr uint8_t kGetFlag = 0x40;
constexpr uint8_t kStreamFlag = 0x40;
constexpr uint8_t kErrorFlag = 0x80;
constexpr uint8_t kWildcard = 255;
constexpr uint8_t kBytesType = 4;
constexpr size_t kChunk = 24;
constexpr auto kTickPeriod = std::chrono::milliseconds(1);
constexpr uint64_t kMaxBurst = 1000;  // samples per source in one tick, after a stall

// A subscription key (module, command, option, index) covers a source when each of command,
// option and index is equal or 255.
bool sCovers(uint32_t key, const SimStreamSource& source) {
    // Key bytes run high to low as module, command, option, index, and the module byte is not
    // compared here. Key 0x0103FF00 covers every option of command 3, index 0.
    const uint8_t command = static_cast<uint8_t>(key >> 16);
    const uint8_t option = static_cast<uint8_t>(key >> 8);
    const uint8_t index = static_cast<uint8_t>(key);
    return (command == kWildcard || command == source.command) &&
           (option == kWildcard || option == source.option) &&
           (index == kWildcard || index == source.index);
}

// Value bytes per type: 2 for types 2 and 6, 4 for types 3 and 7, and 1 otherwise.
uint8_t sValueWidth(uint8_t type) {
    switch (type) {
        case 2:
        case 6:
            return 2;
        case 3:
        case 7:
            return 4;
        default:
            return 1;
    }
}

// Steady-clock microseconds, not wall time.
uint64_t sMicroseconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
            .count());
}

}  // namespace

std::shared_ptr<SimStreams> SimStreams::Install(SimModule& module) {
    auto streams = std::make_shared<SimStreams>();
    streams->module_ = &module;
    streams->self_ = streams;
    module.SetRequestHandler(kStreamCommand, [streams](SimModule& m, const SimPacket& packet) {
        streams->Handle(m, packet);
    });
    return streams;
}

std::vector<SimStreamSource> SimStreams::DefaultSources() {
    const std::string name = "TessaLine simulated module, streamed name";
    std::vector<uint8_t> bytes(name.begin(), name.end());
    // Cut or space-padded to exactly 40 bytes, which go out as packets of 24 and 16.
    bytes.resize(40, ' ');
    return {
        {3, 4, 0, 1, 0, 1, {}},          {3, 12, 0, 2, 0, 5000, {}},
        {3, 27, 0, 3, 0, 25000, {}},     {3, 41, 0, 5, 1, 0, {}},
        {3, 21, 0, 6, 2, 300, {}},       {3, 22, 0, 7, 3, 100000, {}},
        {3, 32, 0, 4, 0, 0, bytes},
    };
}

void SimStreams::AddSource(const SimStreamSource& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    sources_.push_back(source);
}

void SimStreams::SetRate(uint32_t samplesPerSecond) {
    std::lock_guard<std::mutex> lock(mutex_);
    rate_ = samplesPerSecond;
    // Restarting the count keeps a new rate from applying to time already past.
    rateStart_ = Clock::now();
    rateSent_ = 0;
    ScheduleTick();
}

size_t SimStreams::Emit(uint8_t command, uint8_t option, uint8_t index, bool force) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t sent = 0;
    for (SimStreamSource& source : sources_) {
        // The source must match exactly; wildcards come in only through the subscription check.
        if (source.command != command || source.option != option || source.index != index)
            continue;
        if (!force && !Subscribed(source)) continue;
        SendSample(source);
        ++sent;
    }
    return sent;
}

aErr SimStreams::SendRawStreamPacket(const std::vector<uint8_t>& payload) {
    return module_->Send(SimPacket{module_->Config().address, payload});
}

void SimStreams::SetError(aErr code) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = code;
}

void SimStreams::SetSilent(bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
}

std::set<uint32_t> SimStreams::Subscriptions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscriptions_;
}

uint64_t SimStreams::SamplesSent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samplesSent_;
}

void SimStreams::Handle(SimModule& module, const SimPacket& packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (silent_ || packet.payload.size() < 3) return;
    const uint8_t option = packet.payload[1];
    // Only the low 5 bits of byte 2 are the index, so a request's 0x20 answers as 0x00.
    const uint8_t index = packet.payload[2] & 0x1F;
    const uint8_t address = module.Config().address;
    const uint8_t replyOption =
        option == kStatusOption ? static_cast<uint8_t>(option & ~kGetFlag)
                                : static_cast<uint8_t>(option | kReplyToSet);
    // SetError answers every request with the code and changes no subscription.
    if (error_ != aErrNone) {
        module.Send(SimPacket{address, {kStreamCommand, replyOption,
                                        static_cast<uint8_t>(index | kErrorFlag),
                                        static_cast<uint8_t>(error_)}});
        return;
    }
    std::vector<uint8_t> reply{kStreamCommand, replyOption, index};
    if (option == kStatusOption) {
        reply.push_back(subscriptions_.empty() ? 0 : 1);
    } else if ((option == kEnableOption || option == kDisableOption) &&
               packet.payload.size() == 7) {
        const uint32_t key = ReadBigEndian32(&packet.payload[3]);
        if (option == kEnableOption) {
            subscriptions_.insert(key);
            ScheduleTick();
        } else {
            // A held key goes when its module byte equals the request's and each other byte either
            // matches or is 255 in the request. Disable 0x01FFFFFF removes all of module 1, but
            // disable 0x01030400 leaves a held 0x0103FF00.
            std::erase_if(subscriptions_, [key](uint32_t held) {
                for (int shift = 0; shift < 24; shift += 8) {
                    const uint8_t wanted = static_cast<uint8_t>(key >> shift);
                    if (wanted != kWildcard && wanted != static_cast<uint8_t>(held >> shift))
                        return false;
                }
                return (held >> 24) == (key >> 24);
            });
        }
        AppendBigEndian(reply, key, 4);
    } else {
        module.Send(SimPacket{address, {kStreamCommand, replyOption,
                                        static_cast<uint8_t>(index | kErrorFlag),
                                        static_cast<uint8_t>(aErrInvalidOption)}});
        return;
    }
    module.Send(SimPacket{address, reply});
}

bool SimStreams::Subscribed(const SimStreamSource& source) const {
    return std::any_of(subscriptions_.begin(), subscriptions_.end(),
                       [&source](uint32_t key) { return sCovers(key, source); });
}

void SimStreams::SendSample(SimStreamSource& source) {
    const uint8_t address = module_->Config().address;
    const uint8_t specifier = static_cast<uint8_t>(kStreamFlag | (source.index & 0x1F));
    if (source.type == kBytesType) {
        const size_t total = source.bytes.size();
        uint8_t sequence = 0;
        size_t at = 0;
        // A do-while, so an empty transfer still sends one packet with trailer 0. A 40-byte
        // transfer sends 24 bytes with trailer 0x80, then 16 bytes with trailer 0x01.
        do {
            const size_t piece = std::min(kChunk, total - at);
            std::vector<uint8_t> payload{source.command, source.option, specifier};
            payload.insert(payload.end(), source.bytes.begin() + static_cast<long>(at),
                           source.bytes.begin() + static_cast<long>(at + piece));
            at += piece;
            const bool more = at < total;
            payload.push_back(static_cast<uint8_t>((more ? 0x80 : 0) | (sequence & 0x7F)));
            module_->Send(SimPacket{address, payload});
            ++sequence;
        } while (at < total);
    } else {
        std::vector<uint8_t> payload{source.command, source.option, specifier, source.type};
        if (source.type >= 5) payload.push_back(source.subIndex);
        AppendBigEndian(payload, sMicroseconds(), 8);
        AppendBigEndian(payload, source.value, sValueWidth(source.type));
        payload.push_back(0);  // trailer: sequence 0, nothing follows
        module_->Send(SimPacket{address, payload});
        ++source.value;
    }
    // Counts samples, not packets, so a transfer of two packets counts once.
    ++samplesSent_;
}

void SimStreams::ScheduleTick(bool resuming) {
    // ticking_ keeps at most one tick pending. With no rate or no subscription none is scheduled,
    // and a later enable or SetRate starts ticking again.
    if (ticking_ || rate_ == 0 || subscriptions_.empty()) return;
    ticking_ = true;
    // Streaming that starts again after an idle spell counts from now, not from before the spell
    // (which would send a burst of samples that were never due). Between ticks the count goes on,
    // so rates below one sample per tick still add up.
    if (resuming) {
        rateStart_ = Clock::now();
        rateSent_ = 0;
    }
    std::weak_ptr<SimStreams> weak = self_;
    module_->Schedule(kTickPeriod, [weak] {
        if (auto self = weak.lock()) self->Tick();
    });
}

void SimStreams::Tick() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared first, so the reschedule below, or a later enable after an early return, can
    // schedule again.
    ticking_ = false;
    if (rate_ == 0 || subscriptions_.empty()) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                                               rateStart_);
    // Samples per source due since rateStart_: at 300 per second, 10 ms in, 10000 × 300 / 1000000
    // = 3. At 100 per second no sample is due until 10 ms have passed.
    const uint64_t due = static_cast<uint64_t>(elapsed.count()) * rate_ / 1000000u;
    uint64_t count = due > rateSent_ ? std::min(due - rateSent_, kMaxBurst) : 0;
    // A backlog past kMaxBurst is dropped. With 5000 due and none sent, 1000 go now and rateSent_
    // becomes 4000, so at most 1000 more remain owed.
    rateSent_ = std::max(rateSent_ + count, due > kMaxBurst ? due - kMaxBurst : 0);
    // Each round sends one sample per subscribed source, so count is per source.
    for (; count > 0; --count) {
        for (SimStreamSource& source : sources_) {
            if (Subscribed(source)) SendSample(source);
        }
    }
    ScheduleTick(false);
}

}  // namespace sim::tessaline
