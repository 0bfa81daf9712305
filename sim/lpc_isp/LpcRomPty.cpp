/*
 * Serves the ISP ROM model over a pseudo-terminal with two threads that share one mutex. Open
 * starts a reader that hands bytes from the master side to Feed, and a writer that drains a
 * time-stamped output queue back to the master. Feed pushes bytes one at a time into the ROM,
 * stamps each answer byte with the time it is due, and queues it. WriteLoop waits until the front
 * entry is due and writes everything due at once. With pacing, inClock_ and outClock_ hold when
 * the receive and transmit directions are next free, so each byte costs ten bit times at the
 * current rate.
 */
#include "LpcRomPty.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace sim::lpc {

namespace {

// Fallback rate when the host's port reports none, or a speed missing from the table below.
constexpr uint32_t kDefaultBaud = 115200;
// The reader runs at most this far ahead of the virtual arrival time of the bytes it feeds.
constexpr std::chrono::microseconds kLead{500};

// Maps a termios speed code to bits per second; a code not in the table gives 0, which LineBaud
// replaces with kDefaultBaud.
uint32_t sSpeedValue(speed_t speed) {
    static const std::pair<speed_t, uint32_t> kSpeeds[] = {
        {B1200, 1200},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},
        {B19200, 19200},   {B38400, 38400},   {B57600, 57600},   {B115200, 115200},
        {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
    for (const auto& [code, value] : kSpeeds)
        if (code == speed) return value;
    return 0;
}

}  // namespace

LpcRomPty::LpcRomPty(LpcIspConfig config, bool pace) : pace_(pace), rom_(std::move(config)) {}

LpcRomPty::~LpcRomPty() {
    Close();
}

bool LpcRomPty::Open() {
    SimPtyLine line;
    if (OpenPtyLine(line) != SimPtyOpen::Opened) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    line_ = line;
    // The reader gets its descriptors by value and never reads line_; the writer needs mutex_ and
    // so starts work only once Open releases it.
    reader_ = std::thread([this, line] { ReadLoop(line.master, line.wakeRead); });
    writer_ = std::thread([this] { WriteLoop(); });
    return true;
}

void LpcRomPty::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stopping_ is set under the lock so both threads' predicates see it; the wake descriptor
        // frees a reader blocked on the master, and notify_all frees the writer from either of its
        // waits.
        stopping_ = true;
        WakePtyLine(line_.wakeWrite);
        outputReady_.notify_all();
    }
    // The joins happen outside the lock because both threads take mutex_ to finish.
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
    // Descriptors are closed only after both threads have ended, so neither can use one that was
    // closed.
    std::lock_guard<std::mutex> lock(mutex_);
    HangUpLocked();
    CloseFd(line_.wakeRead);
    CloseFd(line_.wakeWrite);
}

std::string LpcRomPty::SlavePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_.slavePath;
}

bool LpcRomPty::HungUp() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hungUp_;
}

uint32_t LpcRomPty::Baud() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return baud_;
}

void LpcRomPty::WithRom(const std::function<void(const LpcIspRom&)>& use) const {
    std::lock_guard<std::mutex> lock(mutex_);
    use(rom_);
}

// Caller holds mutex_; clearing output_ drops any answer bytes not yet written.
void LpcRomPty::HangUpLocked() {
    CloseFd(line_.master);
    CloseFd(line_.slave);
    output_.clear();
}

// The rate the host set on its port (the slave side shares the line's settings).
uint32_t LpcRomPty::LineBaud() const {
    termios settings{};
    if (line_.slave < 0 || tcgetattr(line_.slave, &settings) != 0) return kDefaultBaud;
    const uint32_t baud = sSpeedValue(cfgetospeed(&settings));
    return baud ? baud : kDefaultBaud;
}

void LpcRomPty::ReadLoop(int master, int wakeRead) {
    auto stopped = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_ || hungUp_;
    };
    auto feed = [this](const uint8_t* bytes, size_t length) {
        // Feed takes the lock itself, byte by byte, so that it can sleep without holding it.
        Feed(bytes, length, Clock::now());
        std::lock_guard<std::mutex> lock(mutex_);
        return !hungUp_;
    };
    ReadPtyLine(master, wakeRead, pace_ ? 64 : 4096, stopped, feed);
}

// Example at 115200: a character is 10'000'000'000 / 115200 = 86805 ns, so bytes read together
// arrive 86.8 µs apart from the time the line was free. The reader sleeps until 500 µs before an
// arrival, never further ahead.
void LpcRomPty::Feed(const uint8_t* bytes, size_t length, Clock::time_point readAt) {
    for (size_t i = 0; i < length; ++i) {
        Clock::time_point arrival = readAt;
        if (pace_) {
            std::unique_lock<std::mutex> lock(mutex_);
            // Before synchronisation baud_ is 0, so the rate the host's port is set to now is
            // used.
            const uint32_t baud = baud_ ? baud_ : LineBaud();
            const auto character = std::chrono::nanoseconds(10'000'000'000LL / baud);
            // A byte is in once its last bit is: a character time after the line was free.
            arrival = std::max(inClock_, readAt) + character;
            inClock_ = arrival;
            // Unlocked before sleeping so the writer and public members are not held up during the
            // wait.
            lock.unlock();
            if (arrival - Clock::now() > kLead) std::this_thread::sleep_until(arrival - kLead);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked again after the sleep, since Close or a hang-up may have come in meanwhile.
        if (hungUp_ || stopping_) return;
        if (pace_ && !rom_.Synchronized() && bytes[i] == '?') {
            baud_ = LineBaud();  // autobaud: the ROM takes the host's rate
            inClock_ = arrival;
        }
        // One byte per call, so a hang-up or rate change takes effect at exactly that byte.
        const std::string answer = rom_.Receive(bytes + i, 1);
        if (rom_.HangUpRequested()) {
            hungUp_ = true;
            HangUpLocked();
            outputReady_.notify_all();
            return;
        }
        // Erase and programming time belong to a paced line; unpaced, the answer is due at once.
        const uint32_t busyMs = rom_.TakeBusyMs();
        Clock::time_point due = arrival + std::chrono::milliseconds(pace_ ? busyMs : 0);
        for (char c : answer) {
            if (pace_) {
                const auto character = std::chrono::nanoseconds(10'000'000'000LL / baud_);
                // Each output byte leaves one character after the previous one, but never before
                // due; two bytes due at T on an idle line go at T and T plus one character.
                due = std::max(outClock_ + character, due);
                outClock_ = due;
            }
            output_.emplace_back(due, static_cast<uint8_t>(c));
        }
        // The new rate is applied after the answer was stamped, so the answer itself still goes
        // out at the old rate; unpaced, baud_ stays 0.
        if (const uint32_t changed = rom_.TakeBaudChange(); changed && pace_) baud_ = changed;
        if (!answer.empty()) outputReady_.notify_all();
    }
}

// Repeats the babble text until at least 256 bytes are queued: a 3-byte text is queued 86 times,
// 258 bytes. Unpaced, every byte is due at once.
void LpcRomPty::QueueBabbleLocked() {
    Clock::time_point due = std::max(outClock_, Clock::now());
    for (size_t n = 0; n < 256; n += rom_.Babble().size()) {
        for (char c : rom_.Babble()) {
            if (pace_) {
                due += std::chrono::nanoseconds(10'000'000'000LL / (baud_ ? baud_ : LineBaud()));
                outClock_ = due;
            }
            output_.emplace_back(due, static_cast<uint8_t>(c));
        }
    }
}

// Holds the lock except while waiting or polling. When the babble fault has fired, the queue is
// refilled each time it runs empty, so babble continues until stopping.
void LpcRomPty::WriteLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        outputReady_.wait(lock, [this] {
            return stopping_ || !output_.empty() || !rom_.Babble().empty();
        });
        if (stopping_) return;
        if (output_.empty() && !rom_.Babble().empty()) QueueBabbleLocked();
        if (output_.empty()) continue;
        const Clock::time_point due = output_.front().first;
        if (due > Clock::now()) {
            // With this predicate only stopping_ or reaching due ends the wait; the loop then
            // looks at the front entry again.
            outputReady_.wait_until(lock, due, [this] { return stopping_; });
            continue;
        }
        // Everything due now goes out in one write.
        std::vector<uint8_t> bytes;
        const Clock::time_point now = Clock::now();
        while (!output_.empty() && output_.front().first <= now) {
            bytes.push_back(output_.front().second);
            output_.pop_front();
        }
        // After a hang-up the dequeued bytes are dropped.
        if (line_.master < 0) continue;
        size_t at = 0;
        // line_.master is rechecked because the lock is released during poll and a hang-up may
        // close it.
        while (at < bytes.size() && line_.master >= 0) {
            const ssize_t n = write(line_.master, bytes.data() + at, bytes.size() - at);
            if (n > 0) {
                at += static_cast<size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                // The host is not reading: wait a little for room, as a UART would stall.
                pollfd p{line_.master, POLLOUT, 0};
                lock.unlock();
                poll(&p, 1, 10);
                lock.lock();
                if (stopping_) return;
            } else if (n < 0 && errno != EINTR) {
                // Any other error abandons the rest of this batch; the next batch tries again.
                break;
            }
        }
    }
}

}  // namespace sim::lpc
