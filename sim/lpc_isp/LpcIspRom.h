#pragma once
// The serial ISP boot ROM of an LPC17xx part (512 KiB flash), transport-independent: bytes from
// the host go in through Receive, the ROM's answer comes back as text.
//
// Protocol (the processor maker's public ISP protocol, as a part with 512 KiB flash answers it):
//   "?"                      -> "Synchronized\r\n"; the host echoes "Synchronized\r\n" -> "OK\r\n";
//                               then the crystal frequency in kHz "N\r\n" -> "OK\r\n".
//   Echo is on after synchronisation: every byte received is sent back as it arrives, until
//   "A 0". Commands are lines of decimal numbers, answered with a return code line "N\r\n":
//   U 23130                  unlock flash write, erase and go (CMD_LOCKED before)
//   P first last / E first last   prepare / erase sectors 0..29 (erase needs prepare; a
//                            successful erase or copy protects every sector again)
//   W ram count              RAM write: word address, count a multiple of 4; then uuencoded
//                            lines of up to 45 bytes, a decimal checksum line after every 20
//                            lines and after the last, answered "OK\r\n" or "RESEND\r\n"
//   R address count          memory read: the same lines the other way, the host answers the
//                            checksum with "OK\r\n" or "RESEND\r\n"
//   C flash ram count        copy RAM to flash: flash address a multiple of 256, RAM a word
//                            address, count 256/512/1024/4096, every sector prepared; the flash
//                            takes the AND of old and new bits, as NOR flash does
//   G address T              run from there: the ROM answers "0" and is silent from then on
//   I first last             blank check (SECTOR_NOT_BLANK, then offset and word)
//   M a b count              compare (COMPARE_ERROR, then the first differing offset)
//   J / K / N                part identifier / boot code version (two lines) / unique ID (four)
//   A 0|1                    echo; B baud stop          the new rate after the answer
// Memory: flash 0x00000000-0x0007FFFF (16 sectors of 4 KiB, then 14 of 32 KiB), local RAM
// 0x10000000-0x10007FFF, AHB RAM 0x2007C000-0x20083FFF.
//
// Input handling is bounded: lines longer than kMaxLine are refused whole, numbers are checked,
// malformed data lines only spoil the checksum.
//
// Threads: not thread-safe; one front end drives it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::lpc {

inline constexpr uint32_t kFlashSize = 0x80000;
inline constexpr int kSectorCount = 30;
inline constexpr uint32_t kLocalRamBase = 0x10000000, kLocalRamSize = 0x8000;
inline constexpr uint32_t kAhbRamBase = 0x2007C000, kAhbRamSize = 0x8000;
inline constexpr size_t kMaxLine = 256;
inline constexpr uint32_t kUnlockCode = 23130;

// Return codes of the ISP commands.
enum IspCode : int {
    kCmdSuccess = 0,
    kInvalidCommand = 1,
    kSrcAddrError = 2,
    kDstAddrError = 3,
    kSrcAddrNotMapped = 4,
    kDstAddrNotMapped = 5,
    kCountError = 6,
    kInvalidSector = 7,
    kSectorNotBlank = 8,
    kSectorNotPrepared = 9,
    kCompareError = 10,
    kBusy = 11,
    kParamError = 12,
    kAddrError = 13,
    kAddrNotMapped = 14,
    kCmdLocked = 15,
    kInvalidCode = 16,
    kInvalidBaudRate = 17,
    kInvalidStopBit = 18,
};

struct LpcIspConfig {
    uint32_t partId = 0x26013F37;  // an LPC1768
    uint8_t bootMajor = 4, bootMinor = 1;
    std::array<uint32_t, 4> uid = {0x1A2B3C4D, 0x5E6F7081, 0x92A3B4C5, 0xD6E7F809};
    std::vector<uint8_t> initialFlash;  // at address 0; the rest erased (0xFF)
    // Faults.
    bool silent = false;      // never answers, not even the synchronisation
    int resends = 0;          // the next N checksums of RAM writes are answered RESEND (and the
                              // next N of reads are sent wrong)
    int hangUpAfterLines = 0;   // hang the line up after this many data lines received (0: never)
    int hangUpAfterWrites = 0;  // ... after this many RAM writes completed (0: never)
    std::string babbleAfterSync;  // once the crystal step is answered, the line carries nothing
                                  // but this text, over and over (no echo, no answers)
};

// Flash sector of an address; kSectorCount past the flash.
int LpcSectorOf(uint32_t address);
uint32_t LpcSectorStart(int sector);
uint32_t LpcSectorSize(int sector);

// One uuencoded line of up to 45 bytes (length character, groups of 4, no line end); and back.
// Decoding returns the bytes the length character announces, missing characters read as 0.
std::string LpcUuencode(const uint8_t* bytes, size_t length);
std::vector<uint8_t> LpcUudecode(const std::string& line);

class LpcIspRom {
  public:
    explicit LpcIspRom(LpcIspConfig config = {});

    // Takes bytes from the host; returns what the ROM sends in answer (possibly nothing).
    std::string Receive(const uint8_t* bytes, size_t length);
    std::string Receive(const std::string& text) {
        return Receive(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }

    // Set once a hang-up fault has fired: the front end drops the line.
    bool HangUpRequested() const { return hangUp_; }
    // The rate a "B" command switched to since the last call (0 when none), effective after the
    // answer went out.
    uint32_t TakeBaudChange();
    // Milliseconds the flash was busy (erase, program) since the last call.
    uint32_t TakeBusyMs();

    bool Synchronized() const { return state_ != State::Autobaud && state_ != State::SyncLine; }
    bool Running() const { return state_ == State::Running; }  // after G
    // The text the line repeats from now on (a babble fault that has fired); empty otherwise.
    const std::string& Babble() const { return babbling_ ? config_.babbleAfterSync : kNoBabble; }
    uint32_t GoAddress() const { return goAddress_; }
    bool Echo() const { return echo_; }
    const std::vector<uint8_t>& Flash() const { return flash_; }
    // RAM bytes at `address` (zeros where not mapped).
    std::vector<uint8_t> ReadMemory(uint32_t address, size_t length) const;

  private:
    enum class State { Autobaud, SyncLine, Crystal, Command, WriteData, ReadAck, Running };

    void Byte(uint8_t byte, std::string& out);
    void Line(const std::string& line, std::string& out);
    void Command(const std::string& line, std::string& out);
    void WriteDataLine(const std::string& line, std::string& out);
    void ReadAckLine(const std::string& line, std::string& out);
    void SendReadBlock(std::string& out);

    int Unlock(const std::vector<uint32_t>& args);
    int Prepare(const std::vector<uint32_t>& args);
    int Erase(const std::vector<uint32_t>& args);
    int Copy(const std::vector<uint32_t>& args);
    int BlankCheck(const std::vector<uint32_t>& args, std::string& data);
    int Compare(const std::vector<uint32_t>& args, std::string& data);

    uint8_t* Memory(uint32_t address, size_t length);  // RAM or flash; null when not mapped
    const uint8_t* Memory(uint32_t address, size_t length) const;
    uint8_t* Ram(uint32_t address, size_t length);

    LpcIspConfig config_;
    State state_ = State::Autobaud;
    bool echo_ = true;
    bool unlocked_ = false;
    bool hangUp_ = false;
    bool babbling_ = false;
    static inline const std::string kNoBabble;
    std::array<bool, kSectorCount> prepared_{};
    std::string line_;
    bool lineTooLong_ = false;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> localRam_, ahbRam_;
    uint32_t baudChange_ = 0;
    uint32_t busyMs_ = 0;
    uint32_t goAddress_ = 0;
    int resendsLeft_;
    uint64_t dataLines_ = 0;
    uint64_t writesDone_ = 0;

    // The transfer under way (W or R).
    uint32_t xferAddress_ = 0, xferCount_ = 0;
    uint32_t xferDone_ = 0;   // bytes acknowledged
    uint32_t xferAt_ = 0;     // bytes in the current block so far
    uint32_t xferSum_ = 0;
    int xferLines_ = 0;
};

}  // namespace sim::lpc
