#pragma once
// Numbers in a simulator program's options, read strictly: a value a test mistyped is refused
// rather than read as something else.

#include <array>
#include <cstdint>
#include <string>

namespace sim {

// The whole of `text` as an unsigned number in `base` (0: C notation, 0x hexadecimal and a
// leading 0 octal), no larger than `limit`. No sign and no leading space; nothing after it.
bool ParseWholeNumber(const std::string& text, int base, uint64_t limit, uint64_t* value);

// Four 32-bit words in C notation, separated by commas ("W0,W1,W2,W3"), as a chip's unique ID
// is given. On failure `words` may hold some of them.
bool ParseFourWords(const std::string& text, std::array<uint32_t, 4>* words);

}  // namespace sim
