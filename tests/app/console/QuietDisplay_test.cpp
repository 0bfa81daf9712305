/*
 * Checks that QuietDisplay, wrapped around a CaptureDisplay that records what reaches it, passes
 * only error messages when quiet and every call when talkative. EveryKindOnce makes five widget
 * calls and two messages, one info and one error, so the expected counts follow from it directly.
 */
#include "QuietDisplay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CaptureDisplay.h"

namespace {

using testsupport::CaptureDisplay;

// Every kind of output once, through a quiet or a talkative display.
void EveryKindOnce(UpdaterDisplayInterface& display) {
    display.display_progress(true);
    display.update_progress(0.5, "label");
    display.display_progress(false);
    display.update_spinner(true, "Downloading");
    display.update_spinner(false, "Downloading");
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "step %d", 1);
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "failed %d", 2);
}

TEST(QuietDisplay, QuietKeepsOnlyErrorsAndTalkativePassesEverything) {
    const struct {
        bool quiet;
        std::vector<std::string> info;
        // Five widget calls reach the inner display only when talkative: two display_progress, one
        // update_progress and two update_spinner.
        size_t widgets;
    } cases[] = {
        {true, {}, 0},
        {false, {"step 1"}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quiet ? "quiet" : "talkative");
        CaptureDisplay inner;
        QuietDisplay display(inner, c.quiet);
        EveryKindOnce(display);
        EXPECT_EQ(inner.info, c.info);
        // The error message passes in both modes.
        EXPECT_EQ(inner.errors, std::vector<std::string>{"failed 2"});
        EXPECT_EQ(inner.widgets.size(), c.widgets);
    }
}

}  // namespace
