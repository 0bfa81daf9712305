/*
 * Serves a SimModule over a pseudo-terminal. Open creates the line, attaches a sink that writes
 * module output to the master, and starts a server thread that feeds bytes read from the master to
 * the module. Close or a module disconnect sets hangUp_ and wakes the line. The thread then runs
 * HangUp, which detaches from the module, closes the line and clears open_. mutex_ guards the
 * state that the sink, the thread and the getters share.
 */
#include "SimPty.h"

#include <unistd.h>

#include <cerrno>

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
        // open_ is cleared only in HangUp, so a line that is still being served answers busy.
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
        line_ = line;
        hangUp_ = false;
        open_ = true;
    }
    auto sink = [this](const uint8_t* bytes, size_t length) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (line_.master < 0) return;
        ssize_t n;
        do {
            n = write(line_.master, bytes, length);
        } while (n < 0 && errno == EINTR);
        // A full line (nobody reading) loses what it can't take, as a serial line would.
        const size_t written = n > 0 ? static_cast<size_t>(n) : 0;
        // For example, a 100-byte write of which write takes 60 adds 40 here, and a failed write
        // adds all 100.
        lost_ += length - written;
    };
    auto hangUp = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        hangUp_ = true;
        WakePtyLine(line_.wakeWrite);
    };
    token_ = module_->Attach(sink, hangUp);
    try {
        // The thread gets copies of the descriptors, so Run never reads line_ without the lock.
        thread_ = std::thread([this, line] { Run(line.master, line.wakeRead); });
    } catch (...) {
        // Thread creation failed, so HangUp undoes the attach and closes the line on this thread.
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
            WakePtyLine(line_.wakeWrite);
        }
    }
    // Joined outside mutex_, since the server thread's HangUp needs mutex_ to finish.
    if (thread_.joinable()) thread_.join();
}

bool SimPty::IsOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

std::string SimPty::SlavePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_.slavePath;
}

uint64_t SimPty::BytesLost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lost_;
}

void SimPty::Run(int master, int wakeRead) {
    auto stopped = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return hangUp_;
    };
    auto receive = [this](const uint8_t* bytes, size_t length) {
        module_->Receive(bytes, length);
        return true;
    };
    ReadPtyLine(master, wakeRead, 4096, stopped, receive);
    HangUp();
}

void SimPty::HangUp() {
    module_->Detach(token_);  // no sink call runs from here on
    token_ = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    ClosePtyLine(line_);
    line_.slavePath.clear();
    open_ = false;
}

}  // namespace sim::tessaline
