#include "PrintableText.h"

#include <cstddef>

namespace {

// The length of the well-formed UTF-8 sequence of two to four bytes at `at` (no overlong form,
// no surrogate, nothing beyond U+10FFFF), or 0.
size_t sUtf8Length(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0 || at + length > text.size()) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

}  // namespace

std::string _printable(const std::string& text) {
    std::string safe;
    safe.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            safe += byte < 0x20 || byte == 0x7F ? '?' : char(byte);
            ++i;
            continue;
        }
        const size_t length = sUtf8Length(text, i);
        // U+0080 to U+009F (C2 80 to C2 9F) are the C1 controls, CSI among them.
        const bool c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (length == 0 || c1) {
            safe += '?';
            i += length == 0 ? 1 : length;
        } else {
            safe.append(text, i, length);
            i += length;
        }
    }
    return safe;
}

std::string _printable_lines(const std::string& text) {
    std::string safe;
    safe.reserve(text.size());
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            safe += _printable(text.substr(start));
            break;
        }
        safe += _printable(text.substr(start, end - start)) + '\n';
        start = end + 1;
    }
    return safe;
}
