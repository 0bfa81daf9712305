#pragma once
// The stream service of a simulated module (command 93, 0x5D): the host subscribes to entity
// options by stream key and the module then sends unsolicited stream packets for them.
//
// Wire behaviour (payload bytes; values big-endian):
//   enable   93, 0x81, 0x20, key (4)  -> 93, 0xC1, 0x00, key     subscribe to the key
//   disable  93, 0x82, 0x20, key (4)  -> 93, 0xC2, 0x00, key     every subscription it matches
//   status   93, 0x41, 0x20           -> 93, 0x01, 0x00, 1 while any subscription exists, else 0
//   error    93, option as the reply would carry it, 0x80, aErr code (SetError)
// The key's bytes are module, command, option, index (high to low); 255 in the command, option or
// index matches any value. Stream packets, to the host from the module's address:
//   command, option, 0x40 | index, type, [sub-index,] time stamp (8), value (1, 2 or 4), 0x00
// types 1 to 3 byte, short, int; 5 to 7 the same with a sub-index; type 4 a byte transfer in
// packets of command, option, 0x40 | index, up to 24 bytes, trailer (bit 7 more follow, bits 0-6
// sequence). Time stamps are microseconds of the monotonic clock, so an in-process host can
// measure delivery delays.
//
// Sources are the values the module streams. While a source is subscribed, the module sends its
// samples at the configured rate (samples per second per source, from the module's timer thread)
// with the value counting up from the source's start value; Emit sends one sample at once.
//
// Threads: requests are served on the module's input thread, samples from its timer thread or the
// caller's; every member is thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "SimModule.h"
#include "aError.h"

namespace sim::tessaline {

inline constexpr uint8_t kStreamCommand = 93;

struct SimStreamSource {
    uint8_t command = 0;
    uint8_t option = 0;
    uint8_t index = 0;
    uint8_t type = 1;  // 1 to 7, as the stream packet's type byte
    uint8_t subIndex = 0;
    uint32_t value = 0;          // next value sent (types other than 4)
    std::vector<uint8_t> bytes;  // type 4: the bytes of each transfer
};

class SimStreams {
  public:
    // Installs the handler of command 93 on `module`; the handler keeps the object alive.
    static std::shared_ptr<SimStreams> Install(SimModule& module);

    // What every simulated family module streams (MakeSimDevice): on its system entity (command
    // 3, index 0) the LED (option 4, byte), input voltage (12, short), temperature (27, int),
    // errors (41, byte, sub-index 1), input current (21, short, sub-index 2), uptime (22, int,
    // sub-index 3) and the name (32) as a 40-byte transfer of two packets.
    static std::vector<SimStreamSource> DefaultSources();

    // Adds a value the module can stream.
    void AddSource(const SimStreamSource& source);
    // Samples per second of every subscribed source; 0 (the default) sends none by itself.
    void SetRate(uint32_t samplesPerSecond);
    // Sends one sample of every subscribed source matching (command, option, index) now,
    // subscribed or not when `force` is set. Returns the number of samples sent.
    size_t Emit(uint8_t command, uint8_t option, uint8_t index, bool force = false);
    // Sends one packet as given (a malformed sample, say).
    aErr SendRawStreamPacket(const std::vector<uint8_t>& payload);

    // Requests get an error reply with `code` (aErrNone: normal service again).
    void SetError(aErr code);
    // A silent service ignores requests (the rest of the module still answers).
    void SetSilent(bool silent);

    // --- Observations ----------------------------------------------------------------------
    std::set<uint32_t> Subscriptions() const;
    uint64_t SamplesSent() const;

  private:
    void Handle(SimModule& module, const SimPacket& packet);
    bool Subscribed(const SimStreamSource& source) const;  // mutex_ held
    void SendSample(SimStreamSource& source);              // mutex_ held
    void Tick();
    void ScheduleTick(bool resuming = true);  // mutex_ held

    mutable std::mutex mutex_;  // guards everything below
    SimModule* module_ = nullptr;
    std::weak_ptr<SimStreams> self_;
    std::vector<SimStreamSource> sources_;
    std::set<uint32_t> subscriptions_;
    uint32_t rate_ = 0;
    bool ticking_ = false;
    std::chrono::steady_clock::time_point rateStart_;
    uint64_t rateSent_ = 0;  // samples per source since rateStart_
    aErr error_ = aErrNone;
    bool silent_ = false;
    uint64_t samplesSent_ = 0;
};

}  // namespace sim::tessaline
