#include "aStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>

#include "aDefs.h"
#include "aLinkKeysInternal.h"
#include "aTime.h"
#include "aZeroMQ.h"

namespace {

constexpr uint16_t kClientCheck = 0xC11E;
constexpr int kTaskWaitMs = 1000;
constexpr int kSendAttempts = 100;
constexpr uint32_t kSendPauseMs = 1;

struct ClientState {
    std::atomic<uint16_t> checkValue{0};
    zsock_t* server = nullptr;              // task only, once started
    zsock_t* outgoingBound = nullptr;       // writer: write
    zsock_t* outgoingConnected = nullptr;   // task
    zsock_t* incomingBound = nullptr;       // reader: get
    zsock_t* incomingConnected = nullptr;   // task
    zactor_t* task = nullptr;
    int wakeFd = -1;  // written by the interrupt operation, polled by get
    std::atomic<bool> interrupted{false};
    zframe_t* frame = nullptr;  // the frame get is serving, reader only
    size_t readIndex = 0;
};

// Sends `frame` without blocking, up to kSendAttempts times kSendPauseMs apart; the frame is
// destroyed in every case. True when a send succeeded.
bool sSendFrame(zframe_t** frame, zsock_t* socket, const char* failure) {
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        if (zframe_send(frame, socket, ZFRAME_DONTWAIT | ZFRAME_REUSE) == 0) {
            zframe_destroy(frame);
            return true;
        }
        aDefs_Trace(aDEBUG_CLIENT, "%s: %d\n", failure, zmq_errno());
        aTime_MSSleep(kSendPauseMs);
    }
    aDefs_Trace(aDEBUG_CLIENT, "Client frame of %zu bytes lost: every send failed\n",
                zframe_size(*frame));
    zframe_destroy(frame);
    return false;
}

// The forwarding task: frames from the server go to the reader's pair, frames of the writer's
// pair go to the server.
void sForwardingTask(zsock_t* pipe, void* argument) {
    auto* state = static_cast<ClientState*>(argument);
    zpoller_t* poller = zpoller_new(pipe, state->server, state->outgoingConnected, nullptr);
    zsock_signal(pipe, 0);
    if (!poller) return;
    while (true) {
        void* which = zpoller_wait(poller, kTaskWaitMs);
        if (which == pipe || zpoller_terminated(poller)) break;
        if (which == state->server) {
            zframe_t* frame = zframe_recv(state->server);
            if (frame) sSendFrame(&frame, state->incomingConnected, "Client send error Frontend->incomming");
        } else if (which == state->outgoingConnected) {
            zframe_t* frame = zframe_recv(state->outgoingConnected);
            if (frame && zframe_send(&frame, state->server, ZFRAME_DONTWAIT) != 0) {
                aDefs_Trace(aDEBUG_CLIENT, "Client send error Frontend->client: %d\n", zmq_errno());
                zframe_destroy(&frame);
            }
        }
    }
    zpoller_destroy(&poller);
    aDefs_Trace(aDEBUG_CLIENT, "Client task exit\n");
}

aErr sDelete(void* argument) {
    auto* state = static_cast<ClientState*>(argument);
    aDefs_Trace(aDEBUG_CLIENT, "Client delete: start\n");
    if (!state) return aErrIO;
    state->checkValue = 0;
    zactor_destroy(&state->task);  // signals the task and waits for it to end
    zsock_destroy(&state->server);
    zsock_destroy(&state->outgoingBound);
    zsock_destroy(&state->outgoingConnected);
    zsock_destroy(&state->incomingBound);
    zsock_destroy(&state->incomingConnected);
    zframe_destroy(&state->frame);
    if (state->wakeFd >= 0) close(state->wakeFd);
    delete state;
    aDefs_Trace(aDEBUG_CLIENT, "Client delete: end\n");
    return aErrNone;
}

bool sValid(const ClientState* state) {
    return state && state->checkValue == kClientCheck && state->server;
}

// Waits for the next non-empty frame from the server and makes it the current frame.
aErr sReceiveFrame(ClientState* state) {
    const int64_t deadline = zclock_mono() + aSTREAM_CLIENT_GET_WAIT_MS;
    while (!state->frame) {
        if (state->interrupted) return aErrNotReady;
        const int64_t left = deadline - zclock_mono();
        if (left <= 0) return aErrNotReady;
        zmq_pollitem_t items[] = {
            {zsock_resolve(state->incomingBound), 0, ZMQ_POLLIN, 0},
            {nullptr, state->wakeFd, ZMQ_POLLIN, 0},
        };
        const int ready = zmq_poll(items, 2, static_cast<long>(left));
        if (ready < 0) return zmq_errno() == EINTR ? aErrNotReady : aErrUnknown;
        if (ready == 0) return aErrNotReady;
        if (items[1].revents & ZMQ_POLLIN) return aErrNotReady;  // interrupted
        zframe_t* frame = zframe_recv(state->incomingBound);
        if (!frame) return aErrIO;
        if (zframe_size(frame) == 0) {
            // The server never sends one; skipping it keeps get from failing on every call.
            zframe_destroy(&frame);
            continue;
        }
        state->frame = frame;
        state->readIndex = 0;
    }
    return aErrNone;
}

aErr sGet(uint8_t* byte, void* argument) {
    auto* state = static_cast<ClientState*>(argument);
    if (!sValid(state) || !byte) return aErrParam;
    aErr err = sReceiveFrame(state);
    if (err != aErrNone) return err;
    const size_t size = zframe_size(state->frame);
    if (state->readIndex >= size) return aErrIndexRange;
    *byte = zframe_data(state->frame)[state->readIndex++];
    if (state->readIndex == size) zframe_destroy(&state->frame);
    return aErrNone;
}

aErr sPut(const uint8_t*, void*) {
    return aErrUnimplemented;
}

aErr sWrite(const uint8_t* bytes, size_t length, void* argument) {
    auto* state = static_cast<ClientState*>(argument);
    if (!sValid(state) || !bytes) return aErrParam;
    zframe_t* frame = zframe_new(bytes, length);
    if (!frame) return aErrMemory;
    sSendFrame(&frame, state->outgoingBound, "--Client send error outgoing->frontend");
    return aErrNone;
}

aErr sInterrupt(bool interrupted, void* argument) {
    auto* state = static_cast<ClientState*>(argument);
    if (!state || state->checkValue != kClientCheck) return aErrParam;
    state->interrupted = interrupted;
    if (interrupted) {
        const uint64_t one = 1;
        if (write(state->wakeFd, &one, sizeof one) != sizeof one) return aErrIO;
    } else {
        uint64_t count = 0;
        while (read(state->wakeFd, &count, sizeof count) == sizeof count) {
        }
    }
    return aErrNone;
}

// One internal pair: a dealer bound to an in-process endpoint of its own and one connected to it.
// No other process can reach it (a loopback port could be reached by any local process, which
// could then read the link's packets or forge the server's). Endpoint names are never reused: a
// closed socket's endpoint is released in the background, after its close returns.
aErr sMakePair(zsock_t** bound, zsock_t** connected, const char* name) {
    static std::atomic<uint64_t> pairs{0};
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    if (!*bound || !*connected) return aErrMemory;
    char endpoint[64];
    snprintf(endpoint, sizeof endpoint, "inproc://tessaline-client-%llu-%s",
             static_cast<unsigned long long>(++pairs), name);
    if (zsock_bind(*bound, "%s", endpoint) != 0) return aErrConnection;
    aDefs_Trace(aDEBUG_CLIENT, "%s connected to: %s\n", name, endpoint);
    if (zsock_connect(*connected, "%s", endpoint) != 0) {
        aDefs_Trace(aDEBUG_CLIENT, "client: %s connecting fail\n", name);
        return aErrConnection;
    }
    return aErrNone;
}

aErr sBuild(ClientState* state, uint32_t ipAddress, uint16_t port) {
    aErr err = sMakePair(&state->outgoingBound, &state->outgoingConnected, "outgoing");
    if (err == aErrNone) {
        err = sMakePair(&state->incomingBound, &state->incomingConnected, "incoming");
    }
    if (err != aErrNone) return err;

    state->server = zsock_new(ZMQ_DEALER);
    if (!state->server) return aErrMemory;
    if (!aLinkKeys_SecureClient(state->server, ipAddress)) return aErrConfiguration;
    char text[INET_ADDRSTRLEN] = {0};
    struct in_addr address;
    address.s_addr = ipAddress;
    inet_ntop(AF_INET, &address, text, sizeof text);
    aDefs_Trace(aDEBUG_CLIENT, "aStream_CreateClient address: tcp://%s:%u\n", text, port);
    const int rc = zsock_connect(state->server, "tcp://%s:%u", text, port);
    if (rc != 0) {
        aDefs_Trace(aDEBUG_CLIENT, "Error connecting to socket: %d(rc)\n", rc);
        return aErrConnection;
    }
    aDefs_Trace(aDEBUG_CLIENT, "Client connected to port: %u - rc: %d\n", port, rc);

    state->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state->wakeFd < 0) return aErrResource;
    state->task = zactor_new(sForwardingTask, state);  // returns once the task signalled
    if (!state->task) return aErrResource;
    return aErrNone;
}

}  // namespace

aErr aStream_CreateClient(uint32_t ipAddress, uint16_t port, aStreamRef* stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    aZeroMQ_LeaveSignalsAlone();
    auto* state = new (std::nothrow) ClientState;
    if (!state) return aErrMemory;
    state->checkValue = kClientCheck;
    aErr err = sBuild(state, ipAddress, port);
    if (err == aErrNone) {
        *stream = aStream_Create(sGet, sPut, sWrite, sDelete, state);
        if (!*stream) err = aErrResource;
    }
    if (err != aErrNone) {
        sDelete(state);
        return err;
    }
    aStream_SetInterrupt(*stream, sInterrupt);
    return aErrNone;
}
