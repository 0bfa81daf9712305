/*
 * Sends an echo request on an engine link and waits for the reply whose three-byte payload matches
 * it, through a predicate given a pointer to the expected bytes. Summarise sorts a copy of the
 * timings and picks percentiles by index.
 */
#include "EchoExchange.h"

#include <algorithm>

#include "aLink.h"
#include "aPacket.h"

namespace bench {

namespace {

struct Echo {
    uint8_t command, a, b;
};

bool sIsEchoOf(const aPacket* packet, void* reference) {
    const auto* echo = static_cast<const Echo*>(reference);
    return packet->dataSize == 3 && packet->data[0] == echo->command &&
           packet->data[1] == echo->a && packet->data[2] == echo->b;
}

}  // namespace

bool EchoThroughLink(uint32_t id, uint8_t module, uint8_t echoCommand, int n) {
    // Only the low two bytes of n are kept, low byte first, so n = 300 gives a = 0x2C and b =
    // 0x01.
    Echo echo{echoCommand, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
    const uint8_t payload[] = {echo.command, echo.a, echo.b};
    aPacket* request = aPacket_CreateWithData(module, sizeof payload, payload);
    aErr err = aLink_PutPacket(id, request);
    aPacket_Destroy(&request);
    if (err != aErrNone) return false;
    aPacket* reply = aLink_AwaitFirst(id, sIsEchoOf, &echo, 1000);
    if (!reply) return false;
    aPacket_Destroy(&reply);
    return true;
}

Percentiles Summarise(std::vector<double> times_us) {
    std::sort(times_us.begin(), times_us.end());
    // With 200 timings, the median is sorted element 100 and the 99th percentile is element 198.
    return {times_us[times_us.size() / 2],
            times_us[std::min(times_us.size() - 1, times_us.size() * 99 / 100)]};
}

}  // namespace bench
