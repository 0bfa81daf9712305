// Listens to USB hot-plug events through libusb, as a program waiting for a module to come back
// does. Prints "ready" once it listens, then one line per event: "left" or "arrived", with the
// vendor and product in upper-case hex ("arrived 1209:0004"). Exit status 0 once it has seen a
// device leave and one arrive, 1 when SECONDS (default 10) passed first, 2 when libusb cannot
// start or has no hot-plug support.

#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

struct Seen {
    bool left = false;
    bool arrived = false;
};

int LIBUSB_CALL sOnEvent(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                         void* data) {
    auto* seen = static_cast<Seen*>(data);
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    const bool arrived = event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
    (arrived ? seen->arrived : seen->left) = true;
    std::printf("%s %04X:%04X\n", arrived ? "arrived" : "left", descriptor.idVendor,
                descriptor.idProduct);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return 2;
    Seen seen;
    const int events = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) ||
        libusb_hotplug_register_callback(context, events, 0, LIBUSB_HOTPLUG_MATCH_ANY,
                                         LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                         sOnEvent, &seen, nullptr) != LIBUSB_SUCCESS) {
        libusb_exit(context);
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!(seen.left && seen.arrived) && std::chrono::steady_clock::now() < deadline) {
        timeval slice{0, 100000};
        libusb_handle_events_timeout_completed(context, &slice, nullptr);
    }
    libusb_exit(context);
    return seen.left && seen.arrived ? 0 : 1;
}
