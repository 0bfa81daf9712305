// The end of a simulator program: the announced first line, and the wait for SIGINT or SIGTERM.

#include "SimStopSignals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(SimStopSignals, AnnouncesTheFirstLineThenReturnsTheStopSignal) {
    for (int sent : {SIGTERM, SIGINT}) {
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        std::atomic<int> received{0};
        std::atomic<bool> blocked{false};
        // The simulator's main thread; the signal is sent to it alone, so the test runner's
        // threads never see it.
        std::thread program([&] {
            sim::BlockStopSignals();
            blocked = true;
            received = sim::AnnounceAndWaitForStop("/dev/pts/77", out);
        });
        while (!blocked) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(received.load(), 0) << "returned before any signal";
        ASSERT_EQ(pthread_kill(program.native_handle(), sent), 0);
        program.join();
        EXPECT_EQ(received.load(), sent);
        std::rewind(out);
        char line[64] = {};
        ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
        EXPECT_EQ(std::string(line), "/dev/pts/77\n");
        std::fclose(out);
    }
}

// The wait alone, as a program that announces itself otherwise (or not at all) uses it.
TEST(SimStopSignals, WaitForStopSignalReturnsTheSignalThatEndedIt) {
    for (int sent : {SIGINT, SIGTERM}) {
        std::atomic<int> received{0};
        std::atomic<bool> blocked{false};
        std::thread program([&] {
            sim::BlockStopSignals();
            blocked = true;
            received = sim::WaitForStopSignal();
        });
        while (!blocked) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(pthread_kill(program.native_handle(), sent), 0);
        program.join();
        EXPECT_EQ(received.load(), sent);
    }
}

}  // namespace
