/*
 * Collects bytes from a source until a count is reached, a deadline passes or the source ends, by
 * repeatedly calling a read callback with short waits. The descriptor form builds that callback
 * from poll and read.
 */
#include "ReadUntil.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

namespace testsupport {

namespace {

constexpr long kLongestWaitMs = 100;  // one wait of readSome, so a closed source is seen soon

}  // namespace

std::vector<uint8_t> ReadUntil(size_t count, std::chrono::milliseconds limit,
                               const ReadSome& readSome) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    std::vector<uint8_t> bytes;
    uint8_t buffer[256];
    while (bytes.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        // Asking for no more than is still wanted leaves later bytes in the source, so count 300
        // reads 256 and then 44.
        const size_t wanted = std::min(sizeof buffer, count - bytes.size());
        const ssize_t n = readSome(buffer, wanted, static_cast<int>(std::min(left, kLongestWaitMs)));
        // A closed source ends collection early and returns the bytes so far.
        if (n < 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

std::vector<uint8_t> ReadUntil(int fd, size_t count, std::chrono::milliseconds limit) {
    return ReadUntil(count, limit, [fd](uint8_t* buffer, size_t capacity, int waitMs) -> ssize_t {
        pollfd p{fd, POLLIN, 0};
        // No data within the wait gives 0, meaning keep waiting, while end of file or an error
        // from read gives -1.
        if (poll(&p, 1, waitMs) <= 0) return 0;
        const ssize_t n = read(fd, buffer, capacity);
        return n > 0 ? n : -1;
    });
}

}  // namespace testsupport
