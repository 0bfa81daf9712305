// The C++ side of the Python package's benchmark (python_access.py): the same operations through
// the same public API the extension binds, timed the same way, so that the script can put the two
// side by side in one run.
//
//   python_bench_peer get PORT COUNT      COUNT gets of the system entity's LED option from the
//                                         module on 127.0.0.1:PORT; prints each in microseconds
//   python_bench_peer stream SECONDS      subscribes to the temperature of the first USB module
//                                         (direct link) for SECONDS; prints "SAMPLES GAPS", the
//                                         gaps being values missing from the rising sequence

#include <arpa/inet.h>
#include <tessaline2/EntityClass.h>
#include <tessaline2/Link.h>
#include <tessaline2/Module.h>
#include <tessaline2/aError.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace Quillmet::TessaLine;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kSystem = 3, kLed = 4, kTemperature = 27;

int Gets(uint16_t port, int count) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.module = spec.router = 2;
    spec.t.ip.ipAddress = inet_addr("127.0.0.1");
    spec.t.ip.ipPort = port;
    Module module(2, 0);
    if (module.connectFromSpec(spec) != aErrNone) return 1;
    EntityClass system;
    system.init(&module, kSystem, 0);
    for (int i = 0; i < count; ++i) {
        uint8_t led = 0;
        const auto start = Clock::now();
        if (system.getUEI8(kLed, &led) != aErrNone) return 1;
        const std::chrono::duration<double, std::micro> took = Clock::now() - start;
        std::printf("%.2f\n", took.count());
    }
    return 0;
}

struct Counter {
    std::atomic<unsigned long> samples{0}, gaps{0};
    uint32_t last = 0;  // the worker thread's alone
};

uint8_t Count(const aPacket* packet, void* reference) {
    auto* counter = static_cast<Counter*>(reference);
    uint32_t value = 0;
    if (Link::getStreamSample(packet, nullptr, &value, nullptr) != aErrNone) return 0;
    if (counter->samples.load() > 0 && value != counter->last + 1) counter->gaps.fetch_add(1);
    counter->last = value;
    counter->samples.fetch_add(1);
    return 0;
}

int Stream(double seconds) {
    Module module(2, 0);
    aWeaveConfig direct;
    direct.enabled = direct.fallback = false;
    module.setConfig(direct);
    if (module.discoverAndConnect(USB, 0) != aErrNone) return 1;
    Counter counter;
    EntityClass system;
    system.init(&module, kSystem, 0);
    if (system.registerOptionCallback(kTemperature, true, Count, &counter) != aErrNone) return 1;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    system.registerOptionCallback(kTemperature, false, nullptr, nullptr);
    std::printf("%lu %lu\n", counter.samples.load(), counter.gaps.load());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "get") == 0)
        return Gets(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "stream") == 0) return Stream(std::atof(argv[2]));
    std::fputs("usage: python_bench_peer get PORT COUNT | stream SECONDS\n", stderr);
    return 2;
}
