// The emulated bus seen through the real libusb: enumeration, descriptors, claims, unplug and
// re-plug.

#include "EmulatedUsbBus.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "LibusbFixture.h"
#include "Process.h"
#include "UsbTestbed.h"

namespace usbtest {
namespace {

using sim::usb::kBulkInEndpoint;
using sim::usb::kBulkOutEndpoint;
using sim::usb::kTessaLineVendorId;
using testsupport::BackgroundProcess;

// Bus adds nothing to LibusbFixture; it gives the tests below one suite name, and BusSpeed derives
// from it to reuse the same fixture with parameters.
class Bus : public LibusbFixture {};

TEST_F(Bus, ListsEveryModuleWithItsIdsAndSerialString) {
    AddEchoModule("1A2B3C4D", 4);
    AddEchoModule("0000ABCD", 13, UsbSpeed::High);

    std::vector<Listed> listed = List();

    ASSERT_EQ(listed.size(), 2u);
    // Sorting by product id fixes the order whatever order enumeration returns, so 0x0004
    // ("1A2B3C4D", given model 4) comes first and 0x000D ("0000ABCD", given model 13) second.
    std::sort(listed.begin(), listed.end(),
              [](const Listed& a, const Listed& b) { return a.product < b.product; });
    EXPECT_EQ(listed[0].vendor, kTessaLineVendorId);
    EXPECT_EQ(listed[0].product, 0x0004);
    EXPECT_EQ(listed[0].serial, "1A2B3C4D");
    EXPECT_EQ(listed[1].vendor, kTessaLineVendorId);
    EXPECT_EQ(listed[1].product, 0x000D);
    EXPECT_EQ(listed[1].serial, "0000ABCD");
    // Two modules on one bus must not share a device address.
    EXPECT_NE(listed[0].address, listed[1].address);
}

// One speed case: the speed given to the emulated module, the libusb speed constant it should
// report, and the max packet size expected on both bulk endpoints.
struct SpeedCase {
    UsbSpeed speed;
    int libusbSpeed;
    uint16_t packetSize;
};

// Names the case in test output; any speed other than High prints as "full".
void PrintTo(const SpeedCase& c, std::ostream* os) {
    *os << (c.speed == UsbSpeed::High ? "high" : "full");
}

class BusSpeed : public Bus, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(BusSpeed, DescribesTheLinkInterfaceWithPacketSizesOfItsSpeed) {
    const SpeedCase c = GetParam();
    AddEchoModule("00000001", 4, c.speed);
    libusb_device_handle* handle = Open("00000001");
    ASSERT_NE(handle, nullptr);
    libusb_device* device = libusb_get_device(handle);

    EXPECT_EQ(libusb_get_device_speed(device), c.libusbSpeed);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(device, 0, &config), 0);
    ASSERT_EQ(config->bNumInterfaces, 1);
    ASSERT_EQ(config->interface[0].num_altsetting, 1);
    // The one interface with its one alternate setting; the class, subclass and protocol bytes
    // below are what a host matches the link interface on.
    const libusb_interface_descriptor& link = config->interface[0].altsetting[0];
    EXPECT_EQ(link.bInterfaceClass, 0xFF);
    EXPECT_EQ(link.bInterfaceSubClass, 0x88);
    EXPECT_EQ(link.bInterfaceProtocol, 0x10);
    ASSERT_EQ(link.bNumEndpoints, 2);
    EXPECT_EQ(link.endpoint[0].bEndpointAddress, kBulkOutEndpoint);
    EXPECT_EQ(link.endpoint[1].bEndpointAddress, kBulkInEndpoint);
    // Both endpoints must be bulk (the low two bits of bmAttributes) and carry the packet size of
    // the speed: 64 at full speed, 512 at high speed.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(link.endpoint[i].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(link.endpoint[i].wMaxPacketSize, c.packetSize);
    }
    // libusb allocated the descriptor, so it is handed back to libusb.
    libusb_free_config_descriptor(config);
}

INSTANTIATE_TEST_SUITE_P(UsbSpeeds, BusSpeed,
                         ::testing::Values(SpeedCase{UsbSpeed::Full, LIBUSB_SPEED_FULL, 64},
                                           SpeedCase{UsbSpeed::High, LIBUSB_SPEED_HIGH, 512}));

// While the module is busy, both the claim and a bulk transfer are refused and nothing reaches the
// echo behaviour; clearing the flag lets the same open handle claim without reopening.
TEST_F(Bus, BusyModuleRefusesTheClaimAndLaterAcceptsIt) {
    EmulatedUsbDevice& device = AddEchoModule("00000002", 4);
    device.SetBusy(true);
    libusb_device_handle* handle = Open("00000002");
    ASSERT_NE(handle, nullptr);

    EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_ERROR_BUSY);
    // usbfs refuses the transfer (EBUSY), which libusb reports as an I/O error.
    std::vector<uint8_t> data(4, 0x55);
    int transferred = 0;
    EXPECT_EQ(Bulk(handle, kBulkOutEndpoint, data, transferred, 100), LIBUSB_ERROR_IO);
    EXPECT_TRUE(echo_->Received().empty());

    device.SetBusy(false);
    EXPECT_EQ(libusb_claim_interface(handle, 0), 0);
}

// Claims are exclusive across handles to one device: the second handle is refused until the first
// releases interface 0, then succeeds.
TEST_F(Bus, SecondClientCannotClaimAnInterfaceTheFirstHolds) {
    AddEchoModule("00000003", 4);
    libusb_device_handle* first = OpenClaimed("00000003");
    libusb_device_handle* second = Open("00000003");
    ASSERT_NE(second, nullptr);

    EXPECT_EQ(libusb_claim_interface(second, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_release_interface(first, 0), 0);
    EXPECT_EQ(libusb_claim_interface(second, 0), 0);
}

// Closing a handle that holds the claim frees the interface; the next claim is retried through
// WaitFor rather than checked once, so the release need not be visible the moment Close returns.
TEST_F(Bus, ClosingTheClaimingClientFreesTheInterface) {
    AddEchoModule("00000004", 4);
    Close(OpenClaimed("00000004"));
    libusb_device_handle* next = Open("00000004");
    ASSERT_NE(next, nullptr);

    EXPECT_TRUE(WaitFor([&] { return libusb_claim_interface(next, 0) == 0; }));
}

// The configuration has a single interface, numbered 0, so asking for interface 1 finds nothing.
TEST_F(Bus, ClaimOfAnInterfaceTheDeviceLacksIsNotFound) {
    AddEchoModule("00000005", 4);
    libusb_device_handle* handle = Open("00000005");
    ASSERT_NE(handle, nullptr);

    EXPECT_EQ(libusb_claim_interface(handle, 1), LIBUSB_ERROR_NOT_FOUND);
}

// The IN transfer with its 3000 ms timeout is still pending when the other thread unplugs at 200
// ms; it must end with NO_DEVICE instead of timing out, and a transfer begun after the unplug must
// fail the same way.
TEST_F(Bus, UnplugEndsTransfersInFlightAndLaterOnesWithNoDevice) {
    EmulatedUsbDevice& device = AddEchoModule("00000006", 4);
    libusb_device_handle* handle = OpenClaimed("00000006");
    ASSERT_NE(handle, nullptr);
    std::thread unplug([&] {
        std::this_thread::sleep_for(200ms);
        device.Unplug();
    });

    std::vector<uint8_t> in(64);
    int transferred = 0;
    const int inFlight = Bulk(handle, kBulkInEndpoint, in, transferred, 3000);
    unplug.join();
    std::vector<uint8_t> out(8, 1);
    const int after = Bulk(handle, kBulkOutEndpoint, out, transferred, 100);

    EXPECT_EQ(inFlight, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(after, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_FALSE(device.IsPlugged());
    // A listed address of 0 means the serial is no longer enumerated, which may lag the unplug,
    // hence the wait.
    EXPECT_TRUE(WaitFor([&] { return ListedAddress("00000006") == 0; }));
}

// A re-plug must take a new address; the listing is polled until it shows that address, then a
// freshly claimed handle sends three bytes that the echo must receive unchanged.
TEST_F(Bus, ReplugAppearsAtANewAddressAndWorks) {
    EmulatedUsbDevice& device = AddEchoModule("00000007", 4);
    const uint8_t before = device.Address();
    ASSERT_EQ(ListedAddress("00000007"), before);

    device.Unplug();
    ASSERT_TRUE(WaitFor([&] { return ListedAddress("00000007") == 0; }));
    device.Plug();

    EXPECT_NE(device.Address(), before);
    ASSERT_TRUE(WaitFor([&] { return ListedAddress("00000007") == device.Address(); }));
    libusb_device_handle* handle = OpenClaimed("00000007");
    ASSERT_NE(handle, nullptr);
    std::vector<uint8_t> out{1, 2, 3};
    int transferred = 0;
    EXPECT_EQ(Bulk(handle, kBulkOutEndpoint, out, transferred, 500), 0);
    EXPECT_EQ(echo_->Received(), out);
}

TEST_F(Bus, RestartAskedByTheBehaviourLeavesAndReturnsAtANewAddress) {
    EmulatedUsbDevice& device = AddEchoModule("00000008", 4);
    const uint8_t before = device.Address();

    // Restart is reached through the device's UsbDevicePort side; the waits below then see the
    // module leave first and come back second, in that order.
    static_cast<sim::usb::UsbDevicePort&>(device).Restart(300ms);

    EXPECT_TRUE(WaitFor([&] { return !device.IsPlugged(); }));
    EXPECT_TRUE(WaitFor([&] { return device.IsPlugged(); }));
    EXPECT_NE(device.Address(), before);
    EXPECT_TRUE(WaitFor([&] { return ListedAddress("00000008") == device.Address(); }));
}

// The descriptors this process holds.
size_t OpenDescriptors() {
    // Each entry of /proc/self/fd is one open descriptor; the iterator's own directory descriptor
    // is counted in every call alike, so two counts stay comparable.
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// A module restarted again and again (every firmware update restarts it twice) holds no more
// descriptors than after its first restart: the node of each earlier plug goes, with its socket
// and its FIFO, once no client holds it, also when a client held it past the unplug.
TEST_F(Bus, RestartsLeaveNoDescriptorBehind) {
    EmulatedUsbDevice& device = AddEchoModule("0000000A", 4);
    // One restart: optionally holds a claimed handle across the unplug, checks that a write on it
    // fails with NO_DEVICE, closes it, re-plugs and waits until the listing shows the new address.
    const auto restart = [&](bool clientHoldsTheNode) {
        libusb_device_handle* handle = clientHoldsTheNode ? OpenClaimed("0000000A") : nullptr;
        device.Unplug();
        if (handle) {
            std::vector<uint8_t> out{1};
            int transferred = 0;
            EXPECT_EQ(Bulk(handle, kBulkOutEndpoint, out, transferred, 500),
                      LIBUSB_ERROR_NO_DEVICE);
            Close(handle);
        }
        device.Plug();
        EXPECT_TRUE(WaitFor([&] { return ListedAddress("0000000A") == device.Address(); }));
    };
    restart(true);  // libusb and umockdev open what they keep on first use
    // The baseline is taken after the first restart, once libusb and umockdev hold what they keep.
    const size_t before = OpenDescriptors();

    // Six more restarts alternate: a client holds the node for i = 0, 2 and 4, none does for 1, 3
    // and 5.
    for (int i = 0; i < 6; ++i) restart(i % 2 == 0);

    // umockdev ends its side of a closed client's connection on its own thread.
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= before; }))
        << OpenDescriptors() << " descriptors open, " << before << " after the first restart";
}

// Several runs of one program, started together, have their uevent sockets at the same
// descriptor number; each must still hear the module leave and come back, or it can never find
// the module at its new address.
TEST_F(Bus, ReplugIsHeardByEveryClientProcess) {
    EmulatedUsbDevice& device = AddEchoModule("00000009", 4);
    // The client preload is built from the current LD_PRELOAD and set through /usr/bin/env, so
    // each watcher loads it; Start must return the watcher's first line, "ready", before the
    // unplug.
    const std::string preload = sim::usb::ClientPreload(std::getenv("LD_PRELOAD"));
    std::vector<std::unique_ptr<BackgroundProcess>> watchers;
    for (int i = 0; i < 3; ++i) {
        watchers.push_back(std::make_unique<BackgroundProcess>());
        ASSERT_EQ(watchers.back()->Start(
                      {"/usr/bin/env", "LD_PRELOAD=" + preload, USB_HOTPLUG_WATCHER_BIN, "5"}),
                  "ready");
    }

    device.Unplug();
    device.Plug();

    // Signal 0 sends nothing, so Stop waits up to 6 s for each watcher to exit by itself; status 0
    // counts as that client having heard the unplug and re-plug.
    for (auto& watcher : watchers) EXPECT_EQ(watcher->Stop(0, 6s), 0) << "a client heard nothing";
}

// Each of these configurations must throw invalid_argument: a serial containing a space, a
// kernel-node module with serial "MODULE-1", and a null behaviour.
TEST_F(Bus, RefusesConfigurationsItCannotCarry) {
    UsbDeviceConfig withSpace = ModuleConfig("12 34", 4);
    UsbDeviceConfig nodeWithText = ModuleConfig("MODULE-1", 4);
    nodeWithText.kernelNode = true;

    EXPECT_THROW(bus_.AddModule(withSpace, std::make_shared<EchoBehaviour>()),
                 std::invalid_argument);
    EXPECT_THROW(bus_.AddModule(nodeWithText, std::make_shared<EchoBehaviour>()),
                 std::invalid_argument);
    EXPECT_THROW(bus_.AddModule(ModuleConfig("1", 4), nullptr), std::invalid_argument);
}

// Bus 1 hands out addresses 2 through 127, 126 in all with no duplicate, so address 1 is never
// given; the 127th request throws, and once 40 is released it is the only free address and so the
// next one given.
TEST(BusAddresses, AreReusedOnlyAfterRelease) {
    EmulatedUsbBus bus;
    std::vector<uint8_t> taken;
    for (int i = 0; i < 126; ++i) taken.push_back(bus.AllocateAddress(1));
    std::sort(taken.begin(), taken.end());

    EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end());
    EXPECT_EQ(taken.front(), 2);
    EXPECT_EQ(taken.back(), 127);
    EXPECT_THROW(bus.AllocateAddress(1), std::runtime_error);
    bus.ReleaseAddress(1, 40);
    EXPECT_EQ(bus.AllocateAddress(1), 40);
}

}  // namespace
}  // namespace usbtest
