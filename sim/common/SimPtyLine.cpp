#include "SimPtyLine.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>

namespace sim {

namespace {

// Makes the slave a raw line and the master non-blocking.
bool sSetUp(int master, int slave) {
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

void WakePtyLine(int wakeWrite) {
    if (wakeWrite < 0) return;
    const uint8_t byte = 1;
    [[maybe_unused]] ssize_t n = write(wakeWrite, &byte, 1);
}

}  // namespace sim
