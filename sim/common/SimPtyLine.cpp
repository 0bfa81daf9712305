/*
 * Opens, serves and closes a pseudo-terminal line with POSIX calls. OpenPtyLine gets the master,
 * unlocks and opens the slave, makes it raw, then creates the wake pipe; ReadPtyLine polls master
 * and pipe, and WakePtyLine writes to the pipe to end that poll. CloseFd sets each descriptor to
 * -1, so closing a line twice does nothing.
 */
#include "SimPtyLine.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace sim {

namespace {

// Makes the slave a raw line and the master non-blocking.
bool sSetUp(int master, int slave) {
    // Raw mode goes on the slave's termios; the master keeps its flags and only gains O_NONBLOCK,
    // so a read with nothing waiting gives EAGAIN instead of blocking.
    termios settings{};
    if (tcgetattr(slave, &settings) != 0) return false;
    cfmakeraw(&settings);
    if (tcsetattr(slave, TCSANOW, &settings) != 0) return false;
    const int flags = fcntl(master, F_GETFL);
    return flags >= 0 && fcntl(master, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

SimPtyOpen OpenPtyLine(SimPtyLine& line) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return SimPtyOpen::NoPty;
    char name[256];
    int slave = -1;
    int wake[2] = {-1, -1};
    SimPtyOpen result = SimPtyOpen::Opened;
    // The chain stops at the first failing call; slave stays -1 unless open ran, so the cleanup
    // below closes only what was opened.
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0 ||
        (slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0 || !sSetUp(master, slave)) {
        result = SimPtyOpen::LineFailed;
    } else if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        result = SimPtyOpen::NoPipe;
    }
    if (result != SimPtyOpen::Opened) {
        CloseFd(master);
        CloseFd(slave);
        return result;
    }
    line = SimPtyLine{master, slave, wake[0], wake[1], name};
    return SimPtyOpen::Opened;
}

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void ClosePtyLine(SimPtyLine& line) {
    CloseFd(line.master);
    CloseFd(line.slave);
    CloseFd(line.wakeRead);
    CloseFd(line.wakeWrite);
}

void WakePtyLine(int wakeWrite) {
    if (wakeWrite < 0) return;
    const uint8_t byte = 1;
    [[maybe_unused]] ssize_t n = write(wakeWrite, &byte, 1);
}

void ReadPtyLine(int master, int wakeRead, size_t chunk, const std::function<bool()>& stopped,
                 const std::function<bool(const uint8_t*, size_t)>& deliver) {
    std::vector<uint8_t> buffer(chunk);
    for (;;) {
        pollfd fds[2] = {{wakeRead, POLLIN, 0}, {master, POLLIN, 0}};
        // A timeout of -1 waits without limit; an interrupted poll (EINTR) loops on, any other
        // poll error ends the reader.
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (stopped()) return;
        if (fds[0].revents != 0) {
            uint8_t drain[16];
            while (read(wakeRead, drain, sizeof drain) > 0) {
            }
        }
        if (fds[1].revents == 0) continue;
        const ssize_t n = read(master, buffer.data(), buffer.size());
        if (n > 0 && !deliver(buffer.data(), static_cast<size_t>(n))) return;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;  // the line itself failed
    }
}

}  // namespace sim
