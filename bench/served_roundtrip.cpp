// Cost of one request/reply exchange with a module shared through a link server, as a second
// program sharing it pays: a client link (aLink_CreateClient) to the server that
// aLink_CreateServer made over the module's USB link, serving on loopback only. Against it, the
// same exchange on that USB link directly, with the server's filter on it as in the program that
// shares its module. The simulated module sits on the emulated USB bus and is reached through
// the real libusb transport; the program runs itself again under umockdev's preload library
// when it was not started under it.
// Both paths are measured in alternating blocks, so that a change in the machine's load during
// the run touches both alike. Prints the median and the 99th percentile of each and their
// ratios.
//
//   bench_served_roundtrip [exchanges]      (default 5000, each path)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "EchoExchange.h"
#include "EmulatedUsbBus.h"
#include "SimDevice.h"
#include "SimUsbBehaviour.h"
#include "aLink.h"
#include "aLinkRegistry.h"
#include "aUSB.h"

namespace {

using namespace sim::tessaline;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kModule = 0x02;
constexpr uint8_t kEcho = kEchoCommand;
constexpr uint32_t kSerialNumber = 0x00C0FFEE;
constexpr char kSerialText[] = "00C0FFEE";
constexpr uint8_t kModel = 4;
constexpr int kWarmUp = 200;  // each path
constexpr int kBlock = 250;   // exchanges of one path before switching to the other

// True when umockdev's preload library is loaded into this process, so that the emulated bus is
// what libusb sees.
bool sUnderUmockdev() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

// Starts this program again under umockdev-wrapper; returns only when that fails.
void sReexecUnderUmockdev(char** argv) {
    std::vector<char*> args;
    args.push_back(const_cast<char*>("umockdev-wrapper"));
    for (char** arg = argv; *arg; ++arg) args.push_back(*arg);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    perror("umockdev-wrapper");
}

struct Path {
    const char* name;
    uint32_t id;
    int done = 0;  // exchanges made, warm-up included
    std::vector<double> times;
};

// `count` exchanges on `path`, timed unless they fall in its warm-up.
bool Run(Path* path, int count) {
    for (int i = 0; i < count; ++i, ++path->done) {
        const auto start = Clock::now();
        if (!bench::EchoThroughLink(path->id, kModule, kEcho, path->done)) {
            fprintf(stderr, "%s: exchange %d got no reply\n", path->name, path->done);
            return false;
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (path->done >= kWarmUp) path->times.push_back(us);
    }
    return true;
}

bool Measure(int count, Path* direct, Path* served) {
    if (!Run(direct, kWarmUp) || !Run(served, kWarmUp)) return false;
    for (int left = count; left > 0; left -= kBlock) {
        const int block = std::min(left, kBlock);
        if (!Run(direct, block) || !Run(served, block)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!sUnderUmockdev()) {
        sReexecUnderUmockdev(argv);
        return 1;
    }
    const int count = argc > 1 ? std::max(100, atoi(argv[1])) : 5000;
    SimModuleConfig config;
    config.serialNumber = kSerialNumber;
    config.address = kModule;
    config.model = kModel;  // the server serves only a module whose model it has read
    sim::usb::EmulatedUsbBus bus;  // before libusb starts its threads
    SimDevice device = MakeSimDevice(config);
    auto behaviour = std::make_shared<SimUsbBehaviour>(device.module);
    sim::usb::UsbDeviceConfig usb;
    usb.vendorId = sim::usb::kTessaLineVendorId;
    usb.productId = kModel;
    usb.serial = kSerialText;
    bus.AddModule(usb, behaviour);

    // The direct link is held by this program; the server shares it and owns one use of it.
    uint32_t usbId = aLink_CreateUSB(kSerialNumber);
    uint16_t port = 0;
    uint32_t interfaceAddress = 0;
    uint32_t ownerId = usbId ? aLink_CreateServer(kSerialNumber, &port, &interfaceAddress, true) : 0;
    uint32_t clientId = ownerId ? aLink_CreateClient(interfaceAddress, port, 0) : 0;
    bool ok = clientId != 0;
    if (!ok) fprintf(stderr, "no served link to the simulated module\n");

    Path direct{"direct", usbId, 0, {}};
    Path served{"served", clientId, 0, {}};
    if (ok) ok = Measure(count, &direct, &served);

    aLink_Destroy(&clientId);
    aLink_Destroy(&ownerId);  // its use of the USB link
    aLink_Destroy(&usbId);    // the last use: the server and the link go
    behaviour->Release();
    TessaLine_libusb_exit();
    if (!ok) return 1;

    const bench::Percentiles d = bench::Summarise(direct.times);
    const bench::Percentiles s = bench::Summarise(served.times);
    printf("request/reply exchange with the simulated module on the emulated USB bus, %d runs "
           "each, in blocks of %d\n",
           count, kBlock);
    printf("  %-36s median %8.1f us   p99 %8.1f us\n", "direct USB link", d.median_us, d.p99_us);
    printf("  %-36s median %8.1f us   p99 %8.1f us\n", "client link through the link server",
           s.median_us, s.p99_us);
    printf("  ratio served/direct:  median %.2f   p99 %.2f\n", s.median_us / d.median_us,
           s.p99_us / d.p99_us);
    printf("  the server and client stream add %.1f us at the median\n",
           s.median_us - d.median_us);
    return 0;
}
