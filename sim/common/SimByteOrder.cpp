/*
 * Reads and writes big-endian integers by shifting single bytes, so the result is the same on any
 * host byte order.
 */
#include "SimByteOrder.h"

namespace sim {

uint16_t ReadBigEndian16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

uint32_t ReadBigEndian32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

void AppendBigEndian(std::vector<uint8_t>& out, uint64_t value, size_t width) {
    // Counts i down from width-1 to 0: width 2 and value 0x1234 appends 0x12 then 0x34.
    for (size_t i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace sim
