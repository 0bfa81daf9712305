#pragma once
// The label of a transfer's progress bar: bytes done of the total, the rate so far and the time
// left at that rate, so that a long transfer says how far it is and how long it will take.

#include <chrono>
#include <cstdint>
#include <string>

// "12.0 KiB of 40.0 KiB, 5.1 KiB/s, 6 s left". Without a measurable rate yet (no time passed or
// nothing done), only the sizes; with nothing left, no time left.
std::string TransferLabel(uint64_t done, uint64_t total, double seconds);

// A transfer's clock: started at construction, labels measured from then on.
class TransferProgress {
public:
    explicit TransferProgress(uint64_t total)
        : total_(total), start_(std::chrono::steady_clock::now()) {}

    std::string Label(uint64_t done) const;
    uint64_t Total() const { return total_; }

private:
    uint64_t total_;
    std::chrono::steady_clock::time_point start_;
};
