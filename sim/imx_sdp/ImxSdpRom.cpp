/*
 * Emulates the i.MX serial download ROM's state: three zero-filled RAM regions, a pending data
 * transfer, the last status and the jump result. Command decodes a 16-byte command and either
 * answers at once or sets dataLeft_ so that following Data calls consume the payload. Jump checks
 * the image header in RAM and, when it passes, sets jumped_, after which Command and Data answer
 * nothing. Ram maps an address range to one region; Read and WrittenRam are built on it.
 */
#include "ImxSdpRom.h"

#include <algorithm>

#include "SimByteOrder.h"

namespace sim::imx {

namespace {

constexpr uint16_t kReadRegister = 0x0101;
constexpr uint16_t kWriteRegister = 0x0202;
constexpr uint16_t kWriteFile = 0x0404;
constexpr uint16_t kErrorStatus = 0x0505;
constexpr uint16_t kDcdWrite = 0x0A0A;
constexpr uint16_t kJumpAddress = 0x0B0B;
constexpr uint16_t kSkipDcdHeader = 0x0C0C;

constexpr uint32_t kItcmBase = 0x00000000, kDtcmBase = 0x20000000, kOcramBase = 0x20200000;
constexpr uint32_t kTcmSize = 0x20000, kOcramSize = 0x40000;
constexpr uint32_t kMaxDcd = 1768;  // the largest DCD table a ROM takes

uint32_t sLittle32(const uint8_t* p) {
    // Little-endian, unlike the commands: bytes 01 02 03 04 read as 0x04030201.
    return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

std::vector<uint8_t> sWord(uint32_t word) {
    return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
            static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
}

}  // namespace

ImxSdpRom::ImxSdpRom(ImxRomConfig config)
    : config_(config), itcm_(kTcmSize, 0), dtcm_(kTcmSize, 0), ocram_(kOcramSize, 0) {}

uint8_t* ImxSdpRom::Ram(uint32_t address, size_t length) {
    // end is computed in 64 bits so address plus length cannot wrap; a range must lie wholly in
    // one region, so 0x2001FFFE with length 4 crosses the DTCM end and gives nullptr.
    const uint64_t end = uint64_t{address} + length;
    struct Region {
        uint32_t base;
        std::vector<uint8_t>* bytes;
    } regions[] = {{kItcmBase, &itcm_}, {kDtcmBase, &dtcm_}, {kOcramBase, &ocram_}};
    for (const Region& r : regions)
        if (address >= r.base && end <= uint64_t{r.base} + r.bytes->size())
            return r.bytes->data() + (address - r.base);
    return nullptr;
}

const uint8_t* ImxSdpRom::Ram(uint32_t address, size_t length) const {
    return const_cast<ImxSdpRom*>(this)->Ram(address, length);
}

std::vector<uint8_t> ImxSdpRom::Read(uint32_t address, size_t length) const {
    std::vector<uint8_t> bytes(length, 0);
    for (size_t i = 0; i < length; ++i) {
        const uint32_t at = address + static_cast<uint32_t>(i);
        if (const uint8_t* ram = Ram(at, 1)) {
            bytes[i] = *ram;
        } else if (at >= kUidRegister && at < kUidRegister + 0x40 && (at - kUidRegister) % 0x10 < 4) {
            const uint32_t word = config_.uid[(at - kUidRegister) / 0x10];
            bytes[i] = static_cast<uint8_t>(word >> (8 * ((at - kUidRegister) % 0x10)));
        }
    }
    return bytes;
}

std::vector<uint8_t> ImxSdpRom::WrittenRam(uint32_t* base) const {
    if (writtenLow_ > writtenHigh_) {
        *base = 0;
        return {};
    }
    *base = static_cast<uint32_t>(writtenLow_);
    // High is exclusive: 0x100 bytes written at 0x20200000 give base 0x20200000 and 256 bytes;
    // gaps between separate writes are included.
    return Read(*base, static_cast<size_t>(writtenHigh_ - writtenLow_));
}

ImxReply ImxSdpRom::Status(uint32_t word) const {
    return ImxReply{kHabOpen, sWord(word)};
}

std::vector<ImxReply> ImxSdpRom::Command(const uint8_t* command) {
    if (config_.silent || jumped_) return {};
    // Any new command cancels a transfer still waiting for data.
    dataLeft_ = 0;
    const uint16_t type = ReadBigEndian16(command);
    const uint32_t address = ReadBigEndian32(command + 2);
    // Fields are big-endian: type in bytes 0-1, address 2-5, count 7-10, value 11-14; byte 6 is
    // not read.
    const uint32_t count = ReadBigEndian32(command + 7);
    const uint32_t value = ReadBigEndian32(command + 11);
    switch (type) {
        case kErrorStatus:
            return {Status(lastStatus_)};
        case kReadRegister: {
            // A read is bounded like the ROM's own buffer: at most 64 KiB per command.
            const uint32_t length = std::min<uint32_t>(count, 0x10000);
            return {ImxReply{kHabOpen, Read(address, length)}};
        }
        case kWriteRegister: {
            // The word is stored little-endian; the write is reported complete whether or not the
            // address is RAM.
            if (uint8_t* ram = Ram(address, 4)) std::copy_n(sWord(value).begin(), 4, ram);
            lastStatus_ = kStatusOk;
            return {Status(kWriteComplete)};
        }
        case kWriteFile:
            // The whole file must fit in one region before any data is taken; a refused write
            // leaves dataLeft_ at 0, so Data drops what follows.
            if (count == 0 || !Ram(address, count)) {
                lastStatus_ = kStatusBadAddress;
                return {Status(kStatusBadAddress)};
            }
            dataLeft_ = count;
            dataAddress_ = address;
            dataIsFile_ = true;
            // With reportDuringTransfer a bad-address status goes out while the transfer still
            // proceeds.
            if (config_.reportDuringTransfer) return {Status(kStatusBadAddress)};
            return {};
        case kDcdWrite:
            if (count == 0 || count > kMaxDcd) {
                lastStatus_ = kStatusBadAddress;
                return {Status(kStatusBadAddress)};
            }
            dataLeft_ = count;
            // DCD bytes are counted off but not stored.
            dataIsFile_ = false;
            return {};
        case kSkipDcdHeader:
            return {Status(kSkipDcdComplete)};
        case kJumpAddress:
            return Jump(address);
        default:
            return {};  // not a command: the ROM waits for the next one
    }
}

std::vector<ImxReply> ImxSdpRom::Data(const uint8_t* bytes, size_t length) {
    if (config_.silent || dataLeft_ == 0) return {};
    // Takes at most what is still expected: with 10 bytes left and a 16-byte chunk, 10 are used
    // and the rest ignored.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(length, dataLeft_));
    if (dataIsFile_) {
        if (uint8_t* ram = Ram(dataAddress_, n)) {
            std::copy_n(bytes, n, ram);
            writtenLow_ = std::min<uint64_t>(writtenLow_, dataAddress_);
            writtenHigh_ = std::max<uint64_t>(writtenHigh_, uint64_t{dataAddress_} + n);
        }
        dataAddress_ += n;
    }
    dataLeft_ -= n;
    if (dataLeft_ > 0) return {};
    lastStatus_ = kStatusOk;
    // A DCD ends with the write-complete status, a file with the file-complete status, or with the
    // bad-image status when noCompletion is set.
    if (!dataIsFile_) return {Status(kWriteComplete)};
    if (config_.noCompletion) return {Status(kStatusBadImage)};
    return {Status(kWriteFileComplete)};
}

std::vector<ImxReply> ImxSdpRom::Jump(uint32_t address) {
    // The mode word goes out first; the ROM then checks the image vector table.
    std::vector<ImxReply> replies{ImxReply{kHabOpen, {}}};
    const uint8_t* ivt = Ram(address, 32);
    // The image is accepted only when its first four header bytes match and the entry point, bit 0
    // cleared, lies in RAM; otherwise the mode reply carries the bad-image status and the ROM
    // keeps serving.
    const bool header = ivt && ivt[0] == 0xD1 && ivt[1] == 0x00 && ivt[2] == 0x20 &&
                        (ivt[3] & 0xF0) == 0x40;
    const uint32_t entry = header ? sLittle32(ivt + 4) : 0;
    if (!header || !Ram(entry & ~1u, 4)) {
        lastStatus_ = kStatusBadImage;
        replies.back().data = sWord(kStatusBadImage);
        return replies;
    }
    jumped_ = true;
    jumpAddress_ = address;
    entry_ = entry;
    return replies;
}

}  // namespace sim::imx
