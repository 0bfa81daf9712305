// Stream subscriptions of a Link to a simulated module on the emulated USB bus, through the real
// libusb transport: callbacks for one option and a wild-carded entity, values kept by the link,
// streaming at full rate beside ordinary exchanges, and a link destroyed while streaming.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "LibusbFixture.h"
#include "Link.h"
#include "SimDevice.h"
#include "SimUsbBehaviour.h"
#include "aLinkRegistry.h"
#include "aUSB.h"

namespace usbtest {
namespace {

using namespace std::chrono_literals;
using Quillmet::TessaLine::aWeaveConfig;
using Quillmet::TessaLine::Link;
using sim::tessaline::MakeSimDevice;
using sim::tessaline::SimDevice;
using sim::tessaline::SimModuleConfig;
using sim::tessaline::SimUsbBehaviour;

constexpr uint32_t kSerial = 0x5EA15EA1;
constexpr uint8_t kModule = 2;
constexpr uint8_t kSys = 3;
constexpr uint8_t kAny = 255;

struct Calls {
    std::atomic<size_t> count{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::set<uint8_t> options;
    static uint8_t Record(const aPacket* packet, void* reference) {
        auto* calls = static_cast<Calls*>(reference);
        std::lock_guard<std::mutex> lock(calls->mutex);
        calls->threads.insert(std::this_thread::get_id());
        calls->options.insert(packet->data[1]);
        calls->count.fetch_add(1);
        return 0;
    }
};

template <typename Predicate>
bool sWaitFor(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class LinkStreamsOverUsb : public ::testing::Test {
  protected:
    void SetUp() override {
        SimModuleConfig config;
        config.serialNumber = kSerial;
        device = MakeSimDevice(config);
        behaviour = std::make_shared<SimUsbBehaviour>(device.module);
        bus_.AddModule(ModuleConfig("5EA15EA1", 4), behaviour);
        linkSpec spec{};
        spec.type = USB;
        spec.serialNumber = kSerial;
        spec.t.usb.usbId = kSerial;
        link = std::make_unique<Link>(spec, "Link");
        aWeaveConfig direct;
        direct.enabled = false;
        direct.fallback = false;
        ASSERT_EQ(link->setConfig(direct), aErrNone);
        ASSERT_EQ(link->connect(), aErrNone);
    }
    void TearDown() override {
        link.reset();
        EXPECT_EQ(aLinkRegistry_Count(), 0u);
        behaviour->Release();
        EXPECT_EQ(TessaLine_libusb_exit(), aErrNone);
    }

    // A get of the serial number answered in time.
    bool Exchange() {
        uei message{};
        message.module = kModule;
        message.command = kSys;
        message.option = 9 | 0x40;
        message.specifier = 0x20;
        if (link->sendUEI(message) != aErrNone) return false;
        message.option = 9;
        message.specifier = 0;
        return link->receiveUEI(kModule, kSys, 9, 0, &message) == aErrNone &&
               message.value.intVal == kSerial;
    }

    EmulatedUsbBus bus_;  // first: the bus must exist before libusb starts its threads
    SimDevice device;
    std::shared_ptr<SimUsbBehaviour> behaviour;
    std::unique_ptr<Link> link;
};

TEST_F(LinkStreamsOverUsb, AnOptionAndAWildcardedEntityGetTheirSamples) {
    Calls option, entity;
    ASSERT_EQ(link->registerStreamCallback(kModule, kSys, 27, 0, true, Calls::Record, &option),
              aErrNone);
    ASSERT_EQ(link->registerStreamCallback(kModule, kSys, kAny, 0, true, Calls::Record, &entity),
              aErrNone);
    for (uint8_t each : {27, 12, 41}) ASSERT_EQ(device.streams->Emit(kSys, each, 0), 1u);
    ASSERT_TRUE(sWaitFor([&] { return option.count == 1 && entity.count == 3; }));
    {
        std::lock_guard<std::mutex> lock(entity.mutex);
        EXPECT_EQ(entity.options, (std::set<uint8_t>{12, 27, 41}));
        EXPECT_EQ(entity.threads.size(), 1u);
        EXPECT_EQ(entity.threads.count(std::this_thread::get_id()), 0u);
    }
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(kModule, kSys, 27, 0, 0, &value), aErrNone);
    EXPECT_EQ(value, 25000u);
    EXPECT_EQ(link->getStreamValue(kModule, kSys, 27, 0, 0, &value), aErrStreamStale);
    EXPECT_EQ(link->getStreamValue(kModule, kSys, 41, 0, 1, &value), aErrNone);  // sub-index 1

    // A steady stream beside ordinary exchanges, then the link goes with its subscriptions live.
    // The rate stays well inside what the emulated bus carries (a few thousand requests a second
    // in all, less under the sanitizers), so that the exchanges measure the link, not a backlog.
    device.streams->SetRate(200);
    ASSERT_TRUE(sWaitFor([&] { return entity.count > 100; })) << entity.count << " samples";
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(Exchange()) << i;
    link.reset();
    device.streams->SetRate(0);
}

}  // namespace
}  // namespace usbtest
