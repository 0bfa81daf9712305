// Fuzzes what the LPC ISP client takes from the boot ROM: reply lines (status and error text)
// and uuencoded data lines.
//
// Input: byte 0 is the room left in the caller's buffer, the rest is one line as received. Besides memory safety it checks: uudecode stores nothing when the
// room is too small and never more than the room or the line's length character allows; a line
// that uuencode produced decodes back to the same bytes; the error text is a row of the table;
// a status counts as success only when the line ends in the number 0.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "NXPSerialClass.h"

namespace {

bool IsTableText(const char* text) {
    for (const char* row : NXPSerialClass::ERROR_TEXT)
        if (text == row) return true;
    return false;
}

// The number a line ends with (line end ignored), as an independent reading; -1 when none.
long TrailingNumber(const std::string& line) {
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
    size_t start = end;
    while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
    if (start == end || end - start > 9) return -1;
    return strtol(line.substr(start, end - start).c_str(), nullptr, 10);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t room = data[0];
    const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);

    uint8_t out[256];
    memset(out, 0xA5, sizeof out);
    const size_t n = NXPSerialClass::uudecode(line.data(), line.size(), out, room);
    if (n > room || n > 63) abort();
    for (size_t i = room; i < sizeof out; ++i)
        if (out[i] != 0xA5) abort();
    if (!line.empty()) {
        const size_t wanted = size_t((uint8_t(line[0]) - 32) & 0x3F);
        if (n > wanted || (room < wanted && n != 0)) abort();
        // Round trip through the encoder for a complete line of at most 45 bytes.
        if (n == wanted && n > 0 && n <= NXPSerialClass::MAX_BYTES_PER_LINE) {
            char encoded[80];
            const size_t length = NXPSerialClass::uuencode(out, n, encoded);
            uint8_t again[64];
            if (NXPSerialClass::uudecode(encoded, length, again, sizeof again) != n ||
                memcmp(again, out, n) != 0)
                abort();
        }
    }

    const std::string text(line.c_str());  // the reply as a C string, as the client keeps it
    if (!IsTableText(NXPSerialClass::GetErrorText(text.c_str()))) abort();

    const NXPSerialClass isp;  // echo on, as after construction
    if (isp.StatusIsSuccess(text.data(), text.size()) && TrailingNumber(text) != 0) abort();
    return 0;
}
