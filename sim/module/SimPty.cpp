#include "SimPty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "SimPtyLine.h"

namespace sim::tessaline {

SimPty::SimPty(std::shared_ptr<SimModule> module) : module_(std::move(module)) {}

SimPty::~SimPty() {
    Close();
}

aErr SimPty::Open() {
    std::lock_guard<std::mutex> life(lifecycle_);
    if (!module_) return aErrParam;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_) return aErrBusy;
    }
    // A line hung up by the module leaves its thread to be collected.
    if (thread_.joinable()) thread_.join();

    SimPtyLine line;
    switch (OpenPtyLine(line)) {
        case SimPtyOpen::Opened:
            break;
        case SimPtyOpen::LineFailed:
            return aErrIO;
        case SimPtyOpen::NoPty:
        case SimPtyOpen::NoPipe:
            return aErrResource;
    }

    {
        std::lock_guard<std::mutex> lock(mutex_);
        master_ = line.master;
        slave_ = line.slave;
        wakeRead_ = line.wakeRead;
        wakeWrite_ = line.wakeWrite;
        slavePath_ = line.slavePath;
        hangUp_ = false;
        open_ = true;
    }
    auto sink = [this](const uint8_t* bytes, size_t length) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (master_ < 0) return;
        ssize_t n;
        do {
            n = write(master_, bytes, length);
        } while (n < 0 && errno == EINTR);
        // A full line (nobody reading) loses what it can't take, as a serial line would.
        const size_t written = n > 0 ? static_cast<size_t>(n) : 0;
        lost_ += length - written;
    };
    auto hangUp = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        hangUp_ = true;
        WakePtyLine(wakeWrite_);
    };
    token_ = module_->Attach(sink, hangUp);
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (...) {
        HangUp();
        return aErrResource;
    }
    return aErrNone;
}

void SimPty::Close() {
    std::lock_guard<std::mutex> life(lifecycle_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_) {
            hangUp_ = true;
            WakePtyLine(wakeWrite_);
        }
    }
    if (thread_.joinable()) thread_.join();
}

bool SimPty::IsOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

std::string SimPty::SlavePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slavePath_;
}

uint64_t SimPty::BytesLost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lost_;
}

void SimPty::Run() {
    int master, wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        master = master_;
        wake = wakeRead_;
    }
    std::vector<uint8_t> buffer(4096);
    for (;;) {
        pollfd fds[2] = {{wake, POLLIN, 0}, {master, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;  // EINTR
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (hangUp_) break;
        }
        if (fds[0].revents != 0) {
            uint8_t drain[16];
            while (read(wake, drain, sizeof drain) > 0) {
            }
        }
        if (fds[1].revents == 0) continue;
        ssize_t n = read(master, buffer.data(), buffer.size());
        if (n > 0) {
            module_->Receive(buffer.data(), static_cast<size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break;  // the pseudo-terminal itself failed
        }
    }
    HangUp();
}

void SimPty::HangUp() {
    module_->Detach(token_);  // no sink call runs from here on
    token_ = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    CloseFd(master_);
    CloseFd(slave_);
    CloseFd(wakeRead_);
    CloseFd(wakeWrite_);
    slavePath_.clear();
    open_ = false;
}

}  // namespace sim::tessaline
