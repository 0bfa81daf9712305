// The failure a step hands to its flow: the text the flow prints after "Update failed: " or
// "Recovery failed: ".

#include "Failure.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Failure, OfJoinsTheStepAndItsCause) {
    const Failure failure =
        Failure::Of(aErrTimeout, "erasing the flash", "the boot ROM did not answer");
    EXPECT_EQ(failure.error, aErrTimeout);
    EXPECT_EQ(failure.text, "erasing the flash: the boot ROM did not answer");
}

TEST(Failure, AStepResultIsEmptyOnSuccess) {
    const StepResult success;
    EXPECT_FALSE(success);
    const StepResult failed = Failure{aErrIO, ""};
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, aErrIO);
    EXPECT_EQ(failed->text, "") << "a step that printed its reason itself adds no line";
}

TEST(FormatText, FormatsLikePrintfWithoutCuttingLongTexts) {
    const struct {
        std::string made;
        std::string expected;
    } rows[] = {
        {FormatText("block %u of %u", 2u, 7u), "block 2 of 7"},
        {FormatText("0x%08X", 0x1A2B3Cu), "0x001A2B3C"},
        {FormatText("%s", ""), ""},
        {FormatText("%s: %s", "opening /dev/ttyUSB0", "busy"), "opening /dev/ttyUSB0: busy"},
        // A long port path or hidapi text must reach the user whole.
        {FormatText("%s!", std::string(600, 'x').c_str()), std::string(600, 'x') + "!"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.made, row.expected);
}

}  // namespace
