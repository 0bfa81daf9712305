// The command line of the Updater program, run as a user runs it: console text on each stream,
// exit status and the store folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "Process.h"

using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::RunProcess;
using testsupport::TempDir;

namespace {

// Expected first line of standard output in every run. Rows compare it as a prefix or put it in
// front of the rest of the expected text, so the version shown by the program must match this
// string exactly.
const std::string kVersion = "Updater (Version: 2.11.2 Apr 29 2025)\n";

// Reads a fixture from tests/data below the source folder given at build time. Only the first
// DEFAULT_HOST is replaced with the configured default server host; a second occurrence in the
// same file would stay as written.
std::string DataFile(const std::string& name) {
    std::string text = ReadFile(std::string(UPDATER_SOURCE_DIR) + "/tests/data/" + name);
    const std::string placeholder = "DEFAULT_HOST";
    size_t at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, placeholder.size(), UPDATER_DEFAULT_SERVER_HOST);
    return text;
}

// True only when stat succeeds and the path is a folder. A missing path and a regular file both
// give false, so the negative checks pass in either case.
bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Each test gets a fresh TempDir as its home, so runs do not see one another's store or settings.
class Cli : public ::testing::Test {
protected:
    // Runs the program with HOME pointing at a private folder.
    ProcessResult Updater(std::vector<std::string> args) {
        // The binary path becomes argv[0], so rows list only the options. HOME is set to the
        // private folder, so anything the program finds through HOME stays inside it.
        args.insert(args.begin(), UPDATER_BIN);
        return RunProcess(args, {{"HOME", home_.path()}});
    }
    // Folder handed to the program with -i. It does not exist until the program creates it.
    std::string Store() const { return home_.path() + "/store"; }
    std::string Copyright(const ProcessResult& r) const {
        // Takes the line after the version line, newline included, from offset kVersion.size() to
        // the next '\n'. If there is no newline, npos + 1 wraps to 0, the length wraps to a huge
        // value, and substr returns the rest of the output.
        return r.out.substr(kVersion.size(), r.out.find('\n', kVersion.size()) + 1 - kVersion.size());
    }

    TempDir home_;
};

// One row of the usage table. status is the expected exit status, and the expected standard error
// is errorsBefore followed by the named data file.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string errorsBefore;  // parser messages printed before the usage
    const char* usage;         // data file holding the usage text on standard error
};

TEST_F(Cli, UsageTexts) {
    const UsageCase cases[] = {
        {"no arguments", {}, 0, "", "usage_short.txt"},
        {"only non-options", {"hello", "world"}, 0, "", "usage_short.txt"},
        {"unknown option alone", {"--dicover"}, 1, "Unknown option --dicover ignored\n",
         "usage_short.txt"},
        {"unknown options and no command", {"-x", "hello", "--vers=1"}, 1,
         "Unknown option -x ignored\n", "usage_short.txt"},
        {"unknown option then help", {"--dicover", "-h"}, 0,
         "Unknown option --dicover ignored\n", "usage_full.txt"},
        {"unhandled", {"-Y"}, 1, "Unhandled command: [-Y]\n", "usage_short.txt"},
        {"bad transport", {"-D", "-t", "tcp"}, 1,
         "Invalid transport type:[tcp]\nMust be one of the following: USB, TCPIP, RECOVER\n",
         "usage_short.txt"},
        {"help", {"-h"}, 0, "", "usage_full.txt"},
        {"long help abbreviated", {"--hel"}, 0, "", "usage_full.txt"},
        {"help then mask", {"-H", "-X", "0x10000"}, 0, "", "usage_full.txt"},
        {"mask then help", {"-X", "0x10000", "-h"}, 0, "", "usage_full_extended.txt"},
        {"bad serial then help", {"-d", "xyz", "-h"}, 0,
         "Invalid serial number obtained from argument [xyz]\n", "usage_full.txt"},
    };
    // All rows share one home folder, so the last check in each row also catches a folder left
    // behind by an earlier row.
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult r = Updater(c.args);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.err, c.errorsBefore + DataFile(c.usage));
        ASSERT_EQ(r.out.rfind(kVersion, 0), 0u) << r.out;
        const std::string copyright = Copyright(r);
        // Standard output must be exactly these two lines, so any extra text printed by a usage
        // run fails the row.
        EXPECT_EQ(r.out, kVersion + copyright);
        EXPECT_EQ(copyright.front(), '(');
        EXPECT_NE(copyright.find("2025"), std::string::npos);
        // None of these runs passes -i, so this also checks that no hidden store folder appears
        // under HOME.
        EXPECT_FALSE(IsDirectory(home_.path() + "/.quillmet")) << "usage never touches the store";
    }
}

// out holds only what follows the version line, because the loop puts kVersion in front of it.
struct CommandCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // after the version line
    std::string err;
};

// Most rows name a command without the option it needs and expect status 1. Only "-Z x", the
// unprocessed -X characters and Info of an unknown device still end with status 0.
TEST_F(Cli, CommandsWithoutTheirParameters) {
    const std::string shortUsage = DataFile("usage_short.txt");
    const CommandCase cases[] = {
        {"info of a device the store never saw", {"-I", "-d", "1234ABCD"}, 0,
         "No stored information for device [1234ABCD]\n", ""},
        {"info without device", {"-I"}, 1, "",
         "Error must supply a serial number for the Info command\n" + shortUsage},
        {"check without file", {"-C"}, 1, "",
         "Error must supply a BIRD file (-f) for the Check command\n" + shortUsage},
        {"Z does nothing", {"-Z", "x"}, 0, "", ""},
        {"download without device", {"-G"}, 1, "",
         "-G must specify a specific device via -d\n--help for usage information\n"},
        {"update without device", {"-U"}, 1, "", "Must specify the specific device to be updated\n"},
        {"fingerprint without port", {"-N", "-B", "-d", "1234ABCD"}, 1, "",
         "Must specify the serial port used for connecting\n"},
        {"builds without device", {"-B"}, 1, "",
         "Error must supply a serial number for the List Builds command\n" + shortUsage},
        {"local builds without device", {"-L"}, 1, "",
         "Error must supply a serial number for the List Local Builds command\n" + shortUsage},
        {"token without device", {"-J"}, 1, "",
         "Error must supply a serial number for the Get JWT command\n" + shortUsage},
        {"unprocessed mask is not a failure", {"-Z", "x", "-X", "12abc"}, 0, "",
         "Invalid format for \"-X\" parameter, unprocessed characters [abc]\n"},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // -i is appended after the row's own options, so every run uses the private store.
        args.insert(args.end(), {"-i", Store()});
        ProcessResult r = Updater(args);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.out, kVersion + c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Cli, StoreFolderIsCreatedBelowTheGivenDirectory) {
    // The deeper folder does not exist yet. The run must create it together with an updater folder
    // inside it, and no hidden folder.
    ProcessResult r = Updater({"-i", Store() + "/deeper", "-I", "-d", "1234ABCD"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, kVersion + "No stored information for device [1234ABCD]\n");
    EXPECT_TRUE(IsDirectory(Store() + "/deeper/updater"));
    EXPECT_FALSE(IsDirectory(Store() + "/deeper/.quillmet"));
}

TEST_F(Cli, StoreFolderThatCannotBeCreatedFails) {
    const std::string file = home_.path() + "/plain-file";
    // A regular file stands where the folder should be, so creating file/updater fails with "Not a
    // directory". The run must then stop with status 1 after printing only the version line.
    std::ofstream(file) << "x";
    ProcessResult r = Updater({"-i", file, "-I"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "Could not find updater directory at " + file + "/updater\nCannot create " +
                         file + "/updater: Not a directory; give a writable folder with: Updater "
                         "-i DIRECTORY\n");
}

TEST_F(Cli, ApplicationParametersGoToTheDebugLog) {
    // With mask 0x10000 the program writes a header and then its argv to standard error, one
    // tab-indented bracketed argument per line. The list starts with the full binary path, which
    // is why the expected text is built from UPDATER_BIN and Store().
    ProcessResult r = Updater({"-X", "0x10000", "-Z", "x", "-i", Store()});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, std::string("\nApplication parameters:[Updater]\n\t[") + UPDATER_BIN +
                         "]\n\t[-X]\n\t[0x10000]\n\t[-Z]\n\t[x]\n\t[-i]\n\t[" + Store() + "]\n");
}

TEST_F(Cli, SerialPrefixIsLoggedUnderTheUpdaterPackage) {
    // Mask 1 lets both prefix messages through, and the lower-case and upper-case 0x prefixes are
    // both stripped. Info of an unknown device succeeds, so the status stays 0.
    ProcessResult r = Updater({"-X", "1", "-I", "-d", "0x1234ABCD", "-r", "0XD272031D", "-i", Store()});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err,
              "Discarding '0x' serial number prefix\nDiscarding '0x' router serial number prefix\n");
}

// status and err default to 0 and empty, so rows that succeed quietly list only their standard
// output.
struct DiscoverCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int status = 0;
    std::string err = "";
};

// Discovery with nothing attached: which transport is searched and how the result is headed.
TEST_F(Cli, DiscoveryHeadings) {
    // The rows show the following headings: RECOVER is headed USB, TCP is headed TCPIP, and a
    // router given without a transport is headed Unknown. With -D and -U together, discovery runs
    // and fails with status 1 because the -d module is missing.
    const DiscoverCase cases[] = {
        {"default is USB", {"-D"},
         "Searching for TessaLine devices\nDiscovered Devices: (USB)\n    No devices found.\n"},
        {"recover counts as no transport", {"-D", "-t", "RECOVER"},
         "Searching for TessaLine devices\nDiscovered Devices: (USB)\n    No devices found.\n"},
        {"tcp", {"-D", "-t", "TCP"},
         "Searching for TessaLine devices\nDiscovered Devices: (TCPIP)\n    No devices found.\n"},
        {"discover wins over update, and misses the module it was given",
         {"-U", "-D", "-d", "1234ABCD"},
         "Searching for TessaLine devices\nDiscovered Devices: (USB)\n    No devices found.\n", 1,
         "Module 1234ABCD was not found; check the cable and permissions, or list modules with: "
         "Updater -D\n"},
        {"router without transport", {"-D", "-r", "D272031D"},
         "Searching for TessaLine Network devices connected to D272031D\n"
         "Discovered Devices: (Unknown)\n    No devices found.\n"},
    };
    // Every row expects "No devices found.", so this test depends on no module being reachable
    // from the machine that runs it.
    for (const DiscoverCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-i", Store()});
        ProcessResult r = Updater(args);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.out, kVersion + c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
