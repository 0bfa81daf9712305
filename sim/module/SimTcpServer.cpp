/*
 * Exposes one simulated module to a single TCP host. One server thread polls a wake pipe, the
 * listening socket and the current connection, passes received bytes to the module, and writes out
 * the module's output queued in toHost_. Public calls never touch the sockets: they queue a
 * Request, write a byte to the wake pipe and, unless called on the server thread, wait on changed_
 * until CarryRequests marks the request done. mutex_ guards the flags, counters, queue and
 * toHost_. listenFd_ and connFd_ are used only by the server thread once Start has launched it,
 * and lifecycle_ keeps Start and Stop from overlapping.
 */
#include "SimTcpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "SimSocketError.h"

namespace sim::tessaline {

SimTcpServer::SimTcpServer(std::shared_ptr<SimModule> module) : module_(std::move(module)) {}

SimTcpServer::~SimTcpServer() {
    Stop();
}

aErr SimTcpServer::Start(uint16_t port, uint32_t bindAddress) {
    std::lock_guard<std::mutex> life(lifecycle_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second Start while running fails; Stop must come first.
        if (running_) return aErrBusy;
        port_ = port;
        bindAddress_ = bindAddress;
    }
    if (!module_) return aErrParam;
    int wake[2];
    // Non-blocking ends mean a wake-up write never blocks the caller, and draining the pipe stops
    // when it is empty.
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) return aErrResource;
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    aErr err = OpenListener();
    if (err == aErrNone) {
        try {
            // Run may start before running_ is set below; until then, Post returns aErrNotReady
            // and PostAsync drops its request.
            thread_ = std::thread([this] { Run(); });
        } catch (...) {
            CloseListener();
            err = aErrResource;
        }
    }
    if (err != aErrNone) {
        close(wakeRead_);
        close(wakeWrite_);
        wakeRead_ = wakeWrite_ = -1;
        return err;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    return aErrNone;
}

void SimTcpServer::Stop() {
    std::lock_guard<std::mutex> life(lifecycle_);
    // aErrNotReady means the server never started or has already stopped, so there is no thread to
    // join.
    if (Post(Kind::Stop) == aErrNotReady) return;
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // The pipe is closed under mutex_, the same lock Wake writes under, so no late Wake can write
    // to a closed descriptor.
    close(wakeRead_);
    close(wakeWrite_);
    wakeRead_ = wakeWrite_ = -1;
}

uint16_t SimTcpServer::Port() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return port_;
}

void SimTcpServer::StopListening() {
    Post(Kind::StopListening);
}

aErr SimTcpServer::StartListening() {
    return Post(Kind::StartListening);
}

bool SimTcpServer::IsListening() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listening_;
}

void SimTcpServer::DropConnection() {
    Post(Kind::Drop);
}

bool SimTcpServer::IsConnected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

uint64_t SimTcpServer::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

bool SimTcpServer::WaitForConnection(uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // count is cumulative across connections: after the first host connects the total is 1, so
    // waiting for a reconnection means passing 2.
    return changed_.wait_for(lock, timeout, [&] { return connected_ && connections_ >= count; });
}

// --- Requests -------------------------------------------------------------------------------

aErr SimTcpServer::Post(Kind kind) {
    // The result slot is shared with the queued request, so the server thread can fill it in
    // whichever thread finishes first.
    auto done = std::make_shared<std::pair<bool, aErr>>(false, aErrNone);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_) return aErrNotReady;
    // Asked from the server thread itself: nothing may wait for it there.
    const bool own = std::this_thread::get_id() == thread_.get_id();
    // Drop with connection 0 means the current connection, whichever one that is.
    requests_.push_back(Request{kind, 0, own ? nullptr : done});
    Wake();
    // From the server thread the request runs on a later loop pass, so aErrNone here does not
    // report its outcome.
    if (own) return aErrNone;
    changed_.wait(lock, [&] { return done->first; });
    return done->second;
}

// Used by the module's drop callback: the connection id makes a stale callback leave a newer
// connection open.
void SimTcpServer::PostAsync(Kind kind, uint64_t connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    requests_.push_back(Request{kind, connection, nullptr});
    Wake();
}

// mutex_ held, so that the descriptor can't be closed under the write.
void SimTcpServer::Wake() {
    const uint8_t byte = 1;
    // A full pipe already holds a wake-up: nothing is lost when this write fails.
    [[maybe_unused]] ssize_t n = write(wakeWrite_, &byte, 1);
}

bool SimTcpServer::CarryRequests() {
    uint8_t drain[64];
    // The whole pipe is drained first, so several wake-ups lead to one pass over the queue.
    while (read(wakeRead_, drain, sizeof drain) > 0) {
    }
    for (;;) {
        Request request;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (requests_.empty()) return true;
            // Each request is taken out under the lock and carried out without it, because
            // CloseConnection and OpenListener take mutex_ themselves.
            request = requests_.front();
            requests_.pop_front();
        }
        aErr result = aErrNone;
        bool keepRunning = true;
        switch (request.kind) {
            case Kind::Drop: {
                uint64_t current;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    current = currentConnection_;
                }
                if (request.connection == 0 || request.connection == current) CloseConnection(true);
                break;
            }
            case Kind::StopListening:
                // A module that stops listening has gone away (restarted, switched off): its host
                // sees the connection reset, not an orderly end it could mistake for silence.
                if (connFd_ >= 0) {
                    // A zero linger timeout makes close reset the connection instead of ending it
                    // in order.
                    const linger reset = {1, 0};
                    setsockopt(connFd_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                }
                CloseConnection(true);
                CloseListener();
                break;
            case Kind::StartListening:
                // OpenListener reuses port_, which holds the port actually bound the first time,
                // so after a start on port 0 the server comes back on the same port.
                result = listenFd_ >= 0 ? aErrNone : OpenListener();
                break;
            case Kind::Stop:
                CloseConnection(true);
                CloseListener();
                keepRunning = false;
                break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (request.done) *request.done = {true, result};
            if (!keepRunning) {
                // Requests that came after the stop find the server gone.
                running_ = false;
                for (Request& late : requests_) {
                    if (late.done) *late.done = {true, aErrNotReady};
                }
                requests_.clear();
            }
        }
        // Wakes both the Post callers waiting for their result and WaitForConnection.
        changed_.notify_all();
        if (!keepRunning) return false;
    }
}

// --- Server thread --------------------------------------------------------------------------

void SimTcpServer::Run() {
    for (;;) {
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {wakeRead_, POLLIN, 0};
        int listenAt = -1, connAt = -1;
        // The listener is polled only while no host is connected, so a second host waits in the
        // backlog until the first one goes.
        if (connFd_ < 0 && listenFd_ >= 0) {
            listenAt = static_cast<int>(count);
            fds[count++] = {listenFd_, POLLIN, 0};
        }
        if (connFd_ >= 0) {
            short events = POLLIN;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Write readiness is asked for only while output is queued; otherwise an idle
                // writable socket would wake poll constantly.
                if (!toHost_.empty()) events |= POLLOUT;
            }
            connAt = static_cast<int>(count);
            fds[count++] = {connFd_, events, 0};
        }
        if (poll(fds, count, -1) < 0) continue;  // EINTR

        if (fds[0].revents != 0) {
            if (!CarryRequests()) return;
            // The other revents may refer to descriptors that the requests just closed or
            // replaced, so they are not used.
            continue;  // the descriptors may have changed
        }
        if (listenAt >= 0 && fds[listenAt].revents != 0) Accept();
        if (connAt >= 0 && (fds[connAt].revents & POLLOUT) != 0) FlushConnection();
        // connFd_ is checked again because the flush may have found the connection broken and
        // closed it.
        if (connAt >= 0 && connFd_ >= 0 && (fds[connAt].revents & (POLLIN | POLLHUP | POLLERR)))
            ReadConnection();
    }
}

aErr SimTcpServer::OpenListener() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return aErrIO;
    int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // bindAddress_ is in host order; for example 0x7F000001 binds the loopback address.
        address.sin_addr.s_addr = htonl(bindAddress_);
        address.sin_port = htons(port_);
    }
    socklen_t length = sizeof address;
    // getsockname reads back the bound port, which is how binding port 0 yields the real port that
    // Port() reports.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // errno is converted before close, which could overwrite it.
        aErr err = SimSocketError(errno);
        close(fd);
        return err;
    }
    listenFd_ = fd;
    std::lock_guard<std::mutex> lock(mutex_);
    port_ = ntohs(address.sin_port);
    listening_ = true;
    return aErrNone;
}

void SimTcpServer::CloseListener() {
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    listening_ = false;
}

void SimTcpServer::Accept() {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // accept4 can fail with no connection ready; the listener is simply polled again.
    if (fd < 0) return;  // the host gave up in the meantime
    int on = 1;
    // Disables Nagle batching so short replies reach the host without delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connFd_ = fd;
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = nextConnection_++;
        currentConnection_ = id;
        // Output left over for a previous host is discarded.
        toHost_.clear();
    }
    auto sink = [this, id](const uint8_t* bytes, size_t length) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Output from an attachment that no longer belongs to the current connection is dropped.
        if (currentConnection_ != id) return;
        toHost_.insert(toHost_.end(), bytes, bytes + length);
        // Wakes the server thread so it rebuilds its poll set with POLLOUT for the new output.
        Wake();
    };
    token_ = module_->Attach(sink, [this, id] { PostAsync(Kind::Drop, id); });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set only after the module is attached, so anyone waiting in WaitForConnection finds it
        // ready to talk.
        connected_ = true;
        ++connections_;
    }
    changed_.notify_all();
}

void SimTcpServer::ReadConnection() {
    uint8_t buffer[4096];
    for (;;) {
        // One read per wake-up; if more than 4096 bytes are waiting, poll reports the socket again
        // on the next pass.
        ssize_t n = recv(connFd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            module_->Receive(buffer, static_cast<size_t>(n));
            return;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // recv returning 0 (an orderly close) or a hard error ends the connection without flushing
        // output.
        CloseConnection(false);  // the host closed or reset the connection
        return;
    }
}

void SimTcpServer::FlushConnection() {
    bool broken = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!toHost_.empty()) {
            // Sending under mutex_ keeps sink appends from mixing with the erase; MSG_NOSIGNAL
            // turns a broken pipe into an error instead of a signal.
            ssize_t n = send(connFd_, toHost_.data(), toHost_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                // A partial send keeps the rest; for example, 10 queued bytes with 6 sent leave 4
                // for the next try.
                toHost_.erase(toHost_.begin(), toHost_.begin() + n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // EAGAIN leaves the bytes for the next POLLOUT; a zero return or any other error
            // counts as a broken connection.
            broken = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
            break;
        }
    }
    // Closed after the lock is released, because CloseConnection takes mutex_ itself.
    if (broken) CloseConnection(false);
}

void SimTcpServer::CloseConnection(bool flush) {
    if (connFd_ < 0) return;
    module_->Detach(token_);  // no sink call runs from here on
    token_ = 0;
    // Pending output gets one last try to go out before the socket closes.
    if (flush) FlushConnection();
    if (connFd_ < 0) return;  // the flush found the connection broken and closed it
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With currentConnection_ at 0, a later Drop that names the old id closes nothing.
        currentConnection_ = 0;
        connected_ = false;
        toHost_.clear();
    }
    close(connFd_);
    connFd_ = -1;
    changed_.notify_all();
}

}  // namespace sim::tessaline
