/*
 * Wraps one umockdev testbed behind a mutex, so that devices and ioctl handlers can be added and
 * removed from several threads one change at a time. It also holds the helpers the emulated bus
 * needs: the LD_PRELOAD value for client processes, FIFO nodes whose poll readiness follows a
 * single byte, resolution of client pointers inside an ioctl request, and empty node files.
 */
#include "UsbTestbed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace sim::usb {

namespace {

// The pipe capacity requested through F_SETPIPE_SZ, so that a single byte fills the only slot.
constexpr int kOnePage = 4096;

// Takes ownership of `error` and frees it, so callers must not use it afterwards; a null error
// gives a generic text.
std::string sErrorText(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// Errors are ignored here; a missing folder shows up instead as a failure of the mkfifo or open
// that follows.
void sCreateParents(const std::string& path) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
}

}  // namespace

UsbTestbed::UsbTestbed() {
    testbed_ = umockdev_testbed_new();
    if (!testbed_) throw std::runtime_error("umockdev testbed could not be created");
    // umockdev hands back an allocated gchar buffer, which is copied into root_ and then freed.
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root;
    g_free(root);
}

UsbTestbed::~UsbTestbed() {
    g_object_unref(testbed_);
}

void UsbTestbed::AddDevices(const std::string& description) {
    std::lock_guard<std::mutex> lock(mutex_);
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, description.c_str(), &error))
        throw std::runtime_error("umockdev refused a device: " + sErrorText(error));
}

void UsbTestbed::RemoveDevice(const std::string& devpath) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string syspath = "/sys" + devpath;
    // The uevent is built from the device's properties, so it goes out while they still exist.
    umockdev_testbed_uevent(testbed_, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, syspath.c_str());
}

void UsbTestbed::AttachHandler(const std::string& devnode, UMockdevIoctlBase* handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, devnode.c_str(), handler, &error))
        throw std::runtime_error("umockdev cannot emulate " + devnode + ": " + sErrorText(error));
}

void UsbTestbed::DetachHandler(const std::string& devnode) {
    std::lock_guard<std::mutex> lock(mutex_);
    GError* error = nullptr;
    // Detaching from a node that has no handler raises nothing: the GError is dropped.
    if (!umockdev_testbed_detach_ioctl(testbed_, devnode.c_str(), &error)) g_clear_error(&error);
}

const std::string& UeventListenerPreload() {
    // USB_SIM_UEVENT_PRELOAD is a macro given at build time; the string is built once, on the
    // first call.
    static const std::string path = USB_SIM_UEVENT_PRELOAD;
    return path;
}

std::string ClientPreload(const char* ldPreload, const std::string& library) {
    const std::string current = ldPreload ? ldPreload : "";
    // A null or empty LD_PRELOAD yields just the library, with no trailing separator.
    if (current.empty()) return library;
    // Entries are separated by colons or spaces.
    for (size_t start = 0; start <= current.size();) {
        const size_t end = std::min(current.find_first_of(": ", start), current.size());
        // The whole entry must equal `library`; a longer path that merely contains it does not
        // count.
        if (current.compare(start, end - start, library) == 0) return current;
        start = end + 1;
    }
    return library + ":" + current;
}

FifoNode::FifoNode(const std::string& path) : path_(path) {
    sCreateParents(path);
    // A node left over from an earlier run is removed first, so that mkfifo does not fail with
    // EEXIST.
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0666) != 0)
        throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
    // Opening read-write keeps open from blocking while there is no peer, and O_NONBLOCK lets
    // SetFilled drain the pipe without blocking.
    fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    if (fcntl(fd_, F_SETPIPE_SZ, kOnePage) < 0) {
        int error = errno;
        // errno is saved before close, which may overwrite it.
        close(fd_);
        throw std::runtime_error("F_SETPIPE_SZ " + path + ": " + std::strerror(error));
    }
}

FifoNode::~FifoNode() {
    if (fd_ >= 0) close(fd_);
}

void FifoNode::SetFilled(bool filled) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returning when nothing changes keeps at most one byte in the pipe.
    if (filled == filled_) return;
    if (filled) {
        const char byte = 1;
        // If the write fails, the node stays recorded as empty.
        filled_ = write(fd_, &byte, 1) == 1;
    } else {
        char bytes[16];
        // Reads until the non-blocking pipe is empty (read fails with EAGAIN) or read returns 0.
        while (read(fd_, bytes, sizeof(bytes)) > 0) {
        }
        filled_ = false;
    }
}

void FifoNode::Unlink() {
    std::lock_guard<std::mutex> lock(mutex_);
    unlink(path_.c_str());
}

DataRef Resolve(UMockdevIoctlData* data, size_t offset, size_t length) {
    GError* error = nullptr;
    DataRef resolved(umockdev_ioctl_data_resolve(data, offset, length, &error));
    // On failure the DataRef holds null and the error is discarded.
    g_clear_error(&error);
    return resolved;
}

void CreateNodeFile(const std::string& path) {
    sCreateParents(path);
    // O_TRUNC empties an existing file; the descriptor is closed at once, because only the file's
    // existence matters.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error("create " + path + ": " + std::strerror(errno));
    close(fd);
}

}  // namespace sim::usb
