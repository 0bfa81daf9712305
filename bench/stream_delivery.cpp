// Stream delivery through a Link: the simulated module streams over the in-process pipe and a
// callback counts what arrives.
//  - throughput: bursts below the callback ring's capacity, samples per second delivered, and
//    how many were lost;
//  - delay: the module streams at a steady rate; the delay from the sample's time stamp (taken by
//    the module when it queues the packet, so the pipe is included) to the callback running,
//    median and 99th percentile;
//  - idle cost: CPU share of one core used by the whole process (link, module, worker) with
//    subscriptions and no traffic, beside the same link with no subscriptions.
//
//   bench_stream_delivery [samples]      (default 100000)

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Link.h"
#include "SimDevice.h"
#include "SimPipeStream.h"
#include "aLinkRegistry.h"

namespace {

using namespace sim::tessaline;
using Quillmet::TessaLine::Link;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerialNumber = 0x00C0FFEE;
constexpr uint8_t kModule = 2;
constexpr uint8_t kSys = 3;
constexpr uint8_t kTemperature = 27;
constexpr int kBurst = 400;  // below the ring's 499 usable slots

std::shared_ptr<SimModule> gModule;

aErr sPipeAsUsb(uint32_t, aStreamRef* stream) {
    return CreatePipeStream(gModule, stream);
}

uint64_t sNowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     Clock::now().time_since_epoch())
                                     .count());
}

double sCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Delivery {
    std::atomic<uint64_t> count{0};
    std::atomic<bool> recordDelays{false};
    std::mutex mutex;
    std::vector<double> delaysUs;

    static uint8_t OnSample(const aPacket* packet, void* reference) {
        auto* self = static_cast<Delivery*>(reference);
        if (self->recordDelays.load()) {
            uint64_t stamp = 0;
            if (Link::getStreamSample(packet, &stamp, nullptr, nullptr) == aErrNone) {
                std::lock_guard<std::mutex> lock(self->mutex);
                self->delaysUs.push_back(static_cast<double>(sNowUs() - stamp));
            }
        }
        self->count.fetch_add(1);
        return 0;
    }
};

bool sWaitFor(const std::atomic<uint64_t>& count, uint64_t wanted) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (count.load() < wanted) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

double sIdleShare(double seconds) {
    const double cpu = sCpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return (sCpuSeconds() - cpu) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const long samples = argc > 1 ? std::atol(argv[1]) : 100000;
    if (samples < kBurst) {
        fprintf(stderr, "usage: bench_stream_delivery [samples >= %d]\n", kBurst);
        return 2;
    }
    SimModuleConfig config;
    config.serialNumber = kSerialNumber;
    SimDevice device = MakeSimDevice(config);
    gModule = device.module;
    aLinkRegistry_SetUSBStreamFactory(sPipeAsUsb);
    linkSpec spec{};
    spec.type = USB;
    spec.serialNumber = kSerialNumber;
    auto link = std::make_unique<Link>(spec, "Link");
    Quillmet::TessaLine::aWeaveConfig direct;
    direct.enabled = false;
    direct.fallback = false;
    link->setConfig(direct);
    if (link->connect() != aErrNone) {
        fprintf(stderr, "no link to the simulated module\n");
        return 1;
    }

    const double idleWithout = sIdleShare(2.0);
    Delivery delivery;
    if (link->registerStreamCallback(kModule, kSys, kTemperature, 0, true, Delivery::OnSample,
                                     &delivery) != aErrNone) {
        fprintf(stderr, "the subscription failed\n");
        return 1;
    }
    const double idleWith = sIdleShare(2.0);

    // Throughput: bursts the ring can hold, each waited for.
    uint64_t emitted = 0;
    const auto start = Clock::now();
    while (emitted < static_cast<uint64_t>(samples)) {
        for (int i = 0; i < kBurst; ++i) emitted += device.streams->Emit(kSys, kTemperature, 0);
        if (!sWaitFor(delivery.count, emitted)) break;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t delivered = delivery.count.load();

    // Delay at a steady rate.
    delivery.recordDelays = true;
    device.streams->SetRate(10000);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    device.streams->SetRate(0);
    device.module->WaitIdle(std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    delivery.recordDelays = false;
    std::vector<double> delays;
    {
        std::lock_guard<std::mutex> lock(delivery.mutex);
        delays = delivery.delaysUs;
    }
    link.reset();
    aLinkRegistry_SetUSBStreamFactory(nullptr);
    if (delays.empty()) {
        fprintf(stderr, "no delays recorded\n");
        return 1;
    }
    std::sort(delays.begin(), delays.end());
    const double median = delays[delays.size() / 2];
    const double p99 = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];

    printf("stream delivery from the simulated module over the in-process pipe\n");
    printf("  throughput   %.0f samples/s delivered to the callback (%llu of %llu, %llu lost)\n",
           static_cast<double>(delivered) / elapsed, static_cast<unsigned long long>(delivered),
           static_cast<unsigned long long>(emitted),
           static_cast<unsigned long long>(emitted - delivered));
    printf("  delay        median %.1f us   p99 %.1f us   (%zu samples at 10000/s, module to "
           "callback)\n",
           median, p99, delays.size());
    printf("  idle cost    %.2f%% of a core with a subscription, %.2f%% without\n",
           idleWith * 100.0, idleWithout * 100.0);
    return emitted == delivered ? 0 : 1;
}
