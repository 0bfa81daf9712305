#pragma once
// UART front end of the i.MX serial download ROM: the ROM at the end of a pseudo-terminal. The
// host opens the slave path as its serial port. Commands are the 16 raw command bytes, write
// data follows as raw bytes, and each reply is the 4-byte mode word followed by its bytes, all
// as they are on the wire of the ROM's UART.
//
// The serial association some hosts open with (the four bytes 23 45 45 23, each direction) is
// answered in kind when it comes where a command would start.
//
// The ROM frames commands by time as well as by count: the bytes of a command that stopped
// arriving for kCommandGap are dropped, so a stray byte on the line (another protocol's probe,
// noise while the cable was plugged) cannot shift every later command.
//
// When the ROM jumps to a loaded image, the jump handler runs (on the reader thread) and the
// ROM is silent on the line from then on; the started image may print a banner on the UART
// (as a boot loader's console does), which is what some hosts wait for after the jump.
//
// Threads: one reader thread drives the ROM; every public member is thread-safe.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ImxSdpRom.h"
#include "SimPtyLine.h"

namespace sim::imx {

class ImxRomPty {
  public:
    static constexpr std::chrono::milliseconds kCommandGap{50};

    using JumpHandler = std::function<void(const ImxSdpRom&)>;
    explicit ImxRomPty(ImxRomConfig config, JumpHandler onJump = {}, std::string banner = {});
    ~ImxRomPty();  // Close()
    ImxRomPty(const ImxRomPty&) = delete;
    ImxRomPty& operator=(const ImxRomPty&) = delete;

    // Creates the pseudo-terminal and starts serving it; false when it cannot.
    bool Open();
    void Close();
    std::string SlavePath() const;

    // Runs `use` with the ROM under the lock.
    void WithRom(const std::function<void(const ImxSdpRom&)>& use) const;

  private:
    void ReadLoop(int master, int wakeRead);
    // Hands a chunk the host wrote to the ROM and writes its answer; false once stopping.
    bool Serve(int master, const uint8_t* bytes, size_t length);
    void Feed(uint8_t byte, std::vector<uint8_t>& out);

    const JumpHandler onJump_;
    const std::string banner_;
    mutable std::mutex mutex_;  // guards the ROM and the fields below
    ImxSdpRom rom_;
    std::vector<uint8_t> command_;
    std::chrono::steady_clock::time_point lastCommandByte_;
    SimPtyLine line_;
    bool stopping_ = false;
    std::thread reader_;
};

// The bytes of `replies` as the UART carries them: each mode word (little-endian), then its data.
std::vector<uint8_t> ImxUartBytes(const std::vector<ImxReply>& replies);

}  // namespace sim::imx
