// Fuzzes the link server's handling of client frames: every input is a run of frames that one
// client sends to a real server (broker, request task, pooling, subscriptions) in front of a real
// engine link to an in-process module. After each run a second client asks for one answer of its
// own and must get exactly that one: whatever the first client sent, the server neither crashes
// nor hands the second client an answer meant for the first.
//
// Input: frames, each a length byte and that many bytes; a length byte with bit 7 set makes the
// frame part of a two-frame message with the frame that follows.
//
// The module reads the host's bytes as a module does: an address byte that is neither a module
// address (even, non-zero) nor a link command can't be framed, and the module would lose its step
// in the byte stream for good, so such a byte from the server aborts the run. It answers every
// packet that the server waits for (not link commands to 0xAF, not parts of a multi-packet set)
// at once, from address 2, with (0xE0, data size, last data byte). (A module that stays silent
// costs the server a 2-second answer wait per request, too slow for a fuzzer: the link server's
// tests cover those.)
// It never sends a heartbeat or stream packet, so no answer is ever taken off the link before the
// server sees it.

#include <czmq.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "aLink.h"
#include "aLinkRegistry.h"
#include "aPacket.h"
#include "aServer_ZeroMQ.h"
#include "aStream.h"
#include "aUEI.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSerial = 0x5E4FF001;
constexpr uint8_t kModule = 2;
// Every request is answered at once, so the checker's answer comes well within one answer wait.
constexpr int kCheckerWaitMs = static_cast<int>(aSERVER_ANSWER_WAIT_MS) + 1500;

void Check(bool condition) {
    if (!condition) abort();
}

// The module's end of the USB link's byte stream: parses the host's packets and queues answers.
class EchoModule {
  public:
    static aErr Get(uint8_t* byte, void* state) {
        auto* self = static_cast<EchoModule*>(state);
        std::unique_lock<std::mutex> lock(self->mutex_);
        if (!self->wake_.wait_for(lock, std::chrono::milliseconds(50),
                                  [self] { return !self->out_.empty(); })) {
            return aErrNotReady;
        }
        *byte = self->out_.front();
        self->out_.pop_front();
        return aErrNone;
    }
    static aErr Write(const uint8_t* bytes, size_t length, void* state) {
        auto* self = static_cast<EchoModule*>(state);
        for (size_t i = 0; i < length; ++i) self->Take(bytes[i]);
        return aErrNone;
    }
    static aErr Put(const uint8_t* byte, void* state) { return Write(byte, 1, state); }
    static aErr Delete(void*) { return aErrNone; }

  private:
    void Take(uint8_t byte) {
        const bool framable = byte != 0 && (byte % 2 == 0 || byte == aLINK_PROBE_ADDRESS ||
                                            byte == cmdFORCEROUTE);
        Check(!packet_.empty() || framable);
        packet_.push_back(byte);
        if (packet_.size() < 2 || packet_.size() < 2u + packet_[1]) return;
        Answer();
        packet_.clear();
    }
    void Answer() {
        aPacket* packet = aPacket_CreateWithData(packet_[0], packet_[1], packet_.data() + 2);
        const bool setPart = aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) &&
                             aUEI_getBytesContinue(packet);
        aPacket_Destroy(&packet);
        if (packet_[0] == cmdFORCEROUTE || setPart) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (packet_[0] == aLINK_PROBE_ADDRESS) {
            out_.insert(out_.end(), {kModule, 0});
        } else {
            const uint8_t last = packet_[1] ? packet_.back() : 0;
            out_.insert(out_.end(), {kModule, 3, 0xE0, packet_[1], last});
        }
        wake_.notify_one();
    }

    Bytes packet_;  // the writer's thread only
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<uint8_t> out_;
};

EchoModule gModule;

aErr sEchoStream(uint32_t, aStreamRef* stream) {
    *stream = aStream_Create(EchoModule::Get, EchoModule::Put, EchoModule::Write,
                             EchoModule::Delete, &gModule);
    return *stream ? aErrNone : aErrMemory;
}

zsock_t* sClient(uint16_t port) {
    zsock_t* socket = zsock_new(ZMQ_DEALER);
    Check(socket != nullptr);
    zsock_set_linger(socket, 0);
    Check(zsock_connect(socket, "tcp://127.0.0.1:%u", port) == 0);
    return socket;
}

struct Fixture {
    Fixture() {
        aLinkRegistry_SetUSBStreamFactory(sEchoStream);
        linkId = aLink_CreateUSB(kSerial);
        Check(linkId != 0);
        server = aServer_Create({linkId, kSerial}, 0, true);
        Check(server && aServer_Start(server) == aErrNone);
        Check(aServer_GetPort(server, &port) == aErrNone);
        fuzzed = sClient(port);
        checker = sClient(port);
    }
    uint32_t linkId = 0;
    aServerRef server = nullptr;
    uint16_t port = 0;
    zsock_t* fuzzed = nullptr;
    zsock_t* checker = nullptr;
    uint16_t tag = 0;
};

Fixture* gFixture = nullptr;

// Runs before CZMQ's own exit handler (registered earlier, when the first socket was made), which
// would otherwise close the server's sockets under its running tasks.
void sTearDown() {
    zsock_destroy(&gFixture->fuzzed);
    zsock_destroy(&gFixture->checker);
    aServer_Destroy(&gFixture->server);
    aLink_Destroy(&gFixture->linkId);
    delete gFixture;
    gFixture = nullptr;
}

// One server for the whole run.
Fixture& sFixture() {
    if (!gFixture) {
        gFixture = new Fixture;
        atexit(sTearDown);
    }
    return *gFixture;
}

void sSendFrames(zsock_t* socket, const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size) {
        const uint8_t head = data[at++];
        const size_t length = std::min<size_t>(head & 0x7F, size - at);
        const int more = (head & 0x80) && at + length < size ? ZFRAME_MORE : 0;
        zframe_t* frame = zframe_new(data + at, length);
        zframe_send(&frame, socket, more);
        at += length;
    }
}

Bytes sReceive(zsock_t* socket, int ms) {
    zsock_set_rcvtimeo(socket, ms);
    zframe_t* frame = zframe_recv(socket);
    if (!frame) return {};
    Bytes bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
    zframe_destroy(&frame);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) return 0;
    Fixture& f = sFixture();
    sSendFrames(f.fuzzed, data, size);

    // Clients are served in turns: the checker waits for one request of the fuzzed client at
    // most, and its answer is the only frame it gets.
    ++f.tag;
    const Bytes request{kModule, 3, 0xE1, static_cast<uint8_t>(f.tag >> 8),
                        static_cast<uint8_t>(f.tag)};
    zframe_t* frame = zframe_new(request.data(), request.size());
    zframe_send(&frame, f.checker, 0);
    const Bytes expected{kModule, 3, 0xE0, 3, static_cast<uint8_t>(f.tag)};
    Check(sReceive(f.checker, kCheckerWaitMs) == expected);
    while (!sReceive(f.fuzzed, 0).empty()) {
    }
    return 0;
}
