// Packets per second the link engine takes from a streaming module over TCP, against the same
// module over the in-process pipe, measured in one run. The simulated module sends stream samples
// (19 wire bytes each) as fast as it can; a user filter on the engine link counts them as the input
// pipe assembles them, so the figure is the transport's and the engine's, not a callback's.
// Each transport is measured twice, alternating, and its better run is reported.
//
//   bench_tcp_stream_throughput [packets]      (default 200000)

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "SimDevice.h"
#include "SimPipeStream.h"
#include "SimTcpServer.h"
#include "aLink.h"
#include "aLinkRegistry.h"

namespace {

using namespace sim::tessaline;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerialNumber = 0x00C0FFEE;
constexpr uint8_t kSys = 3;
constexpr uint8_t kTemperature = 27;  // an int sample: 17 payload bytes
constexpr auto kDeliveryLimit = std::chrono::seconds(60);

std::shared_ptr<SimModule> gPipeModule;

aErr sPipeAsUsb(uint32_t, aStreamRef* stream) {
    return CreatePipeStream(gPipeModule, stream);
}

bool sCount(const aPacket*, void* reference) {
    static_cast<std::atomic<uint64_t>*>(reference)->fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Packets per second over the engine link `linkId` from `device`, or 0 when not all arrived.
double sMeasure(uint32_t linkId, SimDevice& device, long packets) {
    std::atomic<uint64_t> counted{0};
    if (aLink_InstallUserPacketFilter(linkId, sCount, &counted) != aErrNone) return 0;
    const auto start = Clock::now();
    std::thread module([&] {
        for (long i = 0; i < packets; ++i) device.streams->Emit(kSys, kTemperature, 0, true);
    });
    const auto deadline = start + kDeliveryLimit;
    while (counted.load() < static_cast<uint64_t>(packets) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    module.join();
    aLink_InstallUserPacketFilter(linkId, nullptr, nullptr);
    const uint64_t arrived = counted.load();
    if (arrived < static_cast<uint64_t>(packets)) {
        fprintf(stderr, "only %llu of %ld packets arrived\n",
                static_cast<unsigned long long>(arrived), packets);
        return 0;
    }
    device.module->WaitIdle(std::chrono::seconds(5));
    return static_cast<double>(packets) / seconds;
}

SimModuleConfig sConfig() {
    SimModuleConfig config;
    config.serialNumber = kSerialNumber;
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    const long packets = argc > 1 ? std::max(1000L, std::atol(argv[1])) : 200000;

    SimDevice pipeDevice = MakeSimDevice(sConfig());
    gPipeModule = pipeDevice.module;
    aLinkRegistry_SetUSBStreamFactory(sPipeAsUsb);
    uint32_t pipeLink = aLink_CreateUSB(kSerialNumber);

    SimDevice tcpDevice = MakeSimDevice(sConfig());
    SimTcpServer server(tcpDevice.module);
    uint32_t tcpLink = 0;
    if (server.Start(0) == aErrNone)
        tcpLink = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), server.Port());

    if (!pipeLink || !tcpLink) {
        fprintf(stderr, "no link to a simulated module (pipe %u, tcp %u)\n", pipeLink, tcpLink);
        return 1;
    }

    double pipeRate = 0, tcpRate = 0;
    bool complete = true;
    for (int round = 0; round < 2 && complete; ++round) {
        const double pipe = sMeasure(pipeLink, pipeDevice, packets);
        const double tcp = sMeasure(tcpLink, tcpDevice, packets);
        complete = pipe > 0 && tcp > 0;
        pipeRate = std::max(pipeRate, pipe);
        tcpRate = std::max(tcpRate, tcp);
    }

    aLink_Destroy(&tcpLink);
    aLink_Destroy(&pipeLink);
    server.Stop();
    aLinkRegistry_SetUSBStreamFactory(nullptr);
    if (!complete) return 1;

    printf("stream packets from a simulated module into the link engine (%ld per run, best of 2)\n",
           packets);
    printf("  in-process pipe  %9.0f packets/s\n", pipeRate);
    printf("  TCP socket       %9.0f packets/s\n", tcpRate);
    printf(
        "  ratio            TCP / pipe = %.2f   (aim: TCP >= 50000 packets/s, or ratio >= 0.50)\n",
        tcpRate / pipeRate);
    return 0;
}
