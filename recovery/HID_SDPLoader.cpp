#include "HID_SDPLoader.h"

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
    if (handle) return true;
    if (!hidInitialised) hidInitialised = hid_init() == 0;
    if (!hidInitialised) return false;
    handle = hid_open(vendor, product, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle));
    return handle != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
    if (!handle || packet.empty()) return -1;
    return hid_write(handle, packet.data(), packet.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& buffer, int timeoutMs) {
    if (!handle) return -1;
    ssize_t total = 0;
    for (int i = 0; i < kMaxReportsPerRead; ++i) {
        uint8_t report[MAX_REPORT] = {};
        const int n = hid_read_timeout(handle, report, sizeof report, timeoutMs);
        if (n <= 0) break;
        const size_t keep = report[0] == 3 ? 5 : size_t(n);
        buffer.insert(buffer.end(), report, report + keep);
        total += ssize_t(keep);
    }
    return total;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& buffer, size_t offset,
                                      uint32_t& word) const {
    if (buffer.size() != REPLY_SIZE || offset > 15) return false;
    const size_t at = WORD_OFFSET + offset;
    word |= uint32_t(buffer[at]) | uint32_t(buffer[at + 1]) << 8 | uint32_t(buffer[at + 2]) << 16 |
            uint32_t(buffer[at + 3]) << 24;
    return true;
}
