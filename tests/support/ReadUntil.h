#pragma once
// Reading what a far end sends, bounded in time: until enough bytes came, the source closed, or
// the limit passed, whichever is first.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace testsupport {

// Waits up to `waitMs` for bytes and puts at most `capacity` of them in `buffer`: how many (0
// when none came yet), or -1 when the source is closed or failed.
using ReadSome = std::function<ssize_t(uint8_t* buffer, size_t capacity, int waitMs)>;

// Collects at most `count` bytes from `readSome` (never asking for more than are still wanted),
// waiting at most `limit` in all; what came, perhaps fewer. SIZE_MAX: all that comes within
// `limit`.
std::vector<uint8_t> ReadUntil(size_t count, std::chrono::milliseconds limit,
                               const ReadSome& readSome);

// The same from a file descriptor (a pty, a serial port, a connected socket).
std::vector<uint8_t> ReadUntil(int fd, size_t count, std::chrono::milliseconds limit);

}  // namespace testsupport
