/*
 * Keeps the process-wide trace switches in two atomics, written by aDefs_SetTrace and read by
 * aDefs_DebugOn on every trace call, and maps model numbers to display names through a fixed
 * table.
 */
#include "aDefs.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

// A program may switch tracing at any time, also while link threads trace.
std::atomic<bool> sTraceEnabled{false};
std::atomic<uint32_t> sTraceAreas{0};

}  // namespace

void aDefs_SetTrace(bool enabled, uint32_t areas) {
    sTraceAreas.store(areas, std::memory_order_relaxed);
    sTraceEnabled.store(enabled, std::memory_order_relaxed);
}

const char* aDefs_GetModelName(uint32_t model) {
    // Indexed from model 4: model 5 is kNames[1], and models 6 to 12 are empty slots that fall
    // back to "Unknown".
    static const char* const kNames[] = {
        "Beryl", "Cobalt",   nullptr,    nullptr,  nullptr,  nullptr,  nullptr,  nullptr,
        nullptr, "Dolomite", "Feldspar", "Garnet", "Gypsum", "Jasper", "Marble", "Onyx",
        "Opal",  "Pyrite",   "Quartz",   "Talc",   "Topaz",  "Zircon", "Basalt", "Mica",
    };
    constexpr uint32_t kFirst = 4;
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == 27 - kFirst + 1);
    // The lower bound is checked before subtracting, so models below 4 can't wrap the index;
    // models 28 and up are "Unknown".
    if (model < kFirst || model - kFirst >= sizeof(kNames) / sizeof(kNames[0])) return "Unknown";
    const char* name = kNames[model - kFirst];
    return name ? name : "Unknown";
}

bool aDefs_DebugOn(uint32_t area) {
    return sTraceEnabled.load(std::memory_order_relaxed) &&
           (sTraceAreas.load(std::memory_order_relaxed) & area) != 0;
}

void aDefs_Trace(uint32_t area, const char* format, ...) {
    // Returns before the arguments are read when the area is off, so disabled tracing costs a
    // single check.
    if (!aDefs_DebugOn(area)) return;
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    fflush(stdout);
}
