// The command line of lpc-rom-sim.

#include "LpcSimOptions.h"

#include <gtest/gtest.h>

namespace {

using namespace sim::lpc;

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // "" when the arguments are good
};

class LpcSimOptionsParse : public ::testing::TestWithParam<OptionCase> {};

TEST_P(LpcSimOptionsParse, AcceptsOrNamesTheProblem) {
    std::string error;
    const auto options = ParseLpcSimOptions(GetParam().args, error);
    // The parser's result is present exactly when the row expects no error, and a successful parse
    // must also leave `error` empty, since it is compared with "" too.
    EXPECT_EQ(options.has_value(), GetParam().error.empty());
    EXPECT_EQ(error, GetParam().error);
}

// A prefixed "0x2" and the decimal 4294967295 both pass as uid words, while 4294967296, one past
// 32 bits, fails; "--initial-flash" reads its file during the parse, so a missing file fails here
// already.
const OptionCase kOptions[] = {
    {"Nothing", {}, ""},
    {"All", {"--flash", "f", "--uid", "1,0x2,3,4294967295", "--part-id", "0x26113F37",
             "--boot-version", "3.2", "--pace", "--silent", "--resend", "2",
             "--hang-up-after-lines", "5", "--hang-up-after-writes", "1"}, ""},
    {"UidThreeWords", {"--uid", "1,2,3"},
     "--uid needs four 32-bit numbers separated by commas, got \"1,2,3\""},
    {"UidTooLarge", {"--uid", "1,2,3,4294967296"},
     "--uid needs four 32-bit numbers separated by commas, got \"1,2,3,4294967296\""},
    {"PartIdText", {"--part-id", "LPC"}, "--part-id needs a 32-bit number, got \"LPC\""},
    {"VersionWithoutDot", {"--boot-version", "4"}, "--boot-version needs MAJOR.MINOR, got \"4\""},
    {"NegativeCount", {"--resend", "-1"}, "--resend needs a count, got \"-1\""},
    {"MissingValue", {"--flash"}, "--flash needs a value"},
    {"Unknown", {"--fast", "1"}, "unknown option \"--fast\""},
    {"NoInitialFlash", {"--initial-flash", "no/such/file"}, "cannot read no/such/file"},
    {"BabbleWithoutText", {"--babble-after-sync", ""}, "--babble-after-sync needs a text, got \"\""},
};

INSTANTIATE_TEST_SUITE_P(Table, LpcSimOptionsParse, ::testing::ValuesIn(kOptions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LpcSimOptions, ValuesReachTheRom) {
    std::string error;
    // The parsed values land in the `rom` part of the options, with "0x2" read as 2 and "3.2"
    // split into major and minor, while `pace` sits at the top level.
    const auto options = ParseLpcSimOptions(
        {"--uid", "1,0x2,3,4294967295", "--part-id", "0x26113F37", "--boot-version", "3.2",
         "--resend", "2", "--hang-up-after-writes", "1", "--pace"},
        error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->rom.uid, (std::array<uint32_t, 4>{1, 2, 3, 0xFFFFFFFF}));
    EXPECT_EQ(options->rom.partId, 0x26113F37u);
    EXPECT_EQ(options->rom.bootMajor, 3);
    EXPECT_EQ(options->rom.bootMinor, 2);
    EXPECT_EQ(options->rom.resends, 2);
    EXPECT_EQ(options->rom.hangUpAfterWrites, 1);
    EXPECT_TRUE(options->pace);
}

TEST(LpcSimOptions, BabbleTextReachesTheRom) {
    // An argument cannot carry a zero byte, so the word "nul" stands for one; other text,
    // including "\r\n", is taken as given.
    const struct { const char* given; std::string text; } rows[] = {
        {"x", "x"}, {"nul", std::string(1, '\0')}, {"\r\n", "\r\n"},
    };
    for (const auto& row : rows) {
        std::string error;
        const auto options = ParseLpcSimOptions({"--babble-after-sync", row.given}, error);
        ASSERT_TRUE(options) << error;
        EXPECT_EQ(options->rom.babbleAfterSync, row.text) << row.given;
    }
}

}  // namespace
