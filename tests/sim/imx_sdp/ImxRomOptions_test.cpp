// Options of the i.MX ROM simulators and the files they write.

#include "ImxRomOptions.h"

#include <gtest/gtest.h>

#include "Process.h"

namespace {

using namespace sim::imx;

// One parse case: `name` becomes the test name, `args` is the command line without a program name,
// and `error` is the exact message expected, empty when parsing must succeed.
struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    std::string error;
};

class ImxRomOptionsParse : public ::testing::TestWithParam<OptionCase> {};

// A value must come back exactly when the expected error is empty, and the message is compared in
// full, so a successful parse must also leave `error` empty.
TEST_P(ImxRomOptionsParse, AcceptsOrNamesTheProblem) {
    std::string error;
    EXPECT_EQ(ParseImxRomOptions(GetParam().args, error).has_value(), GetParam().error.empty());
    EXPECT_EQ(error, GetParam().error);
}

const OptionCase kOptions[] = {
    {"Nothing", {}, ""},
    {"All", {"--uid", "1,2,3,0xFFFFFFFF", "--ram", "r", "--report", "p", "--fault", "silent",
             "--banner", "x"}, ""},
    {"UidShort", {"--uid", "1,2"}, "--uid needs four 32-bit numbers separated by commas, got \"1,2\""},
    {"UnknownFault", {"--fault", "slow"},
     "unknown fault \"slow\" (silent, report-during-transfer, no-completion)"},
    {"MissingValue", {"--ram"}, "--ram needs a value"},
    {"Unknown", {"--baud", "9600"}, "unknown option \"--baud\""},
};

INSTANTIATE_TEST_SUITE_P(Table, ImxRomOptionsParse, ::testing::ValuesIn(kOptions),
                         [](const auto& info) { return std::string(info.param.name); });

// The command is a write file (0x0404) of 3 bytes to 0x20200010, with the address and count
// big-endian and the other bytes zero. The three data bytes complete it, so the RAM file holds
// just them and the report names that range and no jump.
TEST(ImxRomOptionsFiles, RamAndReportOfALoadedRom) {
    testsupport::TempDir dir;
    ImxSdpRom rom;
    const uint8_t command[16] = {0x04, 0x04, 0x20, 0x20, 0x00, 0x10, 0x20, 0, 0, 0, 3};
    rom.Command(command);
    const uint8_t data[3] = {7, 8, 9};
    rom.Data(data, 3);
    ASSERT_TRUE(WriteImxRomFiles(rom, dir.path() + "/ram", dir.path() + "/report"));
    EXPECT_EQ(testsupport::ReadFile(dir.path() + "/ram"), "\x07\x08\x09");
    EXPECT_EQ(testsupport::ReadFile(dir.path() + "/report"), "no jump\nram 0x20200010 3\n");
    // A RAM path inside a folder that doesn't exist must make the whole write return false.
    EXPECT_FALSE(WriteImxRomFiles(rom, dir.path() + "/no/such/ram", ""));
}

}  // namespace
