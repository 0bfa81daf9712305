// The testbed wrapper and the FIFO nodes whose readiness tells a host when to act.

#include "UsbTestbed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

namespace {

using sim::usb::FifoNode;
using sim::usb::UsbTestbed;

// The events a client that opened the node read-write would see right now.
short Ready(int fd) {
    // A zero timeout makes poll return at once; the events count only when it reports exactly one
    // ready descriptor, so a node with neither event, or a poll error, gives 0.
    pollfd p{fd, POLLIN | POLLOUT, 0};
    return poll(&p, 1, 0) == 1 ? p.revents : 0;
}

class Fifo : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the folder name keeps test processes that run at the same time from
        // sharing one node.
        dir_ = std::filesystem::temp_directory_path() / ("fifo-node-" + std::to_string(getpid()));
        node_ = std::make_unique<FifoNode>((dir_ / "dev/bus/usb/001/002").string());
        // O_NONBLOCK makes the open return at once instead of waiting for the other end of the
        // FIFO.
        client_ = open((dir_ / "dev/bus/usb/001/002").c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(client_, 0);
    }

    void TearDown() override {
        close(client_);
        node_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::filesystem::path dir_;
    std::unique_ptr<FifoNode> node_;
    int client_ = -1;
};

TEST_F(Fifo, FilledMeansReadableAndNotWritableEmptyTheOpposite) {
    EXPECT_EQ(Ready(client_), POLLOUT);

    node_->SetFilled(true);
    EXPECT_EQ(Ready(client_), POLLIN);
    node_->SetFilled(true);  // idempotent: still one byte
    EXPECT_EQ(Ready(client_), POLLIN);

    node_->SetFilled(false);
    EXPECT_EQ(Ready(client_), POLLOUT);
}

TEST_F(Fifo, UnlinkedNodeKeepsWorkingForDescriptorsOpenedBefore) {
    // After Unlink the path is gone, yet the descriptor opened in SetUp still sees each SetFilled.
    node_->Unlink();

    EXPECT_FALSE(std::filesystem::exists(dir_ / "dev/bus/usb/001/002"));
    node_->SetFilled(true);
    EXPECT_EQ(Ready(client_), POLLIN);
}

TEST(Testbed, PointsUmockdevAtItsFolderAndRemovesItAtTheEnd) {
    std::string root;
    {
        // The testbed's scope bounds its folder: once the block ends, the root must no longer
        // exist.
        UsbTestbed testbed;
        root = testbed.RootDir();
        ASSERT_NE(std::getenv("UMOCKDEV_DIR"), nullptr);
        EXPECT_EQ(root, std::getenv("UMOCKDEV_DIR"));
        EXPECT_EQ(testbed.NodeFile("/dev/hidraw0"), root + "/dev/hidraw0");
        // In this record format P names the device path, E a property and A an attribute whose
        // escaped newline ends its value; the attribute must appear as a file below the root's sys
        // folder, and text that is no record makes AddDevices throw.
        testbed.AddDevices("P: /devices/test/thing\nE: SUBSYSTEM=test\nA: value=42\\n\n");
        EXPECT_TRUE(std::filesystem::exists(root + "/sys/devices/test/thing/value"));
        EXPECT_THROW(testbed.AddDevices("nonsense"), std::runtime_error);
    }
    EXPECT_FALSE(std::filesystem::exists(root));
}

struct PreloadCase {
    const char* name;
    const char* current;
    std::string expected;
};

// Lets gtest name a failing case by its name field instead of printing the struct's bytes.
void PrintTo(const PreloadCase& c, std::ostream* os) {
    *os << c.name;
}

class ClientPreload : public ::testing::TestWithParam<PreloadCase> {};

TEST_P(ClientPreload, PutsTheListenerLibraryFirstOnce) {
    EXPECT_EQ(sim::usb::ClientPreload(GetParam().current, "/b/libl.so"), GetParam().expected);
}

// An unset or empty list gives the library alone; otherwise it goes in front, joined by a colon; a
// list that already holds it as a whole entry, split by colon or space, comes back unchanged,
// while a longer path that merely begins with it does not count.
INSTANTIATE_TEST_SUITE_P(
    Values, ClientPreload,
    ::testing::Values(PreloadCase{"None", nullptr, "/b/libl.so"},
                      PreloadCase{"Empty", "", "/b/libl.so"},
                      PreloadCase{"Umockdev", "libumockdev-preload.so.0:",
                                  "/b/libl.so:libumockdev-preload.so.0:"},
                      PreloadCase{"AlreadyThere", "/b/libl.so:libumockdev-preload.so.0",
                                  "/b/libl.so:libumockdev-preload.so.0"},
                      PreloadCase{"AlreadyThereAfterASpace", "libumockdev-preload.so.0 /b/libl.so",
                                  "libumockdev-preload.so.0 /b/libl.so"},
                      PreloadCase{"OnlyAPrefixOfIt", "/b/libl.so.1", "/b/libl.so:/b/libl.so.1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UeventListenerPreload, IsBuilt) {
    EXPECT_TRUE(std::filesystem::exists(sim::usb::UeventListenerPreload()))
        << sim::usb::UeventListenerPreload();
}

}  // namespace
