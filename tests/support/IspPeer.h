#pragma once
// The far end of an LPC ISP exchange on a pseudo-terminal, scripted per test: the peer hands each
// line the client sends to a responder and writes back its answer, and records every line.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using Responder = std::function<std::string(const std::string& line)>;

// The master side of a pty; the client opens the slave by name. Lines end at '\n'; a lone "?"
// (the autobaud request) counts as a line too. Like the ROM, the peer echoes every line but "?"
// until it is told "A 0".
class IspPeer {
public:
    explicit IspPeer(Responder responder, bool echo = true)
        : responder_(std::move(responder)), echo_(echo) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master_);
        unlockpt(master_);
        name_ = ptsname(master_);
        // Held open so that the master never sees a hang-up between client connections. A raw
        // line, as a serial wire is: the client restores these settings when it closes the port,
        // and a cooked line would then echo the peer's late answers back to it as new commands.
        slave_ = open(name_.c_str(), O_RDWR | O_NOCTTY);
        termios settings{};
        if (tcgetattr(slave_, &settings) == 0) {
            cfmakeraw(&settings);
            tcsetattr(slave_, TCSANOW, &settings);
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~IspPeer() {
        stop_ = true;
        thread_.join();
        close(slave_);
        close(master_);
    }
    const char* Name() const { return name_.c_str(); }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Waits until a line starting with `prefix` has been answered (the responder has returned for
    // it), at most `limit`. A client may finish before the peer has handled its last command when
    // it does not wait for that command's reply.
    bool WaitUntilAnswered(const std::string& prefix, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return answered_cv_.wait_for(lock, limit, [&] {
            for (const auto& line : answered_)
                if (line.rfind(prefix, 0) == 0) return true;
            return false;
        });
    }

    // From the answer to the first line starting with `prefix` on (at once when it is empty),
    // the peer sends nothing but `noise`, over and over, as a line that never falls silent does:
    // no echo, no answers.
    void BabbleAfter(const std::string& prefix, const std::string& noise) {
        std::lock_guard<std::mutex> lock(mutex_);
        babblePrefix_ = prefix;
        noise_ = noise;
        babbling_ = prefix.empty();
    }
    void StopBabbling() { babbling_ = false; }

private:
    void Run() {
        std::string pending;
        while (!stop_) {
            pollfd p{master_, short(POLLIN | (babbling_ ? POLLOUT : 0)), 0};
            if (poll(&p, 1, 10) <= 0) continue;
            if (babbling_ && (p.revents & POLLOUT)) Babble();
            if (!(p.revents & POLLIN)) continue;
            char buffer[4096];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) continue;
            for (ssize_t i = 0; i < n; ++i) {
                pending += buffer[i];
                if (echo_ && !babbling_ && pending != "?") Put(std::string(1, buffer[i]));
                if (buffer[i] == '\n' || pending == "?") {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        lines_.push_back(pending);
                    }
                    if (!babbling_) Put(responder_(pending));
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        answered_.push_back(pending);
                        if (!noise_.empty() && !babblePrefix_.empty() &&
                            pending.rfind(babblePrefix_, 0) == 0)
                            babbling_ = true;
                    }
                    answered_cv_.notify_all();
                    if (pending == "A 0\r\n") echo_ = false;
                    if (pending == "A 1\r\n") echo_ = true;
                    pending.clear();
                }
            }
        }
    }
    void Babble() {
        std::string chunk;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (chunk.size() < 256) chunk += noise_;
        }
        // Never blocks: the client may stop reading, and the peer must still stop on request.
        const int flags = fcntl(master_, F_GETFL);
        fcntl(master_, F_SETFL, flags | O_NONBLOCK);
        (void)!write(master_, chunk.data(), chunk.size());
        fcntl(master_, F_SETFL, flags);
    }
    void Put(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(master_, text.data() + done, text.size() - done);
            if (n > 0) done += size_t(n);
        }
    }

    Responder responder_;
    std::atomic<bool> echo_;
    int master_ = -1;
    int slave_ = -1;
    std::string name_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> answered_;
    std::condition_variable answered_cv_;
    std::string babblePrefix_, noise_;
    std::atomic<bool> babbling_{false};
    std::thread thread_;
};

}  // namespace testsupport
