// The pseudo-terminal line the simulators serve, opened by a host the way a serial port is.

#include "SimPtyLine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class SimPtyLineTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(sim::OpenPtyLine(line), sim::SimPtyOpen::Opened); }
    void TearDown() override {
        for (int* fd : {&line.master, &line.slave, &line.wakeRead, &line.wakeWrite})
            sim::CloseFd(*fd);
    }
    // What arrives on `fd`, at most `count` bytes, each wait at most 200 ms.
    static std::string Read(int fd, size_t count) {
        std::string text;
        while (text.size() < count) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) break;
            char buffer[64];
            const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - text.size()));
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

    sim::SimPtyLine line;
};

TEST_F(SimPtyLineTest, AHostOnTheSlavePathTalksToTheMasterOverARawLine) {
    ASSERT_FALSE(line.slavePath.empty());
    const int host = open(line.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(host, 0);
    // Raw both ways: no echo, no carriage return added or line feed translated.
    ASSERT_EQ(write(host, "?\r\n", 3), 3);
    EXPECT_EQ(Read(line.master, 3), "?\r\n");
    ASSERT_EQ(write(line.master, "OK\n", 3), 3);
    EXPECT_EQ(Read(host, 4), "OK\n");
    char byte;
    EXPECT_EQ(read(line.master, &byte, 1), -1);  // nothing echoed back, and the read did not block
    EXPECT_EQ(errno, EAGAIN);
    close(host);
}

TEST_F(SimPtyLineTest, WakeEndsAPollOfTheWakePipe) {
    pollfd p{line.wakeRead, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    sim::WakePtyLine(line.wakeWrite);
    EXPECT_EQ(poll(&p, 1, 0), 1);
    sim::WakePtyLine(-1);  // a closed pipe is left alone
}

TEST_F(SimPtyLineTest, ClosePtyLineClosesAllFourAndKeepsThePath) {
    const sim::SimPtyLine opened = line;
    sim::ClosePtyLine(line);
    for (int fd : {line.master, line.slave, line.wakeRead, line.wakeWrite}) EXPECT_EQ(fd, -1);
    for (int fd : {opened.master, opened.slave, opened.wakeRead, opened.wakeWrite})
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;
    EXPECT_EQ(line.slavePath, opened.slavePath);
}

// ReadPtyLine on a thread of its own, as a simulator runs it, with what it delivered on record.
class SimPtyReaderTest : public SimPtyLineTest {
  protected:
    static constexpr auto kBound = std::chrono::seconds(10);

    void TearDown() override {
        Stop();
        SimPtyLineTest::TearDown();
    }
    // Starts the reader; `accept` is what deliver answers, given all delivered so far.
    void Start(size_t chunk, std::function<bool(const std::string&)> accept = {}) {
        auto stopped = [this] {
            ++stopChecks;
            return stop.load();
        };
        auto deliver = [this, accept](const uint8_t* bytes, size_t length) {
            std::lock_guard<std::mutex> lock(mutex);
            chunks.emplace_back(bytes, bytes + length);
            received.append(bytes, bytes + length);
            changed.notify_all();
            return !accept || accept(received);
        };
        done = std::async(std::launch::async, [this, chunk, stopped, deliver] {
            sim::ReadPtyLine(line.master, line.wakeRead, chunk, stopped, deliver);
        });
    }
    bool Ended() { return done.wait_for(kBound) == std::future_status::ready; }
    // Ends a reader a test has not ended itself (so that a failing test cannot hang).
    void Stop() {
        if (!done.valid()) return;
        stop = true;
        sim::WakePtyLine(line.wakeWrite);
        done.wait();
    }
    bool WaitForReceived(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kBound, [&] { return received.size() >= count; });
    }
    int OpenHost() { return open(line.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); }

    std::atomic<bool> stop{false};
    std::atomic<int> stopChecks{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::string received;
    std::vector<std::string> chunks;
    std::future<void> done;
};

TEST_F(SimPtyReaderTest, DeliversWhatTheHostWritesInChunksUntilDeliverDeclines) {
    Start(4, [](const std::string& all) { return all.size() < 10; });
    const int host = OpenHost();
    ASSERT_GE(host, 0);
    ASSERT_EQ(write(host, "0123456789", 10), 10);
    EXPECT_TRUE(Ended());
    EXPECT_EQ(received, "0123456789");
    for (const std::string& chunk : chunks) EXPECT_LE(chunk.size(), 4u) << chunk;
    close(host);
}

TEST_F(SimPtyReaderTest, AWakeEndsTheReaderOnceStoppedSaysSo) {
    Start(64);
    stop = true;
    sim::WakePtyLine(line.wakeWrite);
    EXPECT_TRUE(Ended());
    EXPECT_TRUE(received.empty());
}

TEST_F(SimPtyReaderTest, AWakeThatDoesNotStopIsUsedUpAndReadingGoesOn) {
    Start(64);
    sim::WakePtyLine(line.wakeWrite);
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (stopChecks == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(stopChecks, 0);
    const int host = OpenHost();
    ASSERT_GE(host, 0);
    ASSERT_EQ(write(host, "ok", 2), 2);
    ASSERT_TRUE(WaitForReceived(2));
    EXPECT_EQ(received, "ok");
    // The wake was drained before the master was read; left in the pipe, it would wake every wait.
    pollfd p{line.wakeRead, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    close(host);
}

TEST_F(SimPtyReaderTest, AFailedLineEndsTheReader) {
    Start(64);
    // With no descriptor of the slave side left, the master reports a hang-up and reads fail.
    sim::CloseFd(line.slave);
    EXPECT_TRUE(Ended());
    EXPECT_TRUE(received.empty());
}

TEST(SimPtyLine, CloseFdClosesOnceAndForgets) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int fd = fds[0];
    sim::CloseFd(fd);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // closed
    sim::CloseFd(fd);                       // harmless once more
    close(fds[1]);
}

}  // namespace
