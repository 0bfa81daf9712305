/*
 * Simulates the LPC17xx ISP boot ROM as a byte-driven state machine. Receive passes each byte to
 * Byte, which handles autobaud, echo and line assembly; each finished line goes to Line, which
 * dispatches by state to the synchronisation steps, Command, WriteDataLine or ReadAckLine.
 * Commands check their decimal arguments and answer with a return-code line, and W and R switch
 * into block transfers tracked by the xfer fields, with a checksum after every 20 uuencoded lines.
 * Flash and the two RAMs are byte vectors reached through Memory and Ram, which give null for
 * unmapped ranges. Erase and copy need the unlock and a prior prepare, and each clears every
 * prepared flag on success.
 */
#include "LpcIspRom.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace sim::lpc {

namespace {

// 45 bytes encode to 60 characters, plus the length character.
constexpr size_t kBytesPerLine = 45;
constexpr int kLinesPerChecksum = 20;
// Both times add up in busyMs_ until TakeBusyMs collects them.
constexpr uint32_t kEraseMs = 100;          // one erase, any number of consecutive sectors
constexpr uint32_t kProgramMsPer256 = 1;    // programming time per 256 bytes
// The only rates B accepts; any other value answers kInvalidBaudRate.
constexpr uint32_t kBaudRates[] = {9600, 19200, 38400, 57600, 115200, 230400};
// The only counts C accepts; any other value answers kCountError.
constexpr uint32_t kCopySizes[] = {256, 512, 1024, 4096};

// Formats a return code as its answer line, e.g. 9 gives "9\r\n".
std::string sCode(int code) {
    return std::to_string(code) + "\r\n";
}

// Decimal number of at most 32 bits, nothing else.
bool sNumber(const std::string& text, uint32_t* value) {
    // Eleven or more digits cannot fit 32 bits. Ten digits always fit the 64-bit accumulator, so
    // 4294967296 is caught by the range check below instead of wrapping. On failure `value` is
    // left untouched.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// The words of a command line after its letter: numbers, except that the last may be a mode
// letter (G), kept apart.
bool sArguments(const std::string& line, std::vector<uint32_t>* numbers, std::string* mode) {
    // Starts after the command letter at index 0. Whether index 1 is a space is checked by
    // Command, not here; runs of spaces are skipped.
    size_t at = 1;
    for (;;) {
        while (at < line.size() && line[at] == ' ') ++at;
        if (at >= line.size()) return true;
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        const std::string word = line.substr(at, end - at);
        uint32_t value = 0;
        // Each word is a number or a single character taken as the mode: "G 512 T" gives numbers
        // {512} and mode "T". A second mode word, a longer non-number, or a number after the mode
        // fails the parse.
        if (sNumber(word, &value)) {
            if (!mode->empty()) return false;  // a number after the mode
            numbers->push_back(value);
        } else if (word.size() == 1 && mode->empty()) {
            *mode = word;
        } else {
            return false;
        }
        at = end;
    }
}

// Six bits plus 32, except that 0 becomes a backquote, so values 1..63 map to 33..95 and a line
// never holds a space.
char sUuChar(uint32_t value) {
    value &= 0x3F;
    return value == 0 ? '`' : static_cast<char>(value + 32);
}

uint32_t sSum(const uint8_t* bytes, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum += bytes[i];
    return sum;
}

}  // namespace

// Sectors 0..15 are 4 KiB from 0 and sectors 16..29 are 32 KiB from 0x10000. For example, 0x18000
// gives 16 + 0x8000 / 0x8000 = 17.
int LpcSectorOf(uint32_t address) {
    if (address < 0x10000) return static_cast<int>(address / 0x1000);
    if (address < kFlashSize) return 16 + static_cast<int>((address - 0x10000) / 0x8000);
    return kSectorCount;
}

// Has no range check, so callers pass a valid sector. Sector 29 starts at 0x10000 + 13 * 0x8000 =
// 0x78000 and ends at kFlashSize.
uint32_t LpcSectorStart(int sector) {
    return sector < 16 ? static_cast<uint32_t>(sector) * 0x1000
                       : 0x10000 + static_cast<uint32_t>(sector - 16) * 0x8000;
}

uint32_t LpcSectorSize(int sector) {
    return sector < 16 ? 0x1000 : 0x8000;
}

// Bytes past 45 are dropped. The rest go in groups of three, zero-padded at the end, each split
// into four 6-bit characters; 2 bytes give the length character plus 4 characters.
std::string LpcUuencode(const uint8_t* bytes, size_t length) {
    length = std::min(length, kBytesPerLine);
    std::string line(1, sUuChar(static_cast<uint32_t>(length)));
    for (size_t i = 0; i < length; i += 3) {
        uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k) group = (group << 8) | (i + k < length ? bytes[i + k] : 0);
        for (int shift = 18; shift >= 0; shift -= 6) line += sUuChar(group >> shift);
    }
    return line;
}

std::vector<uint8_t> LpcUudecode(const std::string& line) {
    std::vector<uint8_t> bytes;
    if (line.empty()) return bytes;
    // The & 0x3F makes a backquote (96 - 32 = 64) read as 0, so the count is 0..63.
    const size_t length = std::min<size_t>((static_cast<uint8_t>(line[0]) - 32) & 0x3F, 63);
    auto sixBits = [&line](size_t at) -> uint32_t {
        return at < line.size() ? ((static_cast<uint8_t>(line[at]) - 32) & 0x3F) : 0;
    };
    // Four characters give 24 bits and up to three bytes, until the announced count is reached.
    // Characters past the end read as 0, so a short line yields zeros rather than a failure.
    for (size_t group = 0; bytes.size() < length; ++group) {
        uint32_t value = 0;
        for (size_t k = 0; k < 4; ++k) value = (value << 6) | sixBits(1 + group * 4 + k);
        for (int shift = 16; shift >= 0 && bytes.size() < length; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
    return bytes;
}

// Flash starts erased (0xFF) and both RAMs start zeroed.
LpcIspRom::LpcIspRom(LpcIspConfig config)
    : config_(std::move(config)),
      flash_(kFlashSize, 0xFF),
      localRam_(kLocalRamSize, 0),
      ahbRam_(kAhbRamSize, 0),
      resendsLeft_(config_.resends) {
    // An initial image longer than the flash is cut to kFlashSize.
    std::copy_n(config_.initialFlash.begin(), std::min<size_t>(config_.initialFlash.size(), kFlashSize),
                flash_.begin());
}

// Returns the value and resets it to 0, so each change is reported once.
uint32_t LpcIspRom::TakeBaudChange() {
    return std::exchange(baudChange_, 0);
}

uint32_t LpcIspRom::TakeBusyMs() {
    return std::exchange(busyMs_, 0);
}

// The range must lie wholly inside one RAM block. The 64-bit end keeps a range near 2^32 from
// wrapping: 0x10007FFC with length 8 ends at 0x10008004 and gives null.
uint8_t* LpcIspRom::Ram(uint32_t address, size_t length) {
    const uint64_t end = static_cast<uint64_t>(address) + length;
    if (address >= kLocalRamBase && end <= kLocalRamBase + kLocalRamSize)
        return localRam_.data() + (address - kLocalRamBase);
    if (address >= kAhbRamBase && end <= kAhbRamBase + kAhbRamSize)
        return ahbRam_.data() + (address - kAhbRamBase);
    return nullptr;
}

uint8_t* LpcIspRom::Memory(uint32_t address, size_t length) {
    // Flash starts at address 0, so only the end of the range needs checking.
    if (static_cast<uint64_t>(address) + length <= kFlashSize) return flash_.data() + address;
    return Ram(address, length);
}

const uint8_t* LpcIspRom::Memory(uint32_t address, size_t length) const {
    // Reuses the non-const overload, which only computes a pointer and changes no state.
    return const_cast<LpcIspRom*>(this)->Memory(address, length);
}

std::vector<uint8_t> LpcIspRom::ReadMemory(uint32_t address, size_t length) const {
    const uint8_t* at = Memory(address, length);
    return at ? std::vector<uint8_t>(at, at + length) : std::vector<uint8_t>(length, 0);
}

std::string LpcIspRom::Receive(const uint8_t* bytes, size_t length) {
    std::string out;
    // Under silence or babble all input is dropped unanswered. A hang-up stops the loop
    // mid-buffer, so bytes after it are ignored.
    if (config_.silent || babbling_) return out;
    for (size_t i = 0; i < length && !hangUp_; ++i) Byte(bytes[i], out);
    return out;
}

void LpcIspRom::Byte(uint8_t byte, std::string& out) {
    // After G every byte is dropped. Autobaud takes bytes one by one without echo or line
    // assembly.
    switch (state_) {
        case State::Running:
            return;
        case State::Autobaud:
            // The ROM measures the rate on "?" and ignores everything before it.
            if (byte == '?') {
                out += "Synchronized\r\n";
                state_ = State::SyncLine;
                line_.clear();
                lineTooLong_ = false;
            }
            return;
        default:
            break;
    }
    // The echo goes out first, so it comes before any answer to the line this byte completes.
    if (echo_) out += static_cast<char>(byte);
    if (byte == '\n') {
        std::string line = std::move(line_);
        line_.clear();
        // A trailing \r is stripped, so lines ending in CRLF and in LF alike are accepted.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The replacement is longer than kMaxLine, so Command answers kParamError. In the other
        // states it fails to compare or parse, or only spoils a data block's checksum.
        if (lineTooLong_) line = std::string(kMaxLine + 1, '?');  // refused whole
        lineTooLong_ = false;
        Line(line, out);
    } else if (line_.size() < kMaxLine) {
        line_ += static_cast<char>(byte);
    } else {
        lineTooLong_ = true;
    }
}

void LpcIspRom::Line(const std::string& line, std::string& out) {
    switch (state_) {
        case State::SyncLine:
            if (line == "Synchronized") {
                out += "OK\r\n";
                state_ = State::Crystal;
            } else {
                state_ = State::Autobaud;  // not the host's answer: measure again
            }
            return;
        case State::Crystal: {
            uint32_t kHz = 0;
            if (sNumber(line, &kHz) && kHz > 0) {
                out += "OK\r\n";
                state_ = State::Command;
                // From here on, Receive discards all input when a babble text is configured.
                babbling_ = !config_.babbleAfterSync.empty();
            } else {
                state_ = State::Autobaud;
            }
            return;
        }
        case State::Command:
            Command(line, out);
            return;
        case State::WriteData:
            WriteDataLine(line, out);
            return;
        case State::ReadAck:
            ReadAckLine(line, out);
            return;
        default:
            return;
    }
}

void LpcIspRom::Command(const std::string& line, std::string& out) {
    if (line.empty()) return;  // an empty line is no command
    if (line.size() > kMaxLine) {
        out += sCode(kParamError);
        return;
    }
    std::vector<uint32_t> args;
    std::string mode;
    const bool parsed = sArguments(line, &args, &mode);
    // A second character other than a space means a longer command word: "UX" answers
    // kInvalidCommand before any argument check.
    const char command = line[0];
    if (line.size() > 1 && line[1] != ' ') {
        out += sCode(kInvalidCommand);
        return;
    }
    // True when the parse succeeded, the number count is exact, and a mode is present exactly when
    // one is requested.
    auto wants = [&](size_t numbers, bool withMode = false) {
        return parsed && args.size() == numbers && (withMode ? !mode.empty() : mode.empty());
    };
    switch (command) {
        case 'U':
            out += sCode(wants(1) ? Unlock(args) : kParamError);
            return;
        case 'A':
            if (!wants(1) || args[0] > 1) {
                out += sCode(kParamError);
                return;
            }
            out += sCode(kCmdSuccess);
            // This affects later bytes only; this line itself was already echoed.
            echo_ = args[0] == 1;
            return;
        case 'B': {
            if (!wants(2)) {
                out += sCode(kParamError);
            } else if (std::find(std::begin(kBaudRates), std::end(kBaudRates), args[0]) ==
                       std::end(kBaudRates)) {
                out += sCode(kInvalidBaudRate);
            } else if (args[1] != 1 && args[1] != 2) {
                out += sCode(kInvalidStopBit);
            } else {
                out += sCode(kCmdSuccess);
                // Only recorded here. The front end applies it through TakeBaudChange once this
                // answer has gone out.
                baudChange_ = args[0];
            }
            return;
        }
        case 'J':
            // Wrong arguments fall through to the end, which answers kParamError because J is a
            // known letter.
            if (!wants(0)) break;
            out += sCode(kCmdSuccess) + std::to_string(config_.partId) + "\r\n";
            return;
        case 'K':
            if (!wants(0)) break;
            // Minor first, then major: read as <major>.<minor>.
            out += sCode(kCmdSuccess) + std::to_string(config_.bootMinor) + "\r\n" +
                   std::to_string(config_.bootMajor) + "\r\n";
            return;
        case 'N':
            if (!wants(0)) break;
            out += sCode(kCmdSuccess);
            for (uint32_t word : config_.uid) out += std::to_string(word) + "\r\n";
            return;
        case 'P':
            out += sCode(wants(2) ? Prepare(args) : kParamError);
            return;
        case 'E':
            out += sCode(wants(2) ? Erase(args) : kParamError);
            return;
        case 'C':
            out += sCode(wants(3) ? Copy(args) : kParamError);
            return;
        case 'I': {
            std::string data;
            const int code = wants(2) ? BlankCheck(args, data) : kParamError;
            out += sCode(code) + data;
            return;
        }
        case 'M': {
            std::string data;
            const int code = wants(3) ? Compare(args, data) : kParamError;
            out += sCode(code) + data;
            return;
        }
        case 'G': {
            if (!wants(1, true)) {
                out += sCode(kParamError);
            } else if (!unlocked_) {
                out += sCode(kCmdLocked);
            } else if (mode != "T") {
                out += sCode(kParamError);  // a Cortex-M3 runs Thumb code only
            } else if (args[0] % 4 != 0 && args[0] % 2 != 0) {
                out += sCode(kAddrError);
            } else if (!Memory(args[0], 4)) {
                out += sCode(kAddrNotMapped);
            } else {
                out += sCode(kCmdSuccess);
                goAddress_ = args[0];
                // From now on Byte drops all input.
                state_ = State::Running;
            }
            return;
        }
        case 'W':
        case 'R': {
            if (!wants(2)) {
                out += sCode(kParamError);
                return;
            }
            const uint32_t address = args[0], count = args[1];
            const bool write = command == 'W';
            if (address % 4 != 0) {
                out += sCode(kAddrError);
            } else if (count == 0 || count % 4 != 0) {
                out += sCode(kCountError);
            } else if (!(write ? Ram(address, count) : Memory(address, count))) {
                out += sCode(kAddrNotMapped);
            } else {
                out += sCode(kCmdSuccess);
                xferAddress_ = address;
                xferCount_ = count;
                // R sends its first block at once, right after the success code in the same
                // answer.
                xferDone_ = xferAt_ = xferSum_ = 0;
                xferLines_ = 0;
                if (write) {
                    state_ = State::WriteData;
                } else {
                    SendReadBlock(out);
                }
            }
            return;
        }
        default:
            break;
    }
    // Known letters with bad arguments get kParamError and unknown letters get kInvalidCommand: "J
    // 5" answers 12, and "X" answers 1.
    out += sCode(std::string("UAJKNPECIMGWRB").find(command) == std::string::npos ? kInvalidCommand
                                                                                   : kParamError);
}

int LpcIspRom::Unlock(const std::vector<uint32_t>& args) {
    if (args[0] != kUnlockCode) return kInvalidCode;
    // No command clears the unlock once it is set.
    unlocked_ = true;
    return kCmdSuccess;
}

int LpcIspRom::Prepare(const std::vector<uint32_t>& args) {
    // The range is inclusive: "P 3 5" prepares sectors 3, 4 and 5. Prepare does not need the
    // unlock.
    if (args[0] >= kSectorCount || args[1] >= kSectorCount || args[1] < args[0])
        return kInvalidSector;
    for (uint32_t s = args[0]; s <= args[1]; ++s) prepared_[s] = true;
    return kCmdSuccess;
}

int LpcIspRom::Erase(const std::vector<uint32_t>& args) {
    if (!unlocked_) return kCmdLocked;
    if (args[0] >= kSectorCount || args[1] >= kSectorCount || args[1] < args[0])
        return kInvalidSector;
    // Every sector is checked before any is erased, so a failure leaves the flash unchanged.
    for (uint32_t s = args[0]; s <= args[1]; ++s)
        if (!prepared_[s]) return kSectorNotPrepared;
    for (uint32_t s = args[0]; s <= args[1]; ++s) {
        const int sector = static_cast<int>(s);
        std::fill_n(flash_.begin() + LpcSectorStart(sector), LpcSectorSize(sector), 0xFF);
    }
    // After a successful erase every sector has to be prepared again before the next erase or
    // copy.
    prepared_.fill(false);
    busyMs_ += kEraseMs;
    return kCmdSuccess;
}

int LpcIspRom::Copy(const std::vector<uint32_t>& args) {
    const uint32_t flash = args[0], ram = args[1], count = args[2];
    if (!unlocked_) return kCmdLocked;
    // The order of the checks decides which code wins: an unaligned RAM address reports
    // kSrcAddrError even when the flash address is bad as well.
    if (ram % 4 != 0) return kSrcAddrError;
    if (flash % 256 != 0) return kDstAddrError;
    if (std::find(std::begin(kCopySizes), std::end(kCopySizes), count) == std::end(kCopySizes))
        return kCountError;
    const uint8_t* source = Ram(ram, count);
    if (!source) return kSrcAddrNotMapped;
    if (static_cast<uint64_t>(flash) + count > kFlashSize) return kDstAddrNotMapped;
    // Every sector the destination touches must be prepared: flash 0xF00 with count 512 spans
    // sectors 0 and 1.
    for (int s = LpcSectorOf(flash); s <= LpcSectorOf(flash + count - 1); ++s)
        if (!prepared_[static_cast<size_t>(s)]) return kSectorNotPrepared;
    // Programming only clears bits; unerased flash keeps the AND of old and new.
    for (uint32_t i = 0; i < count; ++i) flash_[flash + i] &= source[i];
    prepared_.fill(false);
    // Adds 1 ms per 256 bytes, so a 4096-byte copy adds 16 ms.
    busyMs_ += kProgramMsPer256 * (count / 256);
    return kCmdSuccess;
}

int LpcIspRom::BlankCheck(const std::vector<uint32_t>& args, std::string& data) {
    if (args[0] >= kSectorCount || args[1] >= kSectorCount || args[1] < args[0])
        return kInvalidSector;
    const uint32_t start = LpcSectorStart(static_cast<int>(args[0]));
    // Covers whole sectors inclusive: "I 15 16" checks 0xF000 through 0x17FFF.
    const uint32_t end = LpcSectorStart(static_cast<int>(args[1])) +
                         LpcSectorSize(static_cast<int>(args[1]));
    for (uint32_t at = start; at < end; at += 4) {
        uint32_t word = 0;
        std::memcpy(&word, flash_.data() + at, 4);  // little-endian host, as the part
        if (word != 0xFFFFFFFF) {
            // The address and value of the first word that is not blank, both in decimal.
            data = std::to_string(at) + "\r\n" + std::to_string(word) + "\r\n";
            return kSectorNotBlank;
        }
    }
    return kCmdSuccess;
}

int LpcIspRom::Compare(const std::vector<uint32_t>& args, std::string& data) {
    const uint32_t a = args[0], b = args[1], count = args[2];
    if (a % 4 != 0 || b % 4 != 0) return kAddrError;
    if (count == 0 || count % 4 != 0) return kCountError;
    // Either side may lie in flash or RAM. A mismatch reports its offset from the start of the
    // range, not an absolute address.
    const uint8_t* left = Memory(a, count);
    const uint8_t* right = Memory(b, count);
    if (!left || !right) return kAddrNotMapped;
    for (uint32_t i = 0; i < count; i += 4) {
        if (std::memcmp(left + i, right + i, 4) != 0) {
            data = std::to_string(i) + "\r\n";
            return kCompareError;
        }
    }
    return kCmdSuccess;
}

void LpcIspRom::WriteDataLine(const std::string& line, std::string& out) {
    // A line is the checksum once 20 data lines were taken or the block reaches the count. For W
    // of 100 bytes, lines of 45, 45 and 10 bytes come first, then the fourth line is the checksum.
    const bool checksumDue =
        xferLines_ == kLinesPerChecksum || xferDone_ + xferAt_ >= xferCount_;
    if (!checksumDue) {
        ++dataLines_;
        ++xferLines_;
        std::vector<uint8_t> bytes = LpcUudecode(line);
        // Decoded bytes past the count are cut off. RAM is written before the checksum is judged,
        // and a resent block overwrites the same addresses because the position restarts from
        // xferDone_.
        const uint32_t room = xferCount_ - xferDone_ - xferAt_;
        bytes.resize(std::min<size_t>(bytes.size(), room));
        uint8_t* ram = Ram(xferAddress_ + xferDone_ + xferAt_, bytes.size());
        if (ram) std::copy(bytes.begin(), bytes.end(), ram);
        xferSum_ += sSum(bytes.data(), bytes.size());
        xferAt_ += static_cast<uint32_t>(bytes.size());
        // Counts data lines over all writes, not per transfer.
        if (config_.hangUpAfterLines > 0 && dataLines_ >= static_cast<uint64_t>(config_.hangUpAfterLines))
            hangUp_ = true;
        return;
    }
    uint32_t sum = 0;
    // While resends remain, even a matching checksum is refused, and each refusal uses up one.
    const bool good = sNumber(line, &sum) && sum == xferSum_ && resendsLeft_ == 0;
    if (!good) {
        if (resendsLeft_ > 0) --resendsLeft_;
        out += "RESEND\r\n";
    } else {
        out += "OK\r\n";
        // Only an OK moves the block forward. After RESEND, xferAt_ returns to 0 below, so the
        // host resends the same block.
        xferDone_ += xferAt_;
    }
    xferAt_ = 0;
    xferSum_ = 0;
    xferLines_ = 0;
    // After the final block is accepted, the ROM goes back to taking commands.
    if (xferDone_ >= xferCount_) {
        state_ = State::Command;
        ++writesDone_;
        if (config_.hangUpAfterWrites > 0 &&
            writesDone_ >= static_cast<uint64_t>(config_.hangUpAfterWrites))
            hangUp_ = true;
    }
}

void LpcIspRom::SendReadBlock(std::string& out) {
    // The range was validated by Command before the first block. Each block starts at xferDone_
    // and holds at most 20 lines.
    const uint8_t* memory = Memory(xferAddress_, xferCount_);
    uint32_t at = xferDone_, sum = 0;
    for (int lines = 0; lines < kLinesPerChecksum && at < xferCount_; ++lines) {
        const size_t n = std::min<size_t>(kBytesPerLine, xferCount_ - at);
        out += LpcUuencode(memory + at, n) + "\r\n";
        sum += sSum(memory + at, n);
        at += static_cast<uint32_t>(n);
    }
    // Records the block's length, so an OK can advance xferDone_ past it.
    xferAt_ = at - xferDone_;
    if (resendsLeft_ > 0) {
        --resendsLeft_;
        ++sum;  // a checksum the host will not match
    }
    out += std::to_string(sum) + "\r\n";
    state_ = State::ReadAck;
}

void LpcIspRom::ReadAckLine(const std::string& line, std::string& out) {
    // An OK after the last block ends the read. An OK with bytes left, or a RESEND, goes on to
    // SendReadBlock. A RESEND repeats the same block because xferDone_ stays unchanged.
    if (line == "OK") {
        xferDone_ += xferAt_;
        xferAt_ = 0;
        if (xferDone_ >= xferCount_) {
            state_ = State::Command;
            return;
        }
    } else if (line != "RESEND") {
        // Any other line ends the read and is taken as a command.
        state_ = State::Command;  // the host gave up on the read
        Command(line, out);
        return;
    }
    SendReadBlock(out);
}

}  // namespace sim::lpc
