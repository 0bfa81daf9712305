// The beacon interface lock: which texts it accepts, that it excludes other threads, and the
// temporary change with its restore.

#include "zBeaconInterface.h"

#include <czmq.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

// Keeps the process-wide interface text as it was before the test.
class zBeaconInterfaceTest : public ::testing::Test {
  protected:
    void SetUp() override { before_ = zBeaconInterface_get(); }
    void TearDown() override {
        ASSERT_TRUE(zBeaconInterface_setAndLock(before_.c_str()));
        zBeaconInterface_unlock();
    }
    std::string before_;
};

TEST_F(zBeaconInterfaceTest, OnlyAddressesEmptyAndStarAreTaken) {
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        {"eth0", false},     {"lo", false},        {"10.0.0", false}, {"256.1.1.1", false},
        {"10.0.0.5 ", false}, {nullptr, false},    {"", true},        {"*", true},
        {"10.0.0.5", true},  {"127.0.0.1", true},
    };
    ASSERT_TRUE(zBeaconInterface_setAndLock("192.0.2.1"));
    ASSERT_TRUE(zBeaconInterface_unlock());
    for (const auto& c : cases) {
        const std::string name = c.text ? c.text : "(null)";
        EXPECT_EQ(zBeaconInterface_setAndLock(c.text), c.accepted) << name;
        // Only an accepted text leaves the lock held, and only it changes the setting.
        EXPECT_EQ(zBeaconInterface_unlock(), c.accepted) << name;
        EXPECT_STREQ(zBeaconInterface_get(), c.accepted ? c.text : "192.0.2.1") << name;
        if (c.accepted) {
            ASSERT_TRUE(zBeaconInterface_setAndLock("192.0.2.1"));
            ASSERT_TRUE(zBeaconInterface_unlock());
        }
    }
}

// A holder keeps other threads out until it unlocks; the holder itself is refused instead of
// blocking forever.
TEST_F(zBeaconInterfaceTest, HolderExcludesOtherThreads) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("10.0.0.5"));
    EXPECT_FALSE(zBeaconInterface_setAndLock("10.0.0.6"));
    EXPECT_EQ(zBeaconInterface_getAndLock(), nullptr);

    std::atomic<bool> entered{false};
    std::string seen;
    std::thread other([&] {
        const char* text = zBeaconInterface_getAndLock();
        entered = true;
        seen = text ? text : "(null)";
        EXPECT_TRUE(zBeaconInterface_unlock());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(entered);
    EXPECT_TRUE(zBeaconInterface_unlock());
    other.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(seen, "10.0.0.5");
    EXPECT_FALSE(zBeaconInterface_unlock());  // released by the other thread
}

TEST_F(zBeaconInterfaceTest, TemporaryChangeIsUndoneByRestore) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("10.0.0.5"));
    ASSERT_TRUE(zBeaconInterface_unlock());

    EXPECT_FALSE(zBeaconInterface_backupSetAndLock("eth0"));
    EXPECT_FALSE(zBeaconInterface_restoreAndUnlock());  // nothing held, nothing restored
    EXPECT_STREQ(zBeaconInterface_get(), "10.0.0.5");

    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("*"));
    EXPECT_STREQ(zBeaconInterface_get(), "*");
    EXPECT_STREQ(zBeaconInterface_getBackup(), "10.0.0.5");
    EXPECT_TRUE(zBeaconInterface_restoreAndUnlock());
    EXPECT_STREQ(zBeaconInterface_get(), "10.0.0.5");
    EXPECT_FALSE(zBeaconInterface_unlock());

    const char* backup = zBeaconInterface_getBackupAndLock();
    ASSERT_NE(backup, nullptr);
    EXPECT_STREQ(backup, "10.0.0.5");
    EXPECT_TRUE(zBeaconInterface_unlock());
}

void NoteSignal(int) {}

// CZMQ starts with the first lock; the program's own Ctrl+C and termination handling stay in
// place, also once a beacon exists. (Each test runs in a process of its own under ctest, so this
// one sees CZMQ start.)
TEST_F(zBeaconInterfaceTest, TheProgramKeepsItsSignalHandling) {
    struct sigaction own {}, before[2] {}, after[2] {};
    own.sa_handler = NoteSignal;
    const int signals[2] = {SIGINT, SIGTERM};
    for (int i = 0; i < 2; ++i) ASSERT_EQ(sigaction(signals[i], &own, &before[i]), 0);

    ASSERT_TRUE(zBeaconInterface_setAndLock(""));
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    ASSERT_TRUE(zBeaconInterface_unlock());
    zactor_destroy(&beacon);

    for (int i = 0; i < 2; ++i) {
        sigaction(signals[i], &before[i], &after[i]);
        EXPECT_EQ(after[i].sa_handler, NoteSignal) << signals[i];
    }
}

}  // namespace
