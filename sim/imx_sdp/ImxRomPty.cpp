/*
 * Serves ImxSdpRom over a pseudo-terminal: Open creates the line and starts a reader thread in
 * ReadLoop, which passes each chunk to Serve; Serve feeds it byte by byte through Feed and writes
 * the collected answer to the master. Feed sends bytes to the ROM's data phase while data is
 * expected, otherwise assembles a command. Close sets stopping_, wakes the reader, joins it and
 * only then closes the descriptors.
 */
#include "ImxRomPty.h"

#include <unistd.h>

#include <algorithm>

namespace sim::imx {

namespace {

constexpr uint8_t kAssociation[4] = {0x23, 0x45, 0x45, 0x23};

}  // namespace

std::vector<uint8_t> ImxUartBytes(const std::vector<ImxReply>& replies) {
    std::vector<uint8_t> bytes;
    for (const ImxReply& reply : replies) {
        // Unlike the big-endian command fields, the mode word goes out least significant byte
        // first.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(reply.mode >> (8 * i)));
        bytes.insert(bytes.end(), reply.data.begin(), reply.data.end());
    }
    return bytes;
}

ImxRomPty::ImxRomPty(ImxRomConfig config, JumpHandler onJump, std::string banner)
    : onJump_(std::move(onJump)), banner_(std::move(banner)), rom_(config) {}

ImxRomPty::~ImxRomPty() {
    Close();
}

bool ImxRomPty::Open() {
    SimPtyLine line;
    if (OpenPtyLine(line) != SimPtyOpen::Opened) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    line_ = line;
    // The thread gets its own copy of the descriptors, so it never reads line_ outside the lock.
    reader_ = std::thread([this, line] { ReadLoop(line.master, line.wakeRead); });
    return true;
}

void ImxRomPty::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        WakePtyLine(line_.wakeWrite);
    }
    // Joining before ClosePtyLine keeps the reader from using descriptors being closed; on a line
    // never opened, line_ holds only -1 and nothing is closed.
    if (reader_.joinable()) reader_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    ClosePtyLine(line_);
}

std::string ImxRomPty::SlavePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_.slavePath;
}

void ImxRomPty::WithRom(const std::function<void(const ImxSdpRom&)>& use) const {
    std::lock_guard<std::mutex> lock(mutex_);
    use(rom_);
}

void ImxRomPty::Feed(uint8_t byte, std::vector<uint8_t>& out) {
    if (rom_.DataExpected() > 0) {
        const std::vector<uint8_t> replies = ImxUartBytes(rom_.Data(&byte, 1));
        out.insert(out.end(), replies.begin(), replies.end());
        return;
    }
    command_.push_back(byte);
    // The association is recognised only as the first four bytes of a command; once a fifth byte
    // is buffered it can no longer match.
    if (command_.size() == sizeof kAssociation &&
        std::equal(command_.begin(), command_.end(), kAssociation)) {
        if (!rom_.Config().silent) out.insert(out.end(), std::begin(kAssociation), std::end(kAssociation));
        command_.clear();
        return;
    }
    if (command_.size() < kCommandSize) return;
    const std::vector<uint8_t> replies = ImxUartBytes(rom_.Command(command_.data()));
    command_.clear();
    out.insert(out.end(), replies.begin(), replies.end());
}

void ImxRomPty::ReadLoop(int master, int wakeRead) {
    auto stopped = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    };
    auto serve = [this, master](const uint8_t* bytes, size_t length) {
        return Serve(master, bytes, length);
    };
    ReadPtyLine(master, wakeRead, 4096, stopped, serve);
}

bool ImxRomPty::Serve(int master, const uint8_t* bytes, size_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) return false;
    const auto now = std::chrono::steady_clock::now();
    // With kCommandGap at 50 ms, half a command followed by 60 ms of silence is dropped before the
    // new chunk is fed.
    if (!command_.empty() && now - lastCommandByte_ > kCommandGap) command_.clear();
    lastCommandByte_ = now;
    std::vector<uint8_t> out;
    bool jumped = false;
    // Bytes after the jump in the same chunk are not fed; the banner is appended once, after the
    // last reply.
    for (size_t i = 0; i < length && !rom_.Jumped(); ++i) {
        Feed(bytes[i], out);
        jumped = rom_.Jumped();
    }
    if (jumped) out.insert(out.end(), banner_.begin(), banner_.end());
    // Output the line cannot take is lost, as on a UART nobody reads.
    if (!out.empty()) [[maybe_unused]] ssize_t w = write(master, out.data(), out.size());
    if (jumped && onJump_) {
        const ImxSdpRom& rom = rom_;
        lock.unlock();
        onJump_(rom);  // the ROM does not change any more
    }
    return true;
}

}  // namespace sim::imx
