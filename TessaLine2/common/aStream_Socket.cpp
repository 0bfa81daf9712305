#include "aStream_Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint16_t kSocketCheck = 0xDEAD;
constexpr milliseconds kReconnectPause{10};  // lets the peer see the reset before we call again
constexpr milliseconds kRetryPause{60};
constexpr int kMaxRetries = 10;
// One receive takes up to this much of what the socket holds; get serves it byte by byte.
constexpr size_t kReceiveAhead = 4096;

struct SocketState {
    uint16_t check = kSocketCheck;
    uint16_t port = 0;  // host order
    sockaddr_in address{};
    std::atomic<int> fd{-1};  // -1 while closed, never 0 (that is standard input)
    std::atomic<bool> connected{false};
    std::mutex lock;  // held around each socket call and every replacement of the descriptor
    // Bytes received from the current connection and not yet taken by get: received[taken, held).
    // Guarded by `lock`; emptied with the connection they came from, as the socket's own queue
    // would be.
    size_t taken = 0;
    size_t held = 0;
    uint8_t received[kReceiveAhead];
};

// What an errno value means to this transport: the one place where errno is interpreted.
enum class Fault { WouldBlock, Interrupted, Lost, Refused, Other };

Fault sClassify(int err) {
    switch (err) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINPROGRESS:
            return Fault::WouldBlock;
        case EINTR:
            return Fault::Interrupted;
        case ECONNRESET:
        case ENOTCONN:
        case ETIMEDOUT:
        case EPIPE:
            return Fault::Lost;
        case ECONNREFUSED:
            return Fault::Refused;
        default:
            return Fault::Other;
    }
}

SocketState* sState(void* ref) {
    auto* state = static_cast<SocketState*>(ref);
    return state && state->check == kSocketCheck ? state : nullptr;
}

// Lock held.
void sClose(SocketState* state) {
    state->connected = false;
    state->taken = state->held = 0;
    int fd = state->fd.exchange(-1);
    if (fd >= 0) close(fd);
}

bool sApplyOptions(int fd) {
    int on = 1;
    timeval noTimeout{};
    linger resetOnClose{1, 0};
    int flags = fcntl(fd, F_GETFL);
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose) == 0 &&
           flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// (Re-)establishes the connection. Lock held.
aErr sConnect(SocketState* state) {
    if (state->fd >= 0) {
        sClose(state);
        std::this_thread::sleep_for(kReconnectPause);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return aErrIO;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&state->address), sizeof state->address) !=
        0) {
        Fault fault = sClassify(errno);
        close(fd);
        return fault == Fault::Other || fault == Fault::Interrupted ? aErrIO : aErrConnection;
    }
    if (!sApplyOptions(fd)) {
        close(fd);
        return aErrIO;
    }
    state->fd = fd;
    state->connected = true;
    return aErrNone;
}

// True when the connection is over from the peer's side: it closed its side with nothing left
// to read, or it reset the connection (the peek then takes the pending error, which is why it
// counts here rather than being left for get). Lock held.
bool sPeerClosed(SocketState* state) {
    if (state->taken < state->held) return false;  // bytes still to read, as in the socket
    uint8_t byte;
    ssize_t n;
    do {
        n = recv(state->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == 0 || (n < 0 && sClassify(errno) == Fault::Lost);
}

// Takes what the socket holds (up to kReceiveAhead bytes) into the empty receive buffer: one
// system call per block instead of a peek and a receive per byte. It answers as a peek for the
// next byte would: aErrNone with at least one byte held, aErrNotReady when none is waiting, or
// the error that ends get. Lock held.
aErr sReceive(SocketState* state) {
    bool reconnected = false;
    for (;;) {
        ssize_t n = recv(state->fd, state->received, sizeof state->received, MSG_DONTWAIT);
        if (n > 0) {
            state->taken = 0;
            state->held = static_cast<size_t>(n);
            return aErrNone;
        }
        // A peer that closed its side (everything it sent has been read) has ended the
        // connection as surely as one that reset it: reconnect rather than wait for bytes that
        // can never come.
        Fault fault = n == 0 ? Fault::Lost : sClassify(errno);
        if (fault == Fault::Interrupted) continue;
        if (fault == Fault::WouldBlock) return aErrNotReady;
        if (fault != Fault::Lost || reconnected) return aErrConnection;
        aErr err = sConnect(state);
        if (err != aErrNone) return err;
        reconnected = true;
    }
}

aErr sSocketGet(uint8_t* byte, void* ref) {
    SocketState* state = sState(ref);
    if (!state || !byte) return aErrParam;
    std::lock_guard<std::mutex> guard(state->lock);
    if (!state->connected) return aErrConnection;
    if (state->taken == state->held) {
        aErr err = sReceive(state);
        if (err != aErrNone) return err;
    }
    *byte = state->received[state->taken++];
    return aErrNone;
}

// One send attempt of the unsent rest under the lock. Returns aErrNone with `sent` advanced,
// aErrNotReady when the attempt counts as a retry, or the error that ends the write.
aErr sSendOnce(SocketState* state, const uint8_t* bytes, size_t length, size_t& sent) {
    std::lock_guard<std::mutex> guard(state->lock);
    if (!state->connected) return aErrConnection;
    // Bytes sent after the peer closed would vanish while reported as written: reconnect first.
    if (sent == 0 && sPeerClosed(state)) {
        aErr err = sConnect(state);
        if (err != aErrNone) return err;
    }
    for (;;) {
        ssize_t n = send(state->fd, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            return aErrNone;
        }
        Fault fault = n == 0 ? Fault::WouldBlock : sClassify(errno);
        switch (fault) {
            case Fault::Interrupted:
                continue;
            case Fault::WouldBlock:
                return aErrNotReady;
            case Fault::Lost: {
                aErr err = sConnect(state);
                if (err != aErrNone) return err;
                // The head of the block went to the old connection; the new peer gets it whole.
                sent = 0;
                return aErrNotReady;
            }
            default:
                return aErrIO;
        }
    }
}

aErr sSocketWrite(const uint8_t* bytes, size_t length, void* ref) {
    SocketState* state = sState(ref);
    if (!state || (!bytes && length > 0)) return aErrParam;
    if (!state->connected) return aErrConnection;

    size_t sent = 0;
    int retries = 0;
    while (sent < length) {
        size_t before = sent;
        aErr err = sSendOnce(state, bytes, length, sent);
        if (err == aErrNone) {
            if (sent == length) break;
            if (sent > before) retries = 1;
        } else if (err == aErrNotReady) {
            ++retries;
        } else {
            return err;
        }
        if (retries >= kMaxRetries) return aErrBusy;
        std::this_thread::sleep_for(kRetryPause);
    }
    return aErrNone;
}

aErr sSocketPut(const uint8_t* byte, void* ref) {
    return sSocketWrite(byte, 1, ref);
}

// Waits in poll() for something get can report: a byte, or the end of the connection (a closed
// or reset peer), which get turns into a reconnection or its error.
aErr sSocketWait(uint32_t msTimeout, void* ref) {
    SocketState* state = sState(ref);
    if (!state) return aErrParam;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        // get reports a lost connection, or serves a received byte, at once.
        if (!state->connected || state->taken < state->held) return aErrNone;
    }

    auto deadline = Clock::now() + milliseconds(msTimeout);
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() < 0) left = milliseconds(0);
        pollfd poller{state->fd.load(), POLLIN, 0};
        int ready = poll(&poller, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        return ready == 0 ? aErrTimeout : aErrNone;
    }
}

aErr sSocketDelete(void* ref) {
    SocketState* state = sState(ref);
    if (!state) return aErrParam;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        sClose(state);
        state->check = 0;
    }
    delete state;
    return aErrNone;
}

}  // namespace

aErr aStream_CreateSocket(uint32_t ipAddress, uint16_t port, aStreamRef* stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;

    auto* state = new (std::nothrow) SocketState;
    if (!state) return aErrResource;
    state->port = port;
    state->address.sin_family = AF_INET;
    state->address.sin_port = htons(port);
    state->address.sin_addr.s_addr = ipAddress;

    aErr err;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        err = sConnect(state);
    }
    if (err != aErrNone) {
        delete state;
        return aErrResource;
    }

    aStreamRef created = aStream_Create(sSocketGet, sSocketPut, sSocketWrite, sSocketDelete, state);
    if (!created) {
        sSocketDelete(state);
        return aErrResource;
    }
    aStream_SetWait(created, sSocketWait);
    *stream = created;
    return aErrNone;
}
