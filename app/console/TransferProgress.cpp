/*
 * Builds a transfer's progress label from bytes done, total and elapsed seconds. Sizes are scaled
 * to B, KiB or MiB, the rate is bytes done over elapsed time, and the time left is the remaining
 * bytes at that rate. TransferProgress::Label supplies the seconds since its construction from the
 * steady clock.
 */
#include "TransferProgress.h"

#include <cmath>
#include <cstdio>

namespace {

std::string sSize(double bytes) {
    char text[32];
    if (bytes < 1024.0)
        snprintf(text, sizeof(text), "%.0f B", bytes);
    else if (bytes < 1024.0 * 1024.0)
        snprintf(text, sizeof(text), "%.1f KiB", bytes / 1024.0);
    else
        snprintf(text, sizeof(text), "%.1f MiB", bytes / (1024.0 * 1024.0));
    return text;
}

std::string sTimeLeft(double seconds) {
    char text[32];
    // Rounding up turns 0.2 s into "1 s left". From 100 s on the label switches to minutes, also
    // rounded up, so 150 s gives "3 min left".
    const double whole = std::ceil(seconds);
    if (whole < 100.0)
        snprintf(text, sizeof(text), "%.0f s left", whole);
    else
        snprintf(text, sizeof(text), "%.0f min left", std::ceil(seconds / 60.0));
    return text;
}

}  // namespace

std::string TransferLabel(uint64_t done, uint64_t total, double seconds) {
    std::string label = sSize(double(done)) + " of " + sSize(double(total));
    // A rate measured over almost no time says nothing; it appears once there is one.
    if (done == 0 || !(seconds >= 0.05)) return label;
    const double rate = double(done) / seconds;
    label += ", " + sSize(rate) + "/s";
    if (done < total) label += ", " + sTimeLeft(double(total - done) / rate);
    return label;
}

std::string TransferProgress::Label(uint64_t done) const {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    return TransferLabel(done, total_, elapsed.count());
}
