// The pseudo-terminal line the simulators serve, opened by a host the way a serial port is.

#include "SimPtyLine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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
