#pragma once
// The serial download protocol of an i.MX RT boot ROM, apart from its transport: 16-byte
// commands in, data after a write command, replies out as a security-mode word followed by a
// status or data block. Front ends: a UART (ImxRomPty, the raw bytes) and USB HID (ImxHidRom:
// command report 1, data report 2, the mode word as report 3, the rest as reports 4).
//
// Command (multi-byte fields big-endian): type(2) address(4) format(1) count(4) data(4) pad(1)
//   0x0101 read register   -> mode, then `count` bytes of memory (unique-ID fuse shadows at
//                             0x401F4410, 0x401F4420, 0x401F4430, 0x401F4440; RAM; else zeros)
//   0x0202 write register  -> mode, then 0x128A8A12 (the data word stored when in RAM)
//   0x0404 write file      -> `count` data bytes go to RAM at `address`; then mode, 0x88888888.
//                             A range outside RAM is refused at once: mode, then an error status
//   0x0505 error status    -> mode, then the status of the last operation
//   0x0A0A DCD write       -> `count` data bytes taken; then mode, 0x128A8A12
//   0x0C0C skip DCD header -> mode, then 0x900DD009
//   0x0B0B jump address    -> mode; the address must hold an image vector table (tag 0xD1,
//                             length 0x0020 big-endian, version 0x4x) whose entry (little-endian
//                             word at +4) lies in RAM: then the ROM runs it and answers nothing
//                             more; otherwise an error status follows and the ROM stays.
// The mode word is 0x56787856 (security open). Words in replies are little-endian.
// RAM: ITCM 0x00000000, DTCM 0x20000000 (128 KiB each), OCRAM 0x20200000 (256 KiB).
//
// Threads: not thread-safe; one front end drives it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::imx {

inline constexpr uint32_t kHabOpen = 0x56787856;
inline constexpr uint32_t kWriteFileComplete = 0x88888888;
inline constexpr uint32_t kWriteComplete = 0x128A8A12;
inline constexpr uint32_t kSkipDcdComplete = 0x900DD009;
inline constexpr uint32_t kStatusOk = 0xF0F0F0F0;
inline constexpr uint32_t kStatusBadAddress = 0x33333333;
inline constexpr uint32_t kStatusBadImage = 0x8D000000;
inline constexpr uint32_t kUidRegister = 0x401F4410;  // word i at kUidRegister + 0x10 * i
inline constexpr size_t kCommandSize = 16;

struct ImxRomConfig {
    std::array<uint32_t, 4> uid = {0x0A1B2C3D, 0x4E5F6071, 0x8293A4B5, 0xC6D7E8F9};
    // Faults.
    bool silent = false;                // never answers
    bool reportDuringTransfer = false;  // answers a write file before its data
    bool noCompletion = false;          // a write file ends without the completion word
};

// One reply: the security-mode word, then the status or data bytes.
struct ImxReply {
    uint32_t mode = kHabOpen;
    std::vector<uint8_t> data;
};

class ImxSdpRom {
  public:
    explicit ImxSdpRom(ImxRomConfig config = {});

    // A command of kCommandSize bytes; the replies it causes at once.
    std::vector<ImxReply> Command(const uint8_t* command);
    // Bytes of the data phase of a write file or DCD write (at most DataExpected() are taken);
    // the replies once the last byte came.
    std::vector<ImxReply> Data(const uint8_t* bytes, size_t length);
    uint32_t DataExpected() const { return dataLeft_; }

    bool Jumped() const { return jumped_; }
    uint32_t JumpAddress() const { return jumpAddress_; }
    uint32_t Entry() const { return entry_; }
    const ImxRomConfig& Config() const { return config_; }

    // `length` bytes of memory from `address` (zeros where nothing is mapped).
    std::vector<uint8_t> Read(uint32_t address, size_t length) const;
    // The RAM from the lowest written address through the highest; empty when none. `base` gets
    // the address of its first byte.
    std::vector<uint8_t> WrittenRam(uint32_t* base) const;

  private:
    uint8_t* Ram(uint32_t address, size_t length);
    const uint8_t* Ram(uint32_t address, size_t length) const;
    ImxReply Status(uint32_t word) const;
    std::vector<ImxReply> Jump(uint32_t address);

    ImxRomConfig config_;
    std::vector<uint8_t> itcm_, dtcm_, ocram_;
    uint32_t lastStatus_ = kStatusOk;
    uint32_t dataLeft_ = 0;
    uint32_t dataAddress_ = 0;
    bool dataIsFile_ = false;  // else a DCD table, taken and not kept
    bool jumped_ = false;
    uint32_t jumpAddress_ = 0, entry_ = 0;
    uint64_t writtenLow_ = UINT64_MAX, writtenHigh_ = 0;
};

}  // namespace sim::imx
