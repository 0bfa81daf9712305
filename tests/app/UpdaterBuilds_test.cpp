// Reading build numbers from texts of the user and the update server: one rule for the
// download, the build-list check and the update's choice of build. The commands themselves run
// against the simulated server in tests/e2e.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "Log.h"
#include "LogCapture.h"
#include "Updater.h"

namespace {

using testsupport::LogCapture;
using ::testing::HasSubstr;

TEST(BuildNumber, DigitsUpToTheFirstOtherCharacter) {
    const struct {
        const char* text;
        bool number;
        uint32_t value;
    } cases[] = {
        {"1042", true, 1042},
        {"1042-rc1", true, 1042},
        {"1042.bird", true, 1042},
        {"  1042", true, 1042},
        {"0", true, 0},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"99999999999999999999", false, 0},
        {"+1042", false, 0},
        {"-1042", false, 0},
        {"rc1", false, 0},
        {"", false, 0},
        {"   ", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        const std::optional<uint32_t> parsed = LeadingBuildNumber(c.text);
        EXPECT_EQ(parsed.has_value(), c.number);
        EXPECT_EQ(parsed.value_or(0), c.value);

        LogCapture log(DEBUG_Updater);
        EXPECT_EQ(BuildNumberOrZero(c.text), c.value);
        if (c.number) {
            EXPECT_EQ(log.Text(), "");
        } else {
            EXPECT_THAT(log.Text(),
                        HasSubstr(std::string("Error: Could not convert ") + c.text + " to int.\n"));
        }
    }
}

}  // namespace
