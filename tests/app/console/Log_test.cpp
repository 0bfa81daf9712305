/*
 * Checks Log's package mask, its cutting of long lines and its silence without an output stream.
 * The fixture sends Log output to a temporary file and clears every package bit before and after
 * each test, because the mask and the stream are static state that one test would otherwise leave
 * for the next. Written rereads the whole file from its start after flushing.
 */
#include "Log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tmpfile stream is removed automatically once it is closed.
        file_ = tmpfile();
        Log::SetOutput(file_);
        // All bits are cleared so that no activation from an earlier test is still in effect.
        Log::DeactivatePackage(0xFFFFFFFF);
    }
    void TearDown() override {
        // The output is detached before fclose so Log is never left holding a closed stream.
        Log::SetOutput(nullptr);
        Log::DeactivatePackage(0xFFFFFFFF);
        fclose(file_);
    }
    std::string Written() {
        // Flushing and rewinding let fread see every byte Log wrote, from the beginning.
        fflush(file_);
        rewind(file_);
        std::string text;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), file_)) > 0) text.append(buffer, n);
        return text;
    }
    FILE* file_ = nullptr;
};

TEST_F(LogTest, PackageMaskDecidesWhatIsWritten) {
    // DEBUG_BirdFile is not active yet, so this line is dropped.
    Log::log(DEBUG_BirdFile, "bird %d\n", 1);
    // A package of 0 is written with no bit active.
    Log::log(0, "always\n");
    Log::ActivatePackage(DEBUG_BirdFile | DEBUG_APP);
    Log::log(DEBUG_BirdFile, "bird %d\n", 2);
    Log::log(DEBUG_Updater, "updater\n");
    // Written because one of its bits, DEBUG_APP, is active; a single matching bit is enough.
    Log::log(DEBUG_APP | DEBUG_Updater, "either");  // no newline is added
    Log::DeactivatePackage(DEBUG_BirdFile);
    Log::log(DEBUG_BirdFile, "bird %d\n", 3);
    EXPECT_EQ(Written(), "always\nbird 2\neither");
    // Deactivating DEBUG_BirdFile leaves only DEBUG_APP in the mask.
    EXPECT_EQ(Log::ActivePackages(), static_cast<uint32_t>(DEBUG_APP));
}

TEST_F(LogTest, LongLinesAreCutNotRejected) {
    const std::string longText(5000, 'x');
    Log::log(0, "%s", longText.c_str());
    // 5000 characters come out as 2047: the line is cut and still written.
    EXPECT_EQ(Written(), std::string(2047, 'x'));
}

TEST_F(LogTest, NoOutputStreamWritesNothing) {
    // With no stream the call is dropped, and restoring the file afterwards shows nothing was held
    // back.
    Log::SetOutput(nullptr);
    Log::log(0, "dropped\n");
    Log::SetOutput(file_);
    EXPECT_EQ(Written(), "");
}

}  // namespace
