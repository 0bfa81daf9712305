#pragma once
// Big-endian (most significant byte first) values in the simulators' packets, said once. The
// simulators keep their own helpers rather than the device library's: they must stay independent
// of the library they test.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

uint16_t ReadBigEndian16(const uint8_t* bytes);
uint32_t ReadBigEndian32(const uint8_t* bytes);

// Appends the low `width` bytes of `value` (1 to 8), most significant first.
void AppendBigEndian(std::vector<uint8_t>& out, uint64_t value, size_t width);

}  // namespace sim
