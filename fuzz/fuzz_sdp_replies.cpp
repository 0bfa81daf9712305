// Fuzzes the serial-download replies as both transports take them apart.
//
// Input: byte 0 is the word offset asked for, the rest the reply bytes. Besides memory safety it
// checks the size rules (HID: exactly the 70 bytes of reports 3 and 4; UART: at least the bytes
// up to the word) and that the word found is the little-endian value at its place, OR-ed into
// what the caller had.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "HID_SDPLoader.h"
#include "Serial_SDPLoader.h"

namespace {

uint32_t LittleEndian(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t offset = data[0];
    const std::vector<uint8_t> reply(data + 1, data + size);
    constexpr uint32_t kBefore = 0x00F000F0;

    HID_SDPLoader hid(0x1FC9, 0x0130);
    uint32_t word = kBefore;
    const bool hidFound = hid.getDataFromBuffer(reply, offset, word);
    if (hidFound != (reply.size() == 70 && offset <= 15)) abort();
    if (hidFound ? word != (kBefore | LittleEndian(reply, 6 + offset)) : word != kBefore) abort();

    Serial_SDPLoader serial("unused");
    word = kBefore;
    const bool serialFound = serial.getDataFromBuffer(reply, offset, word);
    if (serialFound != (offset <= 15 && reply.size() >= (offset + 2) * 4)) abort();
    if (serialFound ? word != (kBefore | LittleEndian(reply, 4 + offset)) : word != kBefore)
        abort();
    return 0;
}
