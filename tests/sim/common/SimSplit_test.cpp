// Option values cut into their fields, as the simulator programs read them.

#include "SimSplit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SimSplit, KeepsEveryFieldEmptyOnesIncluded) {
    using Fields = std::vector<std::string>;
    const struct {
        std::string text;
        char separator;
        Fields expected;
    } cases[] = {
        {"00A1:5:high", ':', {"00A1", "5", "high"}},
        {"00A1", ':', {"00A1"}},
        {"", ':', {""}},
        {"a::b", ':', {"a", "", "b"}},
        {":a:", ':', {"", "a", ""}},
        {"1,2", ',', {"1", "2"}},
        {"1:2", ',', {"1:2"}},  // another separator is just a character
    };
    for (const auto& c : cases) EXPECT_EQ(sim::SplitAt(c.text, c.separator), c.expected) << c.text;
}

}  // namespace
