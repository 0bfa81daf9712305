#pragma once
// Helpers shared by the simulated module's tests: a host side that records what the module sends,
// an exchange of wire bytes with a module, and reading from the library's streams with a bound.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "HexBytes.h"
#include "ReadUntil.h"
#include "SimModule.h"
#include "aStream.h"

namespace simtest {

using namespace std::chrono_literals;

using testsupport::Bytes;
using testsupport::Hex;

// At most `count` bytes from a stream of the library, read the way the link engine reads (wait
// for readability, then get), within `limit`.
inline std::vector<uint8_t> ReadUntil(aStreamRef stream, size_t count,
                                      std::chrono::milliseconds limit = 10s) {
    return testsupport::ReadUntil(count, limit,
                                  [stream](uint8_t* buffer, size_t, int waitMs) -> ssize_t {
                                      aStream_WaitReadable(stream, static_cast<uint32_t>(waitMs));
                                      return aStream_Read(stream, buffer, 1) == aErrNone ? 1 : 0;
                                  });
}

// A sink standing in for the host: records every byte the module delivers.
class ByteRecorder {
  public:
    sim::tessaline::SimModule::Sink Sink() {
        return [this](const uint8_t* bytes, size_t length) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                bytes_.insert(bytes_.end(), bytes, bytes + length);
                ++calls_;
            }
            changed_.notify_all();
        };
    }

    // Waits until at least `count` bytes were recorded, then returns all of them.
    std::vector<uint8_t> WaitFor(size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return bytes_.size() >= count; });
        return bytes_;
    }

    std::vector<uint8_t> Bytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

    // Number of sink calls (each one a separate delivery).
    size_t Calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.clear();
        calls_ = 0;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint8_t> bytes_;
    size_t calls_ = 0;
};

// Hands the wire bytes `hex` to `module`, waits until it is idle and returns what `host` recorded
// of its answer.
inline std::string Exchange(sim::tessaline::SimModule& module, ByteRecorder& host,
                            const std::string& hex) {
    host.Clear();
    const std::vector<uint8_t> bytes = Bytes(hex);
    module.Receive(bytes.data(), bytes.size());
    EXPECT_TRUE(module.WaitIdle(10s));
    return Hex(host.Bytes());
}

}  // namespace simtest
