/*
 * Checks the one-line hints that the NextStep_ functions build for a failed step. Each hint names
 * the place, the reason and the command to try, and the expected lines show serials and routers as
 * eight upper-case hex digits. Some hints are built from values passed in. Others, for unreadable
 * builds, come from what the file system holds when the line is made.
 */
#include "NextStep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "Process.h"

namespace {

using testsupport::TempDir;

// Every hint names the place, the reason and the command that helps, in the words a user types.
TEST(NextStep, LinesNameThePlaceTheReasonAndTheCommand) {
    // A router of 0 gives the direct wording ("over USB or TCP/IP", plain "-D"), while a nonzero
    // router adds "-r" with that router. EEXIST is reported as "Not a directory", not as the
    // system's text for EEXIST, since it means a file is in the store's way. A stored build's path
    // is store/serial/build.bird.
    const struct {
        const char* name;
        std::string line;
        std::string expected;
    } cases[] = {
        {"store folder", NextStep_StoreFolder("/srv/x/updater", EACCES),
         "Cannot create /srv/x/updater: Permission denied; give a writable folder with: "
         "Updater -i DIRECTORY"},
        {"direct module", NextStep_Unreachable(0x1A2B3C4D, 0),
         "Module 1A2B3C4D did not answer over USB or TCP/IP; check the cable and permissions, "
         "or list modules with: Updater -D"},
        {"routed module", NextStep_Unreachable(0x2181F0EE, 0xD272031D),
         "Module 2181F0EE did not answer through router D272031D; check the cable and "
         "permissions, or list modules with: Updater -D -r D272031D"},
        {"not discovered", NextStep_NotDiscovered(0xA),
         "Module 0000000A was not found; check the cable and permissions, or list modules with: "
         "Updater -D"},
        {"server", NextStep_Server("http://127.0.0.1:9/cgi/u", "Couldn't connect to server"),
         "Cannot reach the update server http://127.0.0.1:9/cgi/u: Couldn't connect to server; "
         "check the address given with -u and the network"},
        {"server fallback", NextStep_ServerFallback("http://h/cgi/u", "HTTP status 500"),
         "Could not ask the update server http://h/cgi/u for the newest build: HTTP status 500; "
         "choosing among the stored builds"},
        {"stored path", NextStep_StoredBuildPath("store/updater", 0x1A2B3C4D, 7777),
         "store/updater/1A2B3C4D/7777.bird"},
        {"no stored build", NextStep_NoStoredBuild("store/updater", 0x1A2B3C4D),
         "No download or transfer of 1A2B3C4D is recorded in store/updater/1A2B3C4D; name a "
         "stored build with -b BUILD, or fetch one with: Updater -G -d 1A2B3C4D"},
        {"a file in the way of the store", NextStep_StoreFolder("f/updater", EEXIST),
         "Cannot create f/updater: Not a directory; give a writable folder with: Updater -i "
         "DIRECTORY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.line, c.expected);
    }
}

// The reason an image cannot be read is looked up on the file system at the time of the line.
TEST(NextStep, UnreadableBuildSaysWhyAndHowToFetchIt) {
    // The missing path is never created and the garbage file exists but holds text that is not a
    // firmware image. This is how the two cases get different reasons.
    TempDir dir;
    const std::string missing = dir.path() + "/7777.bird";
    const std::string garbage = dir.path() + "/8888.bird";
    std::ofstream(garbage) << "not a firmware file";
    // A nonzero serial and build add a "fetch it with" command. With serial and build both 0 (a
    // file the user gave), only the reason is printed. A folder gets the system's "Is a directory"
    // text, while a readable file that does not parse gets "not a readable BIRD file".
    const struct {
        const char* name;
        std::string line;
        std::string expected;
    } cases[] = {
        {"missing stored build", NextStep_UnreadableBuild(missing, 0x1A2B3C4D, 7777),
         "Cannot read " + missing +
             ": No such file or directory; fetch it with: Updater -G -d 1A2B3C4D -b 7777"},
        {"unreadable content", NextStep_UnreadableBuild(garbage, 0x1A2B3C4D, 8888),
         "Cannot read " + garbage +
             ": not a readable BIRD file; fetch it with: Updater -G -d 1A2B3C4D -b 8888"},
        {"a folder", NextStep_UnreadableBuild(dir.path(), 0, 0),
         "Cannot read " + dir.path() + ": Is a directory"},
        {"a given file has no download", NextStep_UnreadableBuild(missing, 0, 0),
         "Cannot read " + missing + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.line, c.expected);
    }
}

}  // namespace
