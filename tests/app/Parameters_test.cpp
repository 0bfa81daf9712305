/*
 * Tests the command-line layer: option-name matching against the option table, the verbosity
 * levels, the hex and decimal number readers, and the full parse that fills a Parameters record.
 * Each parse case builds an argv with a program path in front and runs _get_params with a
 * capturing display. It then compares the return value, the exact error lines in order and, where
 * a check is given, the resulting fields. -X and -v switch log packages on in the shared Log
 * state, so the fixture switches every package off before and after each case; ActivePackages then
 * reflects that case alone.
 */
#include "Parameters.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CaptureDisplay.h"
#include "Log.h"

namespace {

using testsupport::CaptureDisplay;

// Each case pairs a name with the row text it must reach, or with null when no row may match. In
// these cases a name reaches a row equal to it or a longer row it begins, so "-OVER" and "-O" both
// land on "-OVERRIDE". Extra characters ("-OVERRIDEX"), a third dash, a misspelling ("--dicover")
// or a value glued on without '=' ("-d1234") match nothing.
TEST(OptionMatcher, ExactAbbreviatedAmbiguousAndUnknownNames) {
    const struct {
        const char* name;
        const char* row;  // null: no row
    } cases[] = {
        {"-D", "-D"},          {"-OVERRIDE", "-OVERRIDE"}, {"-OVER", "-OVERRIDE"},
        {"-O", "-OVERRIDE"},   {"--help", "--help"},       {"--he", "--help"},
        {"--hel", "--help"},   {"--h", "--help"},          {"-h", "-h"},
        {"-help", nullptr},    // one dash only matches one-dash rows
        {"--D", nullptr},      {"-DU", nullptr},           {"-d1234", nullptr},
        {"-", nullptr},        {"--", nullptr},            {"-x", nullptr},
        {"-OVERRIDEX", nullptr}, {"---help", nullptr},
        {"-q", "-q"},          {"-v", "-v"},               {"--version", "--version"},
        {"--vers", "--version"}, {"--dicover", nullptr},   {"-version", nullptr},
    };
    for (const auto& c : cases) {
        const OptionRow* row = _match_option(c.name);
        if (!c.row) {
            EXPECT_EQ(row, nullptr) << c.name;
        } else {
            // ASSERT rather than EXPECT, so that row is never dereferenced when the matcher
            // returned null.
            ASSERT_NE(row, nullptr) << c.name;
            EXPECT_STREQ(row->text, c.row) << c.name;
        }
    }
}

// The table ends at the first row with a negative id, and 34 rows are expected before it. "--help"
// sits at index 29 and the four rows after it follow in the order checked below, so adding or
// reordering rows moves these indexes.
TEST(OptionMatcher, TableKeepsItsThirtyRowsFirstAndATerminator) {
    int rows = 0;
    while (g_rgOptions[rows].id >= 0) ++rows;
    EXPECT_EQ(rows, 34);
    EXPECT_STREQ(g_rgOptions[0].text, "-B");
    EXPECT_STREQ(g_rgOptions[29].text, "--help");
    EXPECT_STREQ(g_rgOptions[30].text, "--version");
    EXPECT_STREQ(g_rgOptions[31].text, "-v");
    EXPECT_STREQ(g_rgOptions[32].text, "-q");
    EXPECT_STREQ(g_rgOptions[33].text, "--json");
}

// Each -v adds packages no earlier level holds, and together they cover every package the help
// lists, so that enough -v show everything -X could.
TEST(Verbosity, LevelsAreDisjointAndCoverEveryPackage) {
    // seen gathers the bits of every level so far, so any level that shares a bit with an earlier
    // one fails the check below.
    uint32_t seen = 0;
    for (uint32_t level = 1; level <= kVerbosityLevels; ++level) {
        const uint32_t packages = _verbosity_packages(level);
        EXPECT_NE(packages, 0u) << level;
        EXPECT_EQ(packages & seen, 0u) << level;
        seen |= packages;
    }
    // The union of all levels must equal this mask exactly. Level 0 and the level one past the
    // last give no packages at all.
    EXPECT_EQ(seen, 0x1001773Fu);
    EXPECT_EQ(_verbosity_packages(0), 0u);
    EXPECT_EQ(_verbosity_packages(kVerbosityLevels + 1), 0u);
    EXPECT_NE(_verbosity_packages(1) & DEBUG_Updater, 0u) << "the first level shows the flow";
}

// Each case gives both readers' values and whether each one's end pointer reached the end of the
// text. A reader that stops early returns 0 rather than the digits it read: "40F5849A" gives 0 as
// decimal, not 40. Over-long input keeps the low 32 bits, so decimal 4294967297, which is 2^32 +
// 1, gives 1. An empty text counts as read whole and gives 0.
TEST(NumberArguments, HexAndDecimal) {
    const struct {
        const char* text;
        uint32_t hex;
        uint32_t dec;
        bool hexWhole;
        bool decWhole;
    } cases[] = {
        {"40F5849A", 0x40F5849A, 0, true, false},
        {"40f5849a", 0x40F5849A, 0, true, false},
        {"123", 0x123, 123, true, true},
        {"", 0, 0, true, true},
        {"12x", 0, 0, false, false},
        {"-1", 0, 0, false, false},
        {"1234567890ABCDEF", 0x90ABCDEF, 0, true, false},  // low 32 bits kept
        {"4294967297", 0x94967297, 1, true, true},
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(_get_hex_arg(c.text, &end), c.hex) << c.text;
        EXPECT_EQ(end == c.text + strlen(c.text), c.hexWhole) << c.text;
        end = nullptr;
        EXPECT_EQ(_get_int_arg(c.text, &end), c.dec) << c.text;
        EXPECT_EQ(end == c.text + strlen(c.text), c.decWhole) << c.text;
        // With no end pointer, both readers give 0 for every text, even for texts they would
        // otherwise read in full.
        EXPECT_EQ(_get_hex_arg(c.text, nullptr), 0u);
        EXPECT_EQ(_get_int_arg(c.text, nullptr), 0u);
    }
}

// One parse scenario: the arguments after the program name, the expected return value and error
// lines, and an optional check of the resulting Parameters (null skips it).
struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    int result;
    std::vector<std::string> errors;
    std::function<void(const Parameters&)> check;
};

// gtest prints a failing parameter through PrintTo; printing only the name keeps the std::function
// and vectors out of the report.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class GetParams : public ::testing::TestWithParam<ParseCase> {
protected:
    void SetUp() override { Log::DeactivatePackage(0xFFFFFFFF); }
    void TearDown() override { Log::DeactivatePackage(0xFFFFFFFF); }
};

TEST_P(GetParams, Parses) {
    const ParseCase& c = GetParam();
    // The program path goes first as argv[0], and the parse is expected to keep only its last
    // component as program_name.
    std::vector<std::string> storage = {"/usr/local/bin/Updater"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // argv points into the strings held by storage, so storage must stay alive and unchanged until
    // _get_params returns. The trailing null keeps the usual argv terminator, and argc below
    // counts the path but not the null.
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    CaptureDisplay display;
    Parameters p;
    EXPECT_EQ(_get_params(display, static_cast<int>(storage.size()), argv.data(), p), c.result);
    EXPECT_EQ(display.errors, c.errors);
    EXPECT_TRUE(display.info.empty());
    EXPECT_EQ(p.program_name, "Updater");
    if (c.check) c.check(p);
}

std::string BadRate(const char* value) {
    return std::string("Invalid baud rate [") + value +
           "]: must be one of 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400";
}
// Every rejected rate leaves the default 115200 in place. A value beyond 32 bits is rejected, not
// wrapped: 4295082496 is 2^32 + 115200, which a 32-bit wrap would turn into an offered rate, yet
// BaudWrapsToOffered still expects the error.
void KeepsTheDefaultRate(const Parameters& p) { EXPECT_EQ(p.baud_rate, 115200u); }

// An argument written as name=value is split at the '='. For an option that takes a value, the
// text after '=' is the value ("-d=1234ABCD", and "-o=" gives an empty rate). For a flag or
// command, the whole argument is skipped without a message ("--json=yes", "--help=yes", "-D=1").
const ParseCase kParseCases[] = {
    {"Defaults", {}, 0, {}, [](const Parameters& p) {
         // With no arguments, no command bit is set and every field keeps its default, including
         // an empty build and the default server address built from kDefaultServerHost.
         EXPECT_EQ(p.commands.Bits(), 0u);
         EXPECT_EQ(p.transport, TRANSPORT_USB);
         EXPECT_EQ(p.baud_rate, 115200u);
         EXPECT_EQ(p.log_mode, "a+");
         EXPECT_EQ(p.log_file, "Updater.log");
         EXPECT_TRUE(p.uei_bytes);
         EXPECT_FALSE(p.override);
         EXPECT_EQ(p.server_url, std::string("http://") + kDefaultServerHost + "/cgi/u");
         EXPECT_TRUE(p.build.empty());
     }},
    {"SerialWithPrefix", {"-d", "0x40F5849A"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.serial_number, 0x40F5849Au); }},
    {"SerialWithUpperPrefix", {"-d", "0X40F5849A"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.serial_number, 0x40F5849Au); }},
    {"SerialLowerCase", {"-d", "40f5849a"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.serial_number, 0x40F5849Au); }},
    {"SerialZero", {"-d", "0"}, 1, {"Invalid serial number obtained from argument [0]"}, nullptr},
    {"SerialNotHex", {"-d", "xyz"}, 1, {"Invalid serial number obtained from argument [xyz]"}, nullptr},
    {"SerialPrefixOnly", {"-d", "0x"}, 1, {"Invalid serial number obtained from argument []"}, nullptr},
    {"SerialMissingAtEnd", {"-d"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.serial_number, 0u); }},
    {"SerialFollowedByOption", {"-d", "-U"}, 0, {}, [](const Parameters& p) {
         // A value that begins with a dash is not taken as -d's argument, so -U is still parsed as
         // a command. A -d with nothing after it likewise leaves the serial 0 and prints nothing.
         // The serial error quotes the text after any 0x prefix, so "0x" shows [] and "0x0" shows
         // [0].
         EXPECT_EQ(p.serial_number, 0u);
         EXPECT_TRUE(p.commands.IsSet(CMD_UPDATE));
     }},
    {"SerialAttached", {"-d=1234ABCD"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.serial_number, 0x1234ABCDu); }},
    {"SerialTooLongKeepsLowBits", {"-d", "1FFFFFFFF"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.serial_number, 0xFFFFFFFFu); }},
    {"RouterInvalid", {"-r", "0x0"}, 1, {"Invalid router serial number obtained from argument [0]"}, nullptr},
    {"RouterValid", {"-r", "D272031D"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.router_serial_number, 0xD272031Du); }},
    {"TransportTcpip", {"-t", "TCPIP"}, 0, {}, [](const Parameters& p) {
         // "TCPIP" and "TCP" both give TRANSPORT_TCPIP and "USBX" still gives USB. transport_given
         // records that -t appeared at all.
         EXPECT_EQ(p.transport, TRANSPORT_TCPIP);
         EXPECT_TRUE(p.transport_given);
     }},
    {"TransportTcp", {"-t", "TCP"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.transport, TRANSPORT_TCPIP); }},
    {"TransportUsbPrefix", {"-t", "USBX"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.transport, TRANSPORT_USB); }},
    {"TransportRecover", {"-t", "RECOVER"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.transport, TRANSPORT_RECOVER); }},
    {"TransportCaseMatters", {"-t", "tcp"}, 1,
     {"Invalid transport type:[tcp]\nMust be one of the following: USB, TCPIP, RECOVER"},
     [](const Parameters& p) {
         // Matching is case-sensitive: "tcp" is rejected with the list of accepted names, leaving
         // TRANSPORT_INVALID while still marking -t as given.
         EXPECT_EQ(p.transport, TRANSPORT_INVALID);
         EXPECT_TRUE(p.transport_given);
     }},
    {"BuildNotNumeric", {"-b", "12x"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.build, "0"); }},
    {"BuildNumeric", {"-b", "007"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.build, "7"); }},
    {"BaudNumeric", {"-o", "9600"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.baud_rate, 9600u); }},
    {"BaudHighestOffered", {"-o", "230400"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.baud_rate, 230400u); }},
    {"JsonOffByDefault", {"-D"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.json_output); }},
    {"JsonOn", {"-D", "--json"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.json_output); }},
    {"JsonAbbreviated", {"--js", "-D"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.json_output); }},
    {"JsonWithValueSkipped", {"--json=yes"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.json_output); }},
    {"BaudNotNumeric", {"-o", "fast"}, 1, {BadRate("fast")}, KeepsTheDefaultRate},
    {"BaudZero", {"-o", "0"}, 1, {BadRate("0")}, KeepsTheDefaultRate},
    {"BaudNotOffered", {"-o", "460800"}, 1, {BadRate("460800")}, KeepsTheDefaultRate},
    {"BaudBetweenOffered", {"-o", "100000"}, 1, {BadRate("100000")}, KeepsTheDefaultRate},
    {"BaudMillion", {"-o", "1000000"}, 1, {BadRate("1000000")}, KeepsTheDefaultRate},
    {"BaudBeyond32Bits", {"-o", "99999999999999999999"}, 1, {BadRate("99999999999999999999")}, KeepsTheDefaultRate},
    {"BaudWrapsToOffered", {"-o", "4295082496"}, 1, {BadRate("4295082496")}, KeepsTheDefaultRate},
    {"BaudEmpty", {"-o="}, 1, {BadRate("")}, KeepsTheDefaultRate},
    {"HelpWinsOverEarlierErrors", {"-d", "xyz", "-h", "-Y"}, 0,
     {"Invalid serial number obtained from argument [xyz]"},
     [](const Parameters& p) {
         // -h ends parsing with 0 even after an earlier error was printed. The -Y after it is
         // never read, so its "Unhandled command" error and return value 1 never happen.
         EXPECT_TRUE(p.help_requested);
         EXPECT_TRUE(p.commands.IsSet(CMD_HELP));
     }},
    {"HelpStopsParsing", {"-h", "-X", "0x10000"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.debug_mask_given); }},
    {"DebugMaskBeforeHelp", {"-X", "0x10000", "-h"}, 0, {}, [](const Parameters& p) {
         // An -X before -h is applied, both as the recorded mask and as active log packages. In
         // HelpStopsParsing the same -X after -h is never read.
         EXPECT_TRUE(p.debug_mask_given);
         EXPECT_EQ(p.debug_mask, 0x10000u);
         EXPECT_EQ(Log::ActivePackages(), 0x10000u);
     }},
    {"DebugMasksAccumulate", {"-X", "8", "-X", "0x20"}, 0, {}, [](const Parameters& p) {
         // debug_mask keeps only the last -X value, while the active packages collect every one:
         // 0x8 | 0x20 gives 0x28.
         EXPECT_EQ(p.debug_mask, 0x20u);
         EXPECT_EQ(Log::ActivePackages(), 0x28u);
     }},
    {"DebugMaskUnprocessed", {"-X", "12abc"}, 0,
     {"Invalid format for \"-X\" parameter, unprocessed characters [abc]"},
     [](const Parameters& p) {
         // A value with trailing characters is reported with exactly those characters and
         // activates no package, yet debug_mask_given is still set.
         EXPECT_TRUE(p.debug_mask_given);
         EXPECT_EQ(Log::ActivePackages(), 0u);
     }},
    {"HelpWithAttachedArgumentIsSkipped", {"--help=yes"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.help_requested); }},
    {"HelpAbbreviated", {"--hel"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.help_requested); }},
    {"UnknownAndNonOptionsSkipped", {"-x", "hello", "-Z"}, 0, {"Unknown option -x ignored"},
     [](const Parameters& p) {
         // -x is unknown and reported, and "hello" is not an option and passes silently. -Z at the
         // end lacks the argument it needs, so no command bit is set; ZWithArgument shows that -Z
         // followed by an argument does set CMD_Z.
         EXPECT_EQ(p.commands.Bits(), 0u);
         EXPECT_EQ(p.unknown_options, std::vector<std::string>{"-x"});
     }},
    {"UnknownOptionsNamedAndSkipped", {"--dicover", "-D", "-DU=1", "-d1234"}, 0,
     {"Unknown option --dicover ignored", "Unknown option -DU ignored",
      "Unknown option -d1234 ignored"},
     [](const Parameters& p) {
         // The "=1" is cut off before the name is reported, so "-DU=1" appears as "-DU". Only the
         // correctly written -D sets a command.
         EXPECT_EQ(p.commands.Bits(), uint32_t(CMD_DISCOVER));
         EXPECT_EQ(p.unknown_options, (std::vector<std::string>{"--dicover", "-DU", "-d1234"}));
     }},
    {"MissingArgumentStaysSilent", {"-d"}, 0, {},
     [](const Parameters& p) { EXPECT_TRUE(p.unknown_options.empty()); }},
    {"Version", {"--version"}, 0, {}, [](const Parameters& p) {
         // --version sets its own flag and adds no command bit.
         EXPECT_TRUE(p.version_requested);
         EXPECT_EQ(p.commands.Bits(), 0u);
     }},
    {"QuietTakesNoArgument", {"-q", "-D"}, 0, {}, [](const Parameters& p) {
         // -q takes no argument, so the -D after it is still parsed as a command.
         EXPECT_TRUE(p.quiet);
         EXPECT_TRUE(p.commands.IsSet(CMD_DISCOVER));
     }},
    {"VerbosityRaisesTheMaskOneLevelPerUse", {"-v", "-v"}, 0, {}, [](const Parameters& p) {
         // Each -v raises verbosity by one and adds that level's packages to the active set,
         // without counting as -X.
         EXPECT_EQ(p.verbosity, 2u);
         EXPECT_EQ(Log::ActivePackages(), _verbosity_packages(1) | _verbosity_packages(2));
         EXPECT_FALSE(p.debug_mask_given) << "-v never shows the extended help";
     }},
    {"VerbosityAddsToTheMask", {"-X", "0x1000", "-v"}, 0, {}, [](const Parameters& p) {
         // -v adds its packages to those of an earlier -X rather than replacing them, and leaves
         // debug_mask at the -X value.
         EXPECT_EQ(Log::ActivePackages(), 0x1000u | _verbosity_packages(1));
         EXPECT_EQ(p.debug_mask, 0x1000u);
     }},
    {"ZWithArgument", {"-Z", "anything"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.commands.IsSet(CMD_Z)); }},
    {"Unhandled", {"-Y"}, 1, {"Unhandled command: [-Y]"}, nullptr},
    {"CommandsAccumulate", {"-U", "-D", "-G", "-B", "-L", "-J", "-N", "-I", "-C"}, 0, {}, [](const Parameters& p) {
         // Each command option ORs its own bit into the set; the expected value is the union of
         // all nine.
         EXPECT_EQ(p.commands.Bits(), 0x37Fu);
     }},
    {"OverrideAbbreviated", {"-OVER"}, 0, {}, [](const Parameters& p) {
         // -OVERRIDE, even abbreviated, only sets the override flag and adds no command bit.
         EXPECT_TRUE(p.override);
         EXPECT_EQ(p.commands.Bits(), 0u);
     }},
    {"CommandWithAttachedArgumentIsSkipped", {"-D=1"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.commands.Bits(), 0u); }},
    {"UeiBytes", {"-m", "false"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.uei_bytes); }},
    {"UeiBytesTrue", {"-m", "trueish"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.uei_bytes); }},
    {"UeiBytesOne", {"-m", "1x"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.uei_bytes); }},
    {"TextOptionsLastWins", {"-f", "a.bird", "-f", "b.bird", "-i", "dir", "-k", "k.log", "-l", "msg", "-s", "/dev/ttyS0", "-u", "http://127.0.0.1:1/cgi/u", "-e", "-n"}, 0, {},
     [](const Parameters& p) {
         // For options that take text, a repeat replaces the earlier value, so the second -f wins.
         // -e and -n take no argument and only set their flags.
         EXPECT_EQ(p.bird_file, "b.bird");
         EXPECT_EQ(p.directory, "dir");
         EXPECT_EQ(p.log_file, "k.log");
         EXPECT_EQ(p.log_message, "msg");
         EXPECT_EQ(p.serial_port, "/dev/ttyS0");
         EXPECT_EQ(p.server_url, "http://127.0.0.1:1/cgi/u");
         EXPECT_TRUE(p.echo);
         EXPECT_TRUE(p.flag_n);
     }},
    {"EveryBadOptionIsReported", {"-d", "0", "-r", "zz", "-t", "x"}, 1,
     {"Invalid serial number obtained from argument [0]",
      "Invalid router serial number obtained from argument [zz]",
      "Invalid transport type:[x]\nMust be one of the following: USB, TCPIP, RECOVER"},
     nullptr},
};

// The generator names each instance after its case. gtest requires these names to be unique and
// made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, GetParams, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
