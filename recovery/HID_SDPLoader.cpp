/*
 * Runs the serial-download exchange over a USB HID device chosen by vendor and product id. init
 * opens the device once, and the other calls fail with -1 or false until it has succeeded.
 * writeData sends one report. readData gathers replies into the caller's buffer. getDataFromBuffer
 * then pulls a 32-bit word out of a complete 70-byte reply. Each failure stores hidapi's text so
 * errorText can report it.
 */
#include "HID_SDPLoader.h"

#include <cwchar>

#include "Log.h"

namespace {
// Reports read in one readData: more than a reply ever holds, so a babbling device can't hold
// the caller.
constexpr int kMaxReportsPerRead = 16;
}  // namespace

HID_SDPLoader::~HID_SDPLoader() {
    if (handle) hid_close(handle);
    if (hidInitialised) hid_exit();
}

bool HID_SDPLoader::init() {
    // Repeat calls do nothing once the device is open, so hid_init and hid_open run at most once
    // per successful open.
    if (handle) return true;
    if (!hidInitialised) hidInitialised = hid_init() == 0;
    if (!hidInitialised) {
        noteError(nullptr);
        return false;
    }
    // A null serial-number argument opens the first device that matches the vendor and product
    // ids.
    handle = hid_open(vendor, product, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle));
    if (!handle) noteError(nullptr);
    return handle != nullptr;
}

void HID_SDPLoader::noteError(hid_device* device) {
    const wchar_t* text = hid_error(device);
    lastError.clear();
    if (!text) return;
    std::mbstate_t state{};
    const wchar_t* source = text;
    // A null destination only measures the converted length, so the string can be sized exactly
    // before the second call fills it.
    const size_t length = std::wcsrtombs(nullptr, &source, 0, &state);
    if (length == size_t(-1)) {
        // Not representable in the current locale: keep what plain ASCII there is.
        for (; *text; ++text) lastError.push_back(*text < 0x80 ? char(*text) : '?');
        return;
    }
    lastError.resize(length);
    source = text;
    std::wcsrtombs(lastError.data(), &source, length, &state);
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
    // An empty packet has no report-id byte, so it is refused before reaching hidapi.
    if (!handle || packet.empty()) return -1;
    const int written = hid_write(handle, packet.data(), packet.size());
    if (written < 0) noteError(handle);
    return written;
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& buffer, int timeoutMs) {
    if (!handle) return -1;
    ssize_t total = 0;
    for (int i = 0; i < kMaxReportsPerRead; ++i) {
        uint8_t report[MAX_REPORT] = {};
        const int n = hid_read_timeout(handle, report, sizeof report, timeoutMs);
        if (n < 0) noteError(handle);
        if (n <= 0) break;
        // A report 3 reply keeps only 5 bytes (id plus the 4-byte reply), whatever hidapi read.
        // Other reports keep the n bytes read, so a full reply adds 5 + 65 = 70 bytes, which is
        // REPLY_SIZE.
        const size_t keep = report[0] == 3 ? 5 : size_t(n);
        buffer.insert(buffer.end(), report, report + keep);
        total += ssize_t(keep);
    }
    return total;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& buffer, size_t offset,
                                      uint32_t& word) const {
    // Only a complete two-report reply is accepted. Offset 15 reads bytes 21 to 24, well inside
    // 70.
    if (buffer.size() != REPLY_SIZE || offset > 15) return false;
    const size_t at = WORD_OFFSET + offset;
    // The four bytes are read low byte first and ORed into `word`, so any bits already set in the
    // caller's value stay set.
    word |= uint32_t(buffer[at]) | uint32_t(buffer[at + 1]) << 8 | uint32_t(buffer[at + 2]) << 16 |
            uint32_t(buffer[at + 3]) << 24;
    return true;
}
