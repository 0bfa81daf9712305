/*
 * Tests KeyValueStore through its public calls against real files in a temporary folder. The tests
 * cover the reading rules, the typed getters and Add overloads, the modified flag, and how Save
 * writes, refuses or reports failure. Most tests write a file with WriteText, load it by
 * constructing a store on its path, then compare the store with ToString or the saved file with
 * ReadFile. Log output is captured on DEBUG_Attributes and matched character for character,
 * including errno numbers. Tests that change process-wide limits, or whose open could block, run
 * in a forked child that reports back through its exit status.
 */
#include "KeyValueStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>

#include "Log.h"
#include "Process.h"
#include "LogCapture.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

// Writes in binary mode so that carriage returns and line feeds reach the file byte for byte. The
// temporary stream is flushed and closed at the end of the statement, before the store reads the
// file.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Text oracle of a store: "key=value\n" per entry, in key order.
std::string ToString(const KeyValueStore& store) {
    std::string text;
    // An empty store gives an empty string, which is how the read cases express that nothing was
    // loaded.
    for (const auto& [key, value] : store.Entries()) text += key + "=" + value + "\n";
    return text;
}

// Lists the names directly inside a folder, so a test can compare the whole folder against an
// exact list and catch any leftover temporary file.
std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before comparison.
    std::sort(names.begin(), names.end());
    return names;
}

bool IsTimeText(const char* text) {
    // Static, so the ctime-style layout is compiled once: three-letter day and month, a day padded
    // with a space, hh:mm:ss, then a four-digit year.
    static const std::regex ctime_layout(
        R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4})");
    // The null check comes first because operator[] returns nullptr for an absent key.
    return text && std::regex_match(text, ctime_layout);
}

class KeyValueStoreTest : public ::testing::Test {
protected:
    // Joins a name onto this test's own temporary folder; a nested name such as "absent/.settings"
    // does not create the inner folder.
    std::string File(const char* name) const { return dir.path() + "/" + name; }
    TempDir dir;
};

// One parameterised read case; name becomes the gtest case name, so it must be a valid identifier.
struct ReadCase {
    const char* name;
    std::string file;
    std::string entries;  // ToString of the loaded store
};

// "A=" plus 2044 characters plus the line feed makes 2047 characters, and the test expects that
// line to load whole.
const std::string kLong2046(2044, 'v');  // "A=" + 2044 characters + line feed: 2047 characters
// "B=" plus 2045 characters plus the line feed makes 2048 characters; the case below expects
// reading to stop there.
const std::string kLong2047(2045, 'v');  // one more: the line does not fit any more

// Taken together, the cases show the reading rules. Blanks, tabs and carriage returns around key
// and value are trimmed, and a line splits at its first '='. A line counts its line feed toward
// the three-character minimum: "a=\n" loads, "a=" at the end of the file does not. Only a '#' in
// the first column makes a comment. A later duplicate key wins. An over-long line stops reading
// entirely, so C=3 after it is never loaded.
const ReadCase kReadCases[] = {
    {"CommentsShortLinesBlanksAndEqualsInValue", "# comment\na\n  KEY  =   some value  \nX=1=2\n",
     "KEY=some value\nX=1=2\n"},
    {"IndentedHashIsAKey", "  #K=1\n", "#K=1\n"},
    {"ThreeCharactersAreEnough", "a=\nb=c", "a=\nb=c\n"},
    {"TwoCharactersAreSkipped", "a=", ""},
    {"LaterLineWins", "A=1\nA=2\n", "A=2\n"},
    {"TabsAndCarriageReturnsAreBlanks", "\tK\t=\t v \r\n", "K=v\n"},
    {"LineWithoutEqualsOrKeyIsSkipped", "just text\n= value\n   =x\nB=2\n", "B=2\n"},
    {"EmptyFile", "", ""},
    {"LongestLineFits", "A=" + kLong2046 + "\nC=3\n", "A=" + kLong2046 + "\nC=3\n"},
    {"TooLongLineEndsReading", "A=1\nB=" + kLong2047 + "\nC=3\n", "A=1\n"},
    {"LineOf3000EndsReading", "A=1\nB=" + std::string(2998, 'x') + "\nC=3\n", "A=1\n"},
};

// Has no fixture folder of its own, so each case below makes its own TempDir.
class KeyValueStoreRead : public ::testing::TestWithParam<ReadCase> {};

// Besides the entries, each case checks that loading keeps the given path and leaves the store
// unmodified.
TEST_P(KeyValueStoreRead, LoadsTheEntriesOfTheReadingRules) {
    TempDir dir;
    const std::string path = dir.path() + "/.settings";
    WriteText(path, GetParam().file);
    KeyValueStore store(path.c_str());
    EXPECT_EQ(ToString(store), GetParam().entries);
    EXPECT_EQ(store.Path(), path);
    EXPECT_FALSE(store.IsModified());
}

INSTANTIATE_TEST_SUITE_P(Files, KeyValueStoreRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Load merges rather than replaces. A key only in memory (A) stays, and a key in both (B) takes
// the file's value. The result still counts as unmodified.
TEST_F(KeyValueStoreTest, LoadKeepsEntriesInMemoryAndReplacesEqualKeys) {
    WriteText(File("s"), "B=file\nC=file\n");
    KeyValueStore store;
    store.Add("A", "mem");
    store.Add("B", "mem");
    store.Load(File("s").c_str());
    EXPECT_EQ(ToString(store), "A=mem\nB=file\nC=file\n");
    EXPECT_FALSE(store.IsModified());
}

// When the file is missing, the failed open is logged and a file holding just CREATED_TIME and
// UPDATED_TIME is written.
TEST_F(KeyValueStoreTest, LoadOfAMissingFileCreatesItWithBothTimes) {
    testsupport::LogCapture log(DEBUG_Attributes);
    KeyValueStore store(File(".settings").c_str());

    const std::string written = ReadFile(File(".settings"));
    KeyValueStore reread(File(".settings").c_str());
    EXPECT_EQ(reread.Entries().size(), 2u) << written;
    EXPECT_TRUE(IsTimeText(reread["CREATED_TIME"])) << written;
    EXPECT_TRUE(IsTimeText(reread["UPDATED_TIME"])) << written;
    // The store in memory matches the written file exactly, so nothing else was added.
    EXPECT_EQ(ToString(store), written);
    EXPECT_FALSE(store.IsModified());
    // The number in parentheses is errno; 2 is ENOENT on Linux.
    EXPECT_EQ(log.Text(),
              "Attibutes: Error - cannot open attributes file: '" + File(".settings") + "' (2)\n");
}

// When the folder is missing, both the read and the write fail and the folder is not created, yet
// the two times still exist in memory.
TEST_F(KeyValueStoreTest, LoadInAMissingFolderWritesNothingAndKeepsTheTimesInMemory) {
    testsupport::LogCapture log(DEBUG_Attributes);
    const std::string path = File("absent/.settings");
    KeyValueStore store(path.c_str());
    EXPECT_FALSE(std::filesystem::exists(File("absent")));
    EXPECT_TRUE(IsTimeText(store["CREATED_TIME"]));
    EXPECT_TRUE(IsTimeText(store["UPDATED_TIME"]));
    EXPECT_EQ(store.Path(), path);
    EXPECT_EQ(log.Text(), "Attibutes: Error - cannot open attributes file: '" + path +
                              "' (2)\nAttibutes: Error - cannot open attributes file for "
                              "writting: '" +
                              path + "' (2)\n");
}

// GetInt on an absent key returns the default and adds the key with an empty value without setting
// the modified flag. Save still writes that entry but stamps no UPDATED_TIME.
TEST_F(KeyValueStoreTest, TypedGetterAddsAnAbsentKeyThatSaveWritesEmpty) {
    WriteText(File("s"), "A=1\n");
    KeyValueStore store(File("s").c_str());
    EXPECT_EQ(store.GetInt("MISSING", 7), 7);
    EXPECT_STREQ(store["MISSING"], "");
    EXPECT_FALSE(store.IsModified());
    store.Save();
    EXPECT_EQ(ReadFile(File("s")), "A=1\nMISSING=\n");  // not modified: no UPDATED_TIME
    KeyValueStore reread(File("s").c_str());
    // The empty value read back gives the default again.
    EXPECT_EQ(reread.GetInt("MISSING", 7), 7);
}

// Traces: "  -12abc" gives -12 because leading blanks are skipped and parsing stops at the first
// non-digit. "abc" gives 0, not the default, because the text is not empty. 4294967297 is 2^32+1
// and wraps to 1 in 32 bits. Only "" yields the default.
TEST_F(KeyValueStoreTest, TypedGettersReadTheTextOrReturnTheDefaultWhenEmpty) {
    struct IntCase {
        const char* value;
        int32_t expected;  // with default 99
    };
    for (const IntCase& c : std::initializer_list<IntCase>{
             {"42", 42}, {"  -12abc", -12}, {"abc", 0}, {"", 99}, {"4294967297", 1}}) {
        KeyValueStore store;
        store.Add("K", c.value);
        EXPECT_EQ(store.GetInt("K", 99), c.expected) << c.value;
        // GetBOOL follows the integer: any nonzero value is true, and the empty case falls back to
        // its default true.
        EXPECT_EQ(store.GetBOOL("K", true), c.expected != 0) << c.value;
    }
    struct HexCase {
        const char* value;
        uint32_t expected;  // with default 0xD0
    };
    // GetHex accepts text with or without "0x". "-1" wraps to all ones, "zz" parses to 0, and only
    // "" gives the default 0xD0.
    for (const HexCase& c : std::initializer_list<HexCase>{{"0x40F5849A", 0x40F5849A},
                                                           {"ff", 0xFF},
                                                           {"FFFFFFFF", 0xFFFFFFFF},
                                                           {"-1", 0xFFFFFFFF},
                                                           {"zz", 0},
                                                           {"", 0xD0}}) {
        KeyValueStore store;
        store.Add("K", c.value);
        EXPECT_EQ(store.GetHex("K", 0xD0), c.expected) << c.value;
    }
    KeyValueStore store;
    store.Add("D", "2.5");
    EXPECT_DOUBLE_EQ(store.GetDouble("D", 1.0), 2.5);
    // Reading absent E and B through typed getters adds them as empty entries, which the ToString
    // below shows.
    EXPECT_DOUBLE_EQ(store.GetDouble("E", 1.0), 1.0);
    EXPECT_FALSE(store.GetBOOL("B", false));
    EXPECT_EQ(ToString(store), "B=\nD=2.5\nE=\n");
}

// GetString returns "" for a nullptr default. It never adds a key, which the check that operator[]
// is still null confirms.
TEST_F(KeyValueStoreTest, GetStringNeverAddsAndPrefersAPresentEmptyValue) {
    KeyValueStore store;
    EXPECT_EQ(store.GetString("NONE", nullptr), "");
    EXPECT_EQ(store.GetString("NONE", "fallback"), "fallback");
    EXPECT_EQ(store["NONE"], nullptr);
    // Adding an empty value under an absent key creates the entry but, as the check below shows,
    // does not mark the store modified.
    store.Add("EMPTY", "");
    EXPECT_EQ(store.GetString("EMPTY", "fallback"), "");
    EXPECT_TRUE(store.Entries().count("EMPTY"));
    EXPECT_FALSE(store.IsModified());  // an absent key counts as empty
}

// Doubles are written with six decimals. AddHex writes "0x" and eight upper-case digits,
// zero-padded, so 0xABC becomes 0x00000ABC. A null C string is stored as empty text.
TEST_F(KeyValueStoreTest, AddFormatsEachTypeAsText) {
    KeyValueStore store;
    EXPECT_TRUE(store.Add("INT", 5));
    EXPECT_TRUE(store.Add("NEG", -3));
    EXPECT_TRUE(store.Add("DBL", 2.5));
    EXPECT_TRUE(store.AddHex("HEX", 0x40F5849A));
    EXPECT_TRUE(store.AddHex("SMALL", 0xABC));
    EXPECT_TRUE(store.Add("STR", std::string("a b=c")));
    EXPECT_TRUE(store.Add("NUL", static_cast<const char*>(nullptr)));
    EXPECT_EQ(ToString(store),
              "DBL=2.500000\nHEX=0x40F5849A\nINT=5\nNEG=-3\nNUL=\nSMALL=0x00000ABC\nSTR=a b=c\n");
    // The padded hex text reads back to the same number.
    EXPECT_EQ(store.GetHex("HEX", 0), 0x40F5849Au);
}

// Adding an int 5 whose text matches the stored "5" is no change. Save then rewrites the file as
// it was, keeping UPDATED_TIME=old.
TEST_F(KeyValueStoreTest, UpdatedTimeChangesOnlyWhenSomethingChanged) {
    WriteText(File("s"), "N=5\nUPDATED_TIME=old\n");
    KeyValueStore store(File("s").c_str());
    store.Add("N", 5);
    EXPECT_FALSE(store.IsModified());
    store.Save();
    EXPECT_EQ(ReadFile(File("s")), "N=5\nUPDATED_TIME=old\n");

    // A real change sets the flag. Save stamps a fresh UPDATED_TIME in memory and in the file,
    // then clears the flag.
    store.Add("N", 6);
    EXPECT_TRUE(store.IsModified());
    store.Save();
    EXPECT_FALSE(store.IsModified());
    EXPECT_TRUE(IsTimeText(store["UPDATED_TIME"]));
    EXPECT_EQ(ReadFile(File("s")), "N=6\nUPDATED_TIME=" + store.GetString("UPDATED_TIME") + "\n");
}

// Add(store) copies the other store's entries over this one's. Merging an empty store changes
// nothing and sets no flag.
TEST_F(KeyValueStoreTest, ClearAndAddStoreMarkModifiedUnlessEmpty) {
    KeyValueStore other;
    KeyValueStore store;
    store.Add("A", "1");
    // Saving with a path makes it the store's path, so the later Save() calls write to the same
    // file.
    store.Save(File("s").c_str());
    store.Add(other);
    EXPECT_FALSE(store.IsModified());

    other.Add("A", "2");
    other.Add("B", "3");
    store.Add(other);
    EXPECT_TRUE(store.IsModified());
    EXPECT_EQ(store.GetString("A"), "2");
    EXPECT_EQ(store.GetString("B"), "3");

    store.Save();
    // Clear empties the store and marks it modified. The save after it writes a single line, the
    // new UPDATED_TIME.
    EXPECT_TRUE(store.Clear());
    EXPECT_TRUE(store.IsModified());
    store.Save();
    const std::string written = ReadFile(File("s"));
    EXPECT_EQ(written.rfind("UPDATED_TIME=", 0), 0u) << written;
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
}

TEST_F(KeyValueStoreTest, CopiesCarryPathEntriesAndModifiedFlag) {
    // The file does not exist yet, so constructing here creates it; adding A afterwards sets the
    // flag that the copies must carry.
    KeyValueStore store(File("s").c_str());
    store.Add("A", "1");
    KeyValueStore copy(store);
    KeyValueStore assigned;
    assigned = store;
    for (const KeyValueStore* c : {&copy, &assigned}) {
        EXPECT_EQ(c->Path(), store.Path());
        EXPECT_EQ(ToString(*c), ToString(store));
        EXPECT_TRUE(c->IsModified());
    }
}

// The current folder is process-wide, so it is restored right after Save, before any expectation
// can fail.
TEST_F(KeyValueStoreTest, SaveWithoutAnyPathUsesTheDefaultNameInTheCurrentFolder) {
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    testsupport::LogCapture log(DEBUG_Attributes);
    KeyValueStore store;
    store.Add("A", "1");
    store.Save();
    std::filesystem::current_path(previous);
    // With no path given, Save falls back to ".settings" in the current folder and logs that
    // choice.
    EXPECT_EQ(store.Path(), ".settings");
    EXPECT_EQ(ReadFile(File(".settings")).rfind("A=1\nUPDATED_TIME=", 0), 0u);
    EXPECT_EQ(log.Text(),
              "Attibutes: no filename given for attributes, using default:[.settings]\n");
}

// Keys and values that would read back as other entries, or shadow another key, are refused.
TEST_F(KeyValueStoreTest, RefusesKeysAndValuesThatWouldInjectEntries) {
    struct Refused {
        std::string key;
        std::string value;
    };
    // A line feed or carriage return in a value would read back as a new entry. An '=' in a key
    // would split differently, and blanks around a key would be trimmed into another key. An empty
    // key or an embedded NUL is refused too.
    const Refused cases[] = {
        {"A", "1\nLATEST_DOWNLOAD=evil.bird"},
        {"A", "1\rB=2"},
        {"A\nB", "1"},
        {"LATEST_DOWNLOAD=x", "1"},
        {"", "1"},
        {" A", "1"},
        {"A\t", "1"},
        {std::string("A\0B", 3), "1"},
        {"A", std::string("1\0B=2", 5)},
    };
    WriteText(File("s"), "LATEST_DOWNLOAD=12.bird\n");
    KeyValueStore store(File("s").c_str());
    for (const Refused& c : cases) {
        EXPECT_FALSE(store.Add(c.key, c.value)) << c.key << "=" << c.value;
        if (c.value.find('\0') == std::string::npos) {  // as a C text it would end at the NUL
            EXPECT_FALSE(store.Add(c.key, c.value.c_str())) << c.key;
        }
    }
    // A refused key is also never added by a getter, which the ToString check below confirms.
    EXPECT_EQ(store.GetInt("A\nB", 3), 3);
    EXPECT_FALSE(store.IsModified());
    EXPECT_EQ(ToString(store), "LATEST_DOWNLOAD=12.bird\n");
    // Nothing was accepted, so the store is unmodified and the save rewrites the original single
    // line.
    store.Save();
    EXPECT_EQ(ReadFile(File("s")), "LATEST_DOWNLOAD=12.bird\n");
}

// Save writes through the symbolic link into its target and keeps the target's 0640 mode. The
// final folder listing shows that no temporary file or replacement of the link remains.
TEST_F(KeyValueStoreTest, SaveReplacesTheFileKeepingModeAndSymbolicLink) {
    WriteText(File("real"), "A=1\n");
    chmod(File("real").c_str(), 0640);
    std::filesystem::create_symlink("real", File("link"));
    KeyValueStore store(File("link").c_str());
    store.Add("A", "2");
    store.Save();
    EXPECT_TRUE(std::filesystem::is_symlink(File("link")));
    EXPECT_EQ(ReadFile(File("real")).rfind("A=2\nUPDATED_TIME=", 0), 0u);
    struct stat st;
    ASSERT_EQ(stat(File("real").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"link", "real"}));
}

TEST_F(KeyValueStoreTest, SaveThatCannotOpenKeepsModifiedAndLogs) {
    std::filesystem::create_directory(File("folder"));
    // A path inside a missing folder fails with ENOENT, and a path that is a folder fails with
    // EISDIR.
    for (const std::string& path : {File("absent/s"), File("folder")}) {
        testsupport::LogCapture log(DEBUG_Attributes);
        KeyValueStore store;
        store.Add("A", "1");
        store.Save(path.c_str());
        EXPECT_TRUE(store.IsModified()) << path;
        const int error = path == File("folder") ? EISDIR : ENOENT;
        EXPECT_EQ(log.Text(), "Attibutes: Error - cannot open attributes file for writting: '" +
                                  path + "' (" + std::to_string(error) + ")\n");
    }
    // The failed save did not replace or remove the folder.
    EXPECT_TRUE(std::filesystem::is_directory(File("folder")));
}

// Save tells its caller whether the file was written, so that an unsaved record never passes
// for a saved one.
TEST_F(KeyValueStoreTest, SaveReportsWhetherTheFileWasWritten) {
    std::filesystem::create_directory(File("folder"));
    // A dangling link into a missing folder, and two links pointing at each other, each have to
    // make Save return false.
    std::filesystem::create_symlink(File("nowhere/s"), File("dangling"));
    std::filesystem::create_symlink(File("loop2"), File("loop1"));
    std::filesystem::create_symlink(File("loop1"), File("loop2"));
    const struct {
        std::string path;
        bool saved;
    } cases[] = {{File("plain"), true},   {File("folder"), false}, {File("dangling"), false},
                 {File("loop1"), false},  {File("absent/s"), false}};
    for (const auto& c : cases) {
        KeyValueStore store;
        store.Add("LATEST_DOWNLOAD", "1041.bird");
        EXPECT_EQ(store.Save(c.path.c_str()), c.saved) << c.path;
        // The modified flag stays set exactly when the save failed.
        EXPECT_EQ(store.IsModified(), !c.saved) << c.path;
    }
    EXPECT_EQ(ReadFile(File("plain")).rfind("LATEST_DOWNLOAD=1041.bird\n", 0), 0u);
}

// A named pipe or a folder in place of the settings file is never read (a pipe would block the
// open until a writer came); loading counts it as a file that cannot be opened.
TEST_F(KeyValueStoreTest, LoadReadsOnlyARegularFile) {
    ASSERT_EQ(mkfifo(File("pipe").c_str(), 0600), 0);
    std::filesystem::create_directory(File("folder"));
    for (const std::string& path : {File("pipe"), File("folder")}) {
        // The open happens in a child, so a blocking open hangs only the child, and the alarm then
        // ends it.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(5);  // a blocked open ends the child with SIGALRM
            KeyValueStore store(path.c_str());
            // Exits 0 only if loading fell back to the created times in memory and left the store
            // unmodified.
            _exit(store["CREATED_TIME"] && !store.IsModified() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << path << " blocked (status " << status << ")";
        EXPECT_EQ(WEXITSTATUS(status), 0) << path;
    }
    // After the child's load, the pipe is still a FIFO.
    struct stat st;
    ASSERT_EQ(stat(File("pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe is left as it was";
}

// A temporary file left by a process killed while saving is removed by the next save into the
// same folder; temporaries of running processes and every other file stay.
TEST_F(KeyValueStoreTest, SaveRemovesStaleTemporariesOfDeadProcessesOnly) {
    // Forks and reaps a child to get the id of a process that has already exited.
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    // The parent of the test process is running, so temporaries tagged with its id must survive.
    const std::string deadPid = std::to_string(dead), livePid = std::to_string(getppid());
    // Stale names follow "." + file name + ".tmp-" + id of an exited process + "-" + number.
    const std::vector<std::string> stale = {"." "2000.bird.tmp-" + deadPid + "-0",
                                            ".settings.tmp-" + deadPid + "-12"};
    // These are kept: a running process's id, a name without the leading dot, a non-numeric last
    // part, and an unrelated file.
    const std::vector<std::string> kept = {".2000.bird.tmp-" + livePid + "-0",
                                           "2000.bird.tmp-" + deadPid + "-0",
                                           ".2000.bird.tmp-" + deadPid + "-x", "notes"};
    for (const auto& name : stale) WriteText(File(name.c_str()), "partial");
    for (const auto& name : kept) WriteText(File(name.c_str()), "keep");
    // A folder matching the stale pattern is also expected to stay.
    std::filesystem::create_directory(File((".dir.tmp-" + deadPid + "-1").c_str()));

    KeyValueStore store;
    store.Add("A", "1");
    ASSERT_TRUE(store.Save(File(".settings").c_str()));

    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {".settings", ".dir.tmp-" + deadPid + "-1"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FolderEntries(dir.path()), expected);
    // A second sweep after the save finds nothing left to remove and returns 0.
    EXPECT_EQ(RemoveStaleTemporaries(dir.path()), 0);
}

TEST_F(KeyValueStoreTest, SaveLeavesAReadOnlyFileAlone) {
    // Root ignores file permissions, so the save would succeed and the test would not hold.
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    WriteText(File("s"), "A=1\n");
    chmod(File("s").c_str(), 0444);
    KeyValueStore store(File("s").c_str());
    store.Add("A", "2");
    // Save cannot write the 0444 file. The content stays "A=1" and the change remains pending.
    store.Save();
    EXPECT_TRUE(store.IsModified());
    EXPECT_EQ(ReadFile(File("s")), "A=1\n");
}

// A save that fails after part of the data was written (here: the file-size limit) leaves the old
// file whole, reports the error and keeps the store modified. Runs in a child process because
// the limit applies to the whole process.
TEST_F(KeyValueStoreTest, FailedWriteInTheMiddleOfSaveLeavesTheOldFileWhole) {
    const std::string old_content = "A=old\nUPDATED_TIME=then\n";
    WriteText(File(".settings"), old_content);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of killing the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        // A 64-byte limit is smaller than the 4096-character value, so the write fails partway
        // through.
        struct rlimit limit = {64, 64};
        setrlimit(RLIMIT_FSIZE, &limit);
        testsupport::LogCapture log(DEBUG_Attributes);
        KeyValueStore store(File(".settings").c_str());
        store.Add("A", std::string(4096, 'n'));
        store.Save();
        const bool logged =
            log.Text() == "Attibutes: Error - cannot open attributes file for writting: '" +
                              File(".settings") + "' (" + std::to_string(EFBIG) + ")\n";
        // The exit codes 10 and 11 tell the parent which check failed; 0 means both held.
        _exit(!store.IsModified() ? 10 : !logged ? 11 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: modified cleared, 11: error not logged";
    EXPECT_EQ(ReadFile(File(".settings")), old_content);
    // Only .settings is left, so the partly written temporary was removed.
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{".settings"});
}

}  // namespace
