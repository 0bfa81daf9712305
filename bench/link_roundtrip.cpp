// Cost of one request/reply exchange through the link engine, against the same exchange made
// directly on the byte stream with no engine, both with the simulated module over the in-process
// pipe. Prints the median and the 99th percentile of each and their ratios.
//
//   bench_link_roundtrip [exchanges]      (default 5000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "EchoExchange.h"
#include "SimModule.h"
#include "SimPipeStream.h"
#include "aLink.h"
#include "aLinkRegistry.h"
#include "aStream.h"

namespace {

using namespace sim::tessaline;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kModule = 0x02;
constexpr uint8_t kEcho = 0x10;
constexpr uint32_t kSerialNumber = 0x00C0FFEE;
constexpr int kWarmUp = 200;

// A global so that sPipeAsUsb, a plain function with no context argument, can reach the module
// that both measurements talk to.
std::shared_ptr<SimModule> gModule;

// Installed as the USB stream factory so that aLink_CreateUSB opens the in-process pipe to
// gModule; the serial number argument is ignored.
aErr sPipeAsUsb(uint32_t, aStreamRef* stream) {
    return CreatePipeStream(gModule, stream);
}

// The same exchange written and read on the stream itself.
bool DirectExchange(aStreamRef stream, int n) {
    // The frame is the module address, then 3, then the same three-byte echo payload that
    // EchoThroughLink sends.
    const uint8_t request[] = {kModule, 3, kEcho, static_cast<uint8_t>(n),
                               static_cast<uint8_t>(n >> 8)};
    if (aStream_Write(stream, request, sizeof request) != aErrNone) return false;
    uint8_t reply[sizeof request];
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        aErr err = aStream_Read(stream, reply, sizeof reply);
        if (err == aErrNone) break;
        // Any error other than aErrNotReady, or passing the one-second deadline, fails the
        // exchange. Otherwise it waits for the stream to become readable before reading again.
        if (err != aErrNotReady || Clock::now() > deadline) return false;
        aStream_WaitReadable(stream, 50);
    }
    // Only the echo payload is compared; the reply's first two bytes are not checked.
    return std::equal(reply + 2, reply + sizeof reply, request + 2);
}

using bench::Percentiles;

template <typename Exchange>
bool Measure(int count, Exchange exchange, Percentiles* summary) {
    std::vector<double> times;
    times.reserve(static_cast<size_t>(count));
    // The first kWarmUp exchanges must succeed but are left out of the timings. n keeps counting
    // through them, so each payload differs from the one before.
    for (int n = 0; n < kWarmUp + count; ++n) {
        const auto start = Clock::now();
        if (!exchange(n)) {
            fprintf(stderr, "exchange %d got no reply\n", n);
            // One exchange without a reply aborts the whole measurement and leaves *summary
            // unwritten.
            return false;
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (n >= kWarmUp) times.push_back(us);
    }
    *summary = bench::Summarise(times);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The count is raised to 100 when the argument is smaller or not a number, since atoi then
    // gives 0.
    const int count = argc > 1 ? std::max(100, atoi(argv[1])) : 5000;
    SimModuleConfig config;
    config.serialNumber = kSerialNumber;
    config.address = kModule;
    gModule = std::make_shared<SimModule>(config);
    // Sends the request's payload back under the module's own address, which is what sIsEchoOf and
    // DirectExchange check for.
    gModule->SetRequestHandler(kEcho, [](SimModule& m, const SimPacket& request) {
        m.Send(SimPacket{m.Config().address, request.payload});
    });

    Percentiles engine, direct;
    // The factory is set before the link is created and cleared after the link is destroyed.
    aLinkRegistry_SetUSBStreamFactory(sPipeAsUsb);
    // A zero id means no link could be made.
    uint32_t id = aLink_CreateUSB(kSerialNumber);
    if (!id) {
        fprintf(stderr, "no link to the simulated module\n");
        return 1;
    }
    bool ok = Measure(
        count, [id](int n) { return bench::EchoThroughLink(id, kModule, kEcho, n); }, &engine);
    aLink_Destroy(&id);
    aLinkRegistry_SetUSBStreamFactory(nullptr);
    if (!ok) return 1;

    aStreamRef stream = nullptr;
    // The direct measurement opens its own pipe to the same module, after the engine's link is
    // gone.
    if (CreatePipeStream(gModule, &stream) != aErrNone) return 1;
    ok = Measure(
        count, [stream](int n) { return DirectExchange(stream, n); }, &direct);
    aStream_Destroy(&stream);
    if (!ok) return 1;

    printf("request/reply exchange with the simulated module over the in-process pipe, %d runs\n",
           count);
    printf("  %-22s median %8.1f us   p99 %8.1f us\n", "through the link engine", engine.median_us,
           engine.p99_us);
    printf("  %-22s median %8.1f us   p99 %8.1f us\n", "directly on the pipe", direct.median_us,
           direct.p99_us);
    // A ratio above 1 is the engine's added cost per exchange, relative to the direct exchange.
    printf("  ratio engine/direct:  median %.2f   p99 %.2f\n", engine.median_us / direct.median_us,
           engine.p99_us / direct.p99_us);
    // Drops this program's reference to the simulated module before exit.
    gModule.reset();
    return 0;
}
