/*
 * Drives a serial-download exchange over a POSIX serial port. init opens the path given to the
 * constructor and sets the port to raw mode. writeData sends each packet without its first byte,
 * readData collects whatever bytes have arrived after a wait, and getDataFromBuffer pulls a
 * little-endian word out of a reply. Both I/O methods return -1 until init has stored a
 * descriptor, and OpenError keeps the reason the last init failed.
 */
#include "Serial_SDPLoader.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Log.h"
#include "aTime.h"

namespace {
// Wait after configuring, before the flush that drops whatever the port produced in the meantime.
constexpr uint32_t kSettleMs = 1000;
// Bytes taken by one readData: far more than a reply, so a babbling port can't hold the caller.
constexpr size_t kMaxReadBytes = 4096;
}  // namespace

struct Serial_SDPLoader::PrivateSerial_SDPLoader {
    // 0 stands for "no port open": the destructor and both I/O methods only use a descriptor above
    // 0.
    int fd = 0;
    const char* path = nullptr;
    termios settings{};
    std::string openError;
};

Serial_SDPLoader::Serial_SDPLoader(const char* path) : d(new PrivateSerial_SDPLoader) {
    d->path = path;
}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (d->fd > 0) {
        tcflush(d->fd, TCIOFLUSH);
        close(d->fd);
    }
}

const std::string& Serial_SDPLoader::OpenError() const { return d->openError; }

bool Serial_SDPLoader::init() {
    d->openError.clear();
    const std::string path = d->path ? d->path : "";
    // O_NONBLOCK keeps open and every later read and write from blocking, and O_NOCTTY stops the
    // port becoming the controlling terminal. A null path is tried as the empty string and fails
    // here.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == EBUSY)
            d->openError = "Serial port " + path + " is busy (in use by another program)";
        else if (err == EACCES || err == EPERM)
            d->openError = "Permission denied opening serial port " + path;
        else
            d->openError = "Could not open serial port " + path + ": " + strerror(err);
        Log::log(DEBUG_iMXSerial, "%s\n", d->openError.c_str());
        return false;
    }
    if (!isatty(fd)) {
        d->openError = "Not a serial port: " + path;
        Log::log(DEBUG_iMXSerial, "%s\n", d->openError.c_str());
        close(fd);
        return false;
    }
    d->fd = fd;
    // Zeroing first leaves every flag not set below turned off: no canonical mode, echo or flow
    // control, so bytes pass through unchanged.
    memset(&d->settings, 0, sizeof d->settings);
    d->settings.c_cflag = CS8 | CREAD | CLOCAL;
    cfsetispeed(&d->settings, B115200);
    cfsetospeed(&d->settings, B115200);
    // With both at 0 and the descriptor non-blocking, read returns at once with whatever is
    // buffered.
    d->settings.c_cc[VMIN] = 0;
    d->settings.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSAFLUSH, &d->settings) != 0) {
        d->openError = "Could not configure serial port " + path;
        Log::log(DEBUG_iMXSerial, "%s\n", d->openError.c_str());
        return false;
    }
    aTime_MSSleep(kSettleMs);
    tcflush(fd, TCIOFLUSH);
    return true;
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
    if (d->fd <= 0 || packet.empty()) return -1;
    // Example: a 65-byte packet sends its bytes 1 to 64, while a 1-byte packet sends nothing and
    // returns 0.
    const uint8_t* bytes = packet.data() + 1;  // the report ID is not sent over a UART
    const size_t length = packet.size() - 1;
    size_t done = 0;
    uint64_t lastProgress = aTime_GetMSTicks();
    while (done < length) {
        const ssize_t n = write(d->fd, bytes + done, length - done);
        if (n > 0) {
            done += size_t(n);
            lastProgress = aTime_GetMSTicks();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        // The stall clock restarts at each accepted byte, so a slow but moving port never times
        // out; only WRITE_STALL_LIMIT_MS without any progress does.
        if (aTime_GetMSTicks() - lastProgress >= uint64_t(WRITE_STALL_LIMIT_MS)) {
            Log::log(DEBUG_iMXSerial, "Serial port %s accepted no data for %d ms\n", d->path,
                     WRITE_STALL_LIMIT_MS);
            return -1;
        }
        aTime_MSSleep(1);
    }
    return ssize_t(done);
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& buffer, int timeoutMs) {
    if (d->fd <= 0) return -1;
    // The whole timeout is slept up front, and then only bytes already received are taken. They
    // are appended to buffer, which is not cleared, and a return of 0 means none arrived.
    if (timeoutMs > 0) aTime_MSSleep(uint32_t(timeoutMs));
    ssize_t total = 0;
    uint8_t byte = 0;
    while (size_t(total) < kMaxReadBytes && read(d->fd, &byte, 1) == 1) {
        buffer.push_back(byte);
        ++total;
    }
    return total;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& buffer, size_t offset,
                                         uint32_t& word) const {
    // Bytes WORD_OFFSET + offset through + 3 are read little-endian, so 01 02 03 04 at index 4
    // gives 0x04030201. They are ORed into word, so the caller starts it at 0.
    if (offset > 15 || buffer.size() < (offset + 2) * 4) return false;
    const size_t at = WORD_OFFSET + offset;
    word |= uint32_t(buffer[at]) | uint32_t(buffer[at + 1]) << 8 | uint32_t(buffer[at + 2]) << 16 |
            uint32_t(buffer[at + 3]) << 24;
    return true;
}
