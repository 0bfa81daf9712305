#pragma once
// What the round-trip benchmarks share: one echo exchange through an engine link, and the median
// and 99th percentile of a set of timings.

#include <cstdint>
#include <vector>

namespace bench {

// Puts an echo request (`echoCommand`, then two bytes taken from `n`) for `module` on engine
// link `id` and waits up to a second for the reply carrying the same payload. False when the
// request could not be put or no such reply came.
bool EchoThroughLink(uint32_t id, uint8_t module, uint8_t echoCommand, int n);

struct Percentiles {
    double median_us = 0;
    double p99_us = 0;
};

// The median and 99th percentile of `times_us`, which must not be empty.
Percentiles Summarise(std::vector<double> times_us);

}  // namespace bench
