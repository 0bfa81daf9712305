/*
 * Converts between bytes and space-separated upper-case hex text, two characters per byte.
 */
#include "HexBytes.h"

#include <cstdio>

namespace testsupport {

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char hex[4];
    for (uint8_t byte : bytes) {
        // Four chars hold a space, two digits and the terminator; the space is added only after
        // the first byte.
        snprintf(hex, sizeof hex, text.empty() ? "%02X" : " %02X", byte);
        text += hex;
    }
    return text;
}

std::vector<uint8_t> Bytes(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t at = 0; at < hex.size();) {
        if (hex[at] == ' ') {
            ++at;
            continue;
        }
        // Reads two characters at a time, so each byte must be written as two digits.
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
        at += 2;
    }
    return bytes;
}

}  // namespace testsupport
