#pragma once
// Serial front end of the ISP boot ROM: the ROM at the end of a pseudo-terminal. The host opens
// the slave path as its serial port, as often as it likes (the ROM stays synchronised; the
// simulator keeps a descriptor of the slave side so that the line never hangs up by itself).
//
// Pacing (optional): bytes then take the time of a real UART at 10 bits per character, in both
// directions at once (full duplex): a received byte reaches the ROM one character time after
// the one before it, and each byte of output leaves one character time after the previous one.
// The rate is the one the host's port is set to when it synchronises ("?"), as the ROM's
// autobaud measures it (115200 when the port reports none), changed by the "B" command after
// its answer. Flash erase and programming take their time too.
//
// A hang-up fault closes the pseudo-terminal: the host's reads and writes fail from then on.
//
// Threads: a reader thread feeds the ROM, a writer thread delivers its output. Every public
// member is thread-safe; the ROM itself is touched only under the mutex.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "LpcIspRom.h"
#include "SimPtyLine.h"

namespace sim::lpc {

class LpcRomPty {
  public:
    LpcRomPty(LpcIspConfig config, bool pace);
    ~LpcRomPty();  // Close()
    LpcRomPty(const LpcRomPty&) = delete;
    LpcRomPty& operator=(const LpcRomPty&) = delete;

    // Creates the pseudo-terminal and starts serving it; false when it cannot.
    bool Open();
    // Stops serving and closes the pseudo-terminal.
    void Close();

    std::string SlavePath() const;
    bool HungUp() const;
    // The rate the ROM runs at (0 before synchronisation or without pacing).
    uint32_t Baud() const;

    // Runs `use` with the ROM under the lock (for the flash image and state).
    void WithRom(const std::function<void(const LpcIspRom&)>& use) const;

  private:
    using Clock = std::chrono::steady_clock;
    void ReadLoop(int master, int wakeRead);
    void WriteLoop();
    void Feed(const uint8_t* bytes, size_t length, Clock::time_point readAt);
    uint32_t LineBaud() const;
    void HangUpLocked();
    // Queues a stretch of the babble fault's text (the ROM says what, once it has fired).
    void QueueBabbleLocked();

    const bool pace_;
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable outputReady_;
    LpcIspRom rom_;
    SimPtyLine line_;
    bool stopping_ = false;
    bool hungUp_ = false;
    uint32_t baud_ = 0;
    Clock::time_point inClock_{}, outClock_{};
    std::deque<std::pair<Clock::time_point, uint8_t>> output_;
    std::thread reader_, writer_;
};

}  // namespace sim::lpc
