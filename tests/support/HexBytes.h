#pragma once
// Bytes as hex text for byte-for-byte expectations and failure messages: "02 00 AD".

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// "02 00 AD": upper-case pairs separated by one space.
std::string Hex(const std::vector<uint8_t>& bytes);

// The parsing twin of Hex: "02 00" -> {0x02, 0x00}; spaces are skipped.
std::vector<uint8_t> Bytes(const std::string& hex);

}  // namespace testsupport
