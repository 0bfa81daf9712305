#include "TransferProgress.h"

#include <gtest/gtest.h>

#include <string>

#include "CLI_Display.h"

namespace {

TEST(TransferLabel, SizesRateAndTimeLeft) {
    const struct {
        uint64_t done, total;
        double seconds;
        const char* label;
    } cases[] = {
        {0, 40960, 0.0, "0 B of 40.0 KiB"},
        {512, 40960, 0.0, "512 B of 40.0 KiB"},           // no time yet: no rate
        {0, 40960, 3.0, "0 B of 40.0 KiB"},               // nothing done: no rate
        {12288, 40960, 2.0, "12.0 KiB of 40.0 KiB, 6.0 KiB/s, 5 s left"},
        {1000, 3000, 1.0, "1000 B of 2.9 KiB, 1000 B/s, 2 s left"},
        {1 << 20, 3 << 20, 0.5, "1.0 MiB of 3.0 MiB, 2.0 MiB/s, 1 s left"},
        {1024, 1024 * 1024, 1.0, "1.0 KiB of 1.0 MiB, 1.0 KiB/s, 18 min left"},
        {40960, 40960, 8.0, "40.0 KiB of 40.0 KiB, 5.0 KiB/s"},  // done: nothing left to wait
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(TransferLabel(c.done, c.total, c.seconds), c.label);
    }
}

// The longest label a transfer of a large image gives still leaves the bar room to be drawn.
TEST(TransferLabel, LongestLabelLeavesRoomForTheBar) {
    const std::string longest = TransferLabel(999ull << 20, 1000ull << 20, 1000.0);
    EXPECT_EQ(longest, "999.0 MiB of 1000.0 MiB, 1023.0 KiB/s, 2 s left");
    EXPECT_GT(CLI_Display::kBarWidth - int(longest.size()) - 4, 10);
}

TEST(TransferProgress, MeasuresFromItsStart) {
    TransferProgress progress(4096);
    EXPECT_EQ(progress.Total(), 4096u);
    EXPECT_EQ(progress.Label(0), "0 B of 4.0 KiB");
}

}  // namespace
