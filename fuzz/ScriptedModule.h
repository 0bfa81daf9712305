#pragma once
// The far end of the reply fuzz targets: a module whose answers come from the fuzz input.
//
// It is the byte stream of a real USB engine link (installed through the USB stream factory),
// so the host's requests and the module's replies go through the whole link engine and the
// object API. The module answers identify probes itself (as module 2), so that the link gets in
// step; every other request is answered with the next reply of the input, framed with the
// request's own address. Input: a sequence of replies, each a length byte (taken modulo 29) and
// that many payload bytes. Once nothing has moved for 20 ms (the input is used up, or a reply did
// not match what the host waits for), the module is unplugged (the engine link loses its stream
// and queues): every later exchange fails at once instead of waiting out its time-out, as with a
// module pulled out mid-exchange.
//
// One ScriptedModule at a time per process.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Link.h"
#include "Module.h"
#include "aLink.h"
#include "aLinkInternal.h"
#include "aLinkRegistry.h"
#include "aPacket.h"
#include "aStream.h"

namespace fuzzsupport {

inline constexpr uint32_t kScriptedSerial = 0x5C81F7ED;
inline constexpr uint8_t kScriptedAddress = 2;

class ScriptedModule {
  public:
    ScriptedModule(const uint8_t* data, size_t size) {
        size_t at = 0;
        while (at < size) {
            const size_t length = data[at++] % (aPACKET_MAX_DATA + 1);
            replies_.emplace_back(data + at, data + std::min(size, at + length));
            at += length;
        }
        current_ = this;
        previousFactory_ = aLinkRegistry_SetUSBStreamFactory(&ScriptedModule::Factory);
        watchdog_ = std::thread([this] { Watch(); });
    }

    ~ScriptedModule() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        watchdog_.join();
        aLinkRegistry_SetUSBStreamFactory(previousFactory_);
        current_ = nullptr;
    }

    ScriptedModule(const ScriptedModule&) = delete;
    ScriptedModule& operator=(const ScriptedModule&) = delete;

    // True once the module was unplugged.
    bool Unplugged() {
        std::lock_guard<std::mutex> lock(mutex_);
        return unplugged_ && unplugDone_;
    }

  private:
    struct StreamState {
        ScriptedModule* module;
    };

    static aErr Factory(uint32_t serialNumber, aStreamRef* stream) {
        if (!current_ || serialNumber != kScriptedSerial) return aErrNotFound;
        *stream = aStream_Create(Get, Put, Write, Remove, current_);
        if (!*stream) return aErrMemory;
        aStream_SetWait(*stream, Wait);
        aStream_SetInterrupt(*stream, Interrupt);
        return aErrNone;
    }

    // Like a USB read, waits a little for a byte before it reports none: the answers to a burst
    // of identify probes then reach the engine as one run, as they do from a module.
    static aErr Get(uint8_t* byte, void* state) {
        auto* self = static_cast<ScriptedModule*>(state);
        std::unique_lock<std::mutex> lock(self->mutex_);
        self->wake_.wait_for(lock, kReadWaitMs,
                             [&] { return self->interrupted_ || !self->outgoing_.empty(); });
        if (self->interrupted_ || self->outgoing_.empty()) return aErrNotReady;
        self->lastActivity_ = std::chrono::steady_clock::now();
        *byte = self->outgoing_.front();
        self->outgoing_.pop_front();
        return aErrNone;
    }

    static aErr Wait(uint32_t msTimeout, void* state) {
        auto* self = static_cast<ScriptedModule*>(state);
        std::unique_lock<std::mutex> lock(self->mutex_);
        const bool ready = self->wake_.wait_for(lock, std::chrono::milliseconds(msTimeout), [&] {
            return self->interrupted_ || !self->outgoing_.empty();
        });
        return ready && !self->interrupted_ ? aErrNone : aErrTimeout;
    }

    static aErr Interrupt(bool interrupted, void* state) {
        auto* self = static_cast<ScriptedModule*>(state);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->interrupted_ = interrupted;
        }
        self->wake_.notify_all();
        return aErrNone;
    }

    static aErr Put(const uint8_t* byte, void* state) { return Write(byte, 1, state); }

    static aErr Write(const uint8_t* bytes, size_t length, void* state) {
        auto* self = static_cast<ScriptedModule*>(state);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            for (size_t i = 0; i < length; ++i) self->HostByte(bytes[i]);
        }
        self->wake_.notify_all();
        return aErrNone;
    }

    static aErr Remove(void*) { return aErrNone; }

    // Assembles the host's packets (under mutex_) and answers each complete one.
    void HostByte(uint8_t byte) {
        lastActivity_ = std::chrono::steady_clock::now();
        request_.push_back(byte);
        if (request_.size() < 2 || request_.size() < 2u + request_[1]) return;
        const uint8_t address = request_[0];
        const bool probe = address == aLINK_PROBE_ADDRESS;
        const bool command = address % 2 != 0;  // force route and other link commands
        const bool heartbeatAnswer =
            request_.size() == 4 && request_[2] == aLINK_HEARTBEAT_COMMAND;
        request_.clear();
        if (probe) {
            outgoing_.insert(outgoing_.end(), {kScriptedAddress, 0});
        } else if (!command && !heartbeatAnswer) {
            armed_ = true;
            if (replies_.empty()) return;
            const std::vector<uint8_t>& reply = replies_.front();
            outgoing_.push_back(address);
            outgoing_.push_back(static_cast<uint8_t>(reply.size()));
            outgoing_.insert(outgoing_.end(), reply.begin(), reply.end());
            replies_.pop_front();
        }
    }

    // Unplugs the module once nothing has moved either way for a moment after the host's first
    // request (connecting has pauses of its own): the host is waiting for a reply that will not
    // come (the input is used up, or a reply did not match) or is done.
    void Watch() {
        using namespace std::chrono;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ending_ && !unplugged_) {
            wake_.wait_for(lock, milliseconds(2));
            if (!armed_ || !outgoing_.empty() || steady_clock::now() - lastActivity_ < kQuietMs)
                continue;
            unplugged_ = true;
            lock.unlock();
            Unplug();
            lock.lock();
            unplugDone_ = true;
        }
    }

    // Stops every engine link to the scripted module and takes its stream and queues away.
    static void Unplug() {
        aLinkEntryRef entry = aLinkRegistry_FindByIdentifier(kScriptedSerial);
        if (!entry || !entry->link) return;
        aLink_Stop(entry->link.get());
        aLink_ReleaseTransport(entry->link.get());
    }

    static constexpr std::chrono::milliseconds kQuietMs{20};
    static constexpr std::chrono::milliseconds kReadWaitMs{10};
    static inline ScriptedModule* current_ = nullptr;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::vector<uint8_t>> replies_;
    std::deque<uint8_t> outgoing_;
    std::vector<uint8_t> request_;
    bool interrupted_ = false;
    bool armed_ = false;       // the host has sent its first request: connecting is over
    bool unplugged_ = false;   // decided
    bool unplugDone_ = false;  // the engine link has lost its stream
    bool ending_ = false;
    std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();
    std::thread watchdog_;
    aLinkUSBStreamFactory previousFactory_ = nullptr;
};

// Ends the run as a crash when a promise of the code under test does not hold.
inline void Check(bool condition) {
    if (!condition) abort();
}

// The direct configuration the update tool uses: no link server, no fallback.
inline Quillmet::TessaLine::aWeaveConfig DirectConfig() {
    Quillmet::TessaLine::aWeaveConfig config;
    config.enabled = false;
    config.fallback = false;
    return config;
}

// Connects `module` directly to the scripted module; false when the link did not come up.
inline bool ConnectToScripted(Quillmet::TessaLine::Module& module) {
    Check(module.setConfig(DirectConfig()) == aErrNone);
    linkSpec spec{};
    spec.type = USB;
    spec.serialNumber = kScriptedSerial;
    spec.t.usb.usbId = kScriptedSerial;
    return module.connectFromSpec(spec) == aErrNone;
}

}  // namespace fuzzsupport
