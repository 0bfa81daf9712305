// EntityClass against a simulated module: typed get and set exchanges with and without a
// sub-index, module refusals, byte-array gets and sets, unsolicited values and draining, and the
// entity's streams (subscriptions, values read from the link, option callbacks).

#include "EntityClass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "Module.h"
#include "ObjectApiTestSupport.h"
#include "SystemClass.h"

namespace {

using namespace objtest;
using Quillmet::TessaLine::EntityClass;
using Quillmet::TessaLine::Module;

constexpr uint32_t kSerial = 0x00E17171;
constexpr uint8_t kCommand = 0x30;
constexpr uint8_t kIndex = 1;

// A module at address 2 with the standard handlers and an entity of command 0x30, index 1, whose
// options answer a get as follows: 1 a byte, 2 a short, 3 an int, 4 no value, 5 a refusal
// (aErrInvalidOption); a set of any option is echoed with its value, except option 5 (refused).
class EntityTest : public ::testing::Test {
  protected:
    // The request handler is attached before the module is plugged into the bus, so it is in place
    // for the first request.
    void SetUp() override {
        SimModuleConfig config;
        config.serialNumber = kSerial;
        device = MakeSimDevice(config);
        device.module->SetRequestHandler(kCommand, &EntityTest::Answer);
        bus.Plug(device.module);
        module = std::make_unique<Module>(2, false, 0);
        ASSERT_EQ(module->setConfig(Direct()), aErrNone);
        ASSERT_EQ(module->connectFromSpec(UsbSpec(kSerial)), aErrNone);
        entity.init(module.get(), kCommand, kIndex);
        // Traffic from connecting is cleared, so LastRequest and Requests see only what a test
        // sends.
        device.module->ClearReceived();
    }

    static void Answer(SimModule& m, const SimPacket& request) {
        // The request's second byte gives option (low six bits) and set flag (0x80), the third the
        // index (low five bits): getUEI8(1) sends 30 41 21, giving option 0x41 & 0x3F = 1, a get,
        // and index 0x21 & 0x1F = 1.
        const uint8_t option = request.payload[1] & 0x3F;
        const bool set = request.payload[1] & 0x80;
        const uint8_t index = request.payload[2] & 0x1F;
        SimPacket reply{request.address,
                        {kCommand, static_cast<uint8_t>(set ? option | 0xC0 : option), index}};
        if (option == 5) {
            // A refusal sets 0x80 on the index byte and appends the error code; for index 1 the
            // byte becomes 0x81, the specifier ARefusalBecomesTheResult reads back.
            reply.payload[2] |= 0x80;
            reply.payload.push_back(aErrInvalidOption);
        } else if (set) {
            // A set echoes every byte after the index, sub-index included.
            reply.payload.insert(reply.payload.end(), request.payload.begin() + 3,
                                 request.payload.end());
        } else if (option == 1) {
            reply.payload.push_back(0x7F);
        } else if (option == 2) {
            reply.payload.insert(reply.payload.end(), {0x12, 0x34});
        } else if (option == 3) {
            // Big-endian: 80 00 00 01 is read as 0x80000001. Option 4 falls through with no value
            // bytes at all.
            reply.payload.insert(reply.payload.end(), {0x80, 0x00, 0x00, 0x01});
        }
        m.Send(reply);
    }

    // The last request the module received, as wire text.
    std::string LastRequest() {
        // Waiting for the module to go idle first makes sure the request just sent is recorded; an
        // empty string means none was.
        EXPECT_TRUE(device.module->WaitIdle(5s));
        std::vector<SimPacket> requests = Requests(*device.module);
        return requests.empty() ? "" : ToString(requests.back());
    }

    // Declared first, so it is destroyed after the entity, module, device and bus.
    RegistriesEmptyAtEnd clean;
    SimUsbBus bus;
    SimDevice device;
    std::unique_ptr<Module> module;
    EntityClass entity;
};

TEST_F(EntityTest, TypedGetsTakeTheReplysValue) {
    uint8_t byte = 0;
    uint16_t shortValue = 0;
    uint32_t intValue = 0;
    EXPECT_EQ(entity.getUEI8(1, &byte), aErrNone);
    EXPECT_EQ(byte, 0x7F);
    // 02 is the module's address and 03 the count of the bytes that follow: command 30, option
    // byte 41, index byte 21.
    EXPECT_EQ(LastRequest(), "02 03 30 41 21");
    EXPECT_EQ(entity.getUEI16(2, &shortValue), aErrNone);
    EXPECT_EQ(shortValue, 0x1234);
    EXPECT_EQ(entity.getUEI32(3, &intValue), aErrNone);
    EXPECT_EQ(intValue, 0x80000001u);
    // A byte reply widens; a wider reply is cut to what was asked for.
    EXPECT_EQ(entity.getUEI32(1, &intValue), aErrNone);
    EXPECT_EQ(intValue, 0x7Fu);
    EXPECT_EQ(entity.getUEI8(2, &byte), aErrNone);
    // 0x34 is the last byte of the reply 12 34, so narrowing keeps the low byte.
    EXPECT_EQ(byte, 0x34);
}

TEST_F(EntityTest, GetsWithASubIndexCarryItAsTheRequestsByte) {
    uint8_t byte = 0;
    uint16_t shortValue = 0;
    uint32_t intValue = 0;
    EXPECT_EQ(entity.getUEI8(1, 7, &byte), aErrNone);
    // The sub-index follows the index byte and the count grows from 03 to 04; the reply value is
    // unchanged.
    EXPECT_EQ(LastRequest(), "02 04 30 41 21 07");
    EXPECT_EQ(byte, 0x7F);
    EXPECT_EQ(entity.getUEI16(2, 8, &shortValue), aErrNone);
    EXPECT_EQ(LastRequest(), "02 04 30 42 21 08");
    EXPECT_EQ(entity.getUEI32(3, 9, &intValue), aErrNone);
    EXPECT_EQ(LastRequest(), "02 04 30 43 21 09");
    EXPECT_EQ(intValue, 0x80000001u);
}

TEST_F(EntityTest, SetsPutTheValueOnTheWire) {
    struct Case {
        std::function<aErr(EntityClass&)> set;
        const char* request;
    };
    // Sets carry option | 0x80 and the value big-endian after the index and any sub-index;
    // setUEI32 with sub-index 4 sends 30 83 21 04 01 02 03 04, eight bytes, hence 08. callUEI(6)
    // sends 0x86 with no value.
    const Case cases[] = {
        {[](EntityClass& e) { return e.setUEI8(1, 0x7F); }, "02 04 30 81 21 7F"},
        {[](EntityClass& e) { return e.setUEI16(2, 0x1234); }, "02 05 30 82 21 12 34"},
        {[](EntityClass& e) { return e.setUEI32(3, 0x01020304); }, "02 07 30 83 21 01 02 03 04"},
        {[](EntityClass& e) { return e.setUEI8(1, 4, 0x7F); }, "02 05 30 81 21 04 7F"},
        {[](EntityClass& e) { return e.setUEI16(2, 4, 0x1234); }, "02 06 30 82 21 04 12 34"},
        {[](EntityClass& e) { return e.setUEI32(3, 4, 0x01020304); },
         "02 08 30 83 21 04 01 02 03 04"},
        {[](EntityClass& e) { return e.callUEI(6); }, "02 03 30 86 21"},
    };
    for (const Case& c : cases) {
        // Answer echoes every set, so each case succeeds.
        EXPECT_EQ(c.set(entity), aErrNone) << c.request;
        EXPECT_EQ(LastRequest(), c.request);
    }
}

TEST_F(EntityTest, ARefusalBecomesTheResult) {
    uint8_t byte = 0x55;
    EXPECT_EQ(entity.getUEI8(5, &byte), aErrInvalidOption);
    // The refused get leaves the output at its old value.
    EXPECT_EQ(byte, 0x55);
    EXPECT_EQ(entity.setUEI8(5, 1), aErrInvalidOption);
    EXPECT_EQ(entity.callUEI(5), aErrInvalidOption);
    uei message{};
    EXPECT_EQ(entity.getUEI(5, &message), aErrInvalidOption);
    // getUEI still fills in the reply, whose index byte carries the 0x80 refusal flag.
    EXPECT_EQ(message.specifier, 0x81);
}

TEST_F(EntityTest, AGetAnsweredWithoutAValueIsRefused) {
    uint32_t value = 0x55;
    // Option 4 is answered without value bytes, which gives aErrSize; value keeps 0x55.
    EXPECT_EQ(entity.getUEI32(4, &value), aErrSize);
    EXPECT_EQ(value, 0x55u);
}

TEST_F(EntityTest, Refusals) {
    EXPECT_EQ(entity.getUEI8(1, nullptr), aErrParam);
    EXPECT_EQ(entity.getUEI16(1, nullptr), aErrParam);
    EXPECT_EQ(entity.getUEI32(1, 2, nullptr), aErrParam);
    EXPECT_EQ(entity.getUEI(1, nullptr), aErrParam);
    EXPECT_EQ(entity.setUEI(1, nullptr), aErrParam);

    EntityClass unbound;
    uint8_t byte = 0;
    // An entity never passed to init has no module and answers aErrResource.
    EXPECT_EQ(unbound.getUEI8(1, &byte), aErrResource);
    EXPECT_EQ(unbound.setUEI8(1, 1), aErrResource);
    EXPECT_EQ(unbound.callUEI(1), aErrResource);
    EXPECT_EQ(unbound.sendPacket(1, 0, nullptr), aErrResource);
    EXPECT_EQ(unbound.drainUEI(1), aErrResource);

    module->disconnect();
    // Once disconnected, the bound entity reports aErrConnection instead.
    EXPECT_EQ(entity.getUEI8(1, &byte), aErrConnection);
    EXPECT_EQ(entity.setUEI8(1, 1), aErrConnection);
}

TEST_F(EntityTest, UnsolicitedValuesAreAwaitedAndDrained) {
    // Unsolicited value bytes 00 00 01 00 form the big-endian 0x00000100, that is 256, which
    // awaitUEI32Val takes with a zero timeout.
    ASSERT_EQ(device.module->Send(SimPacket{2, {kCommand, 6, kIndex, 0, 0, 1, 0}}), aErrNone);
    uint32_t value = 0;
    EXPECT_EQ(entity.awaitUEI32Val(6, &value, 0), aErrNone);
    EXPECT_EQ(value, 256u);
    // The 0x80 flag on the index byte marks the unsolicited value as an error, and its code
    // aErrBusy becomes the await's result.
    ASSERT_EQ(device.module->Send(SimPacket{2, {kCommand, 6, kIndex | 0x80, aErrBusy}}), aErrNone);
    EXPECT_EQ(entity.awaitUEI32Val(6, &value, 0), aErrBusy);
    EXPECT_EQ(entity.awaitUEI32Val(6, nullptr, 0), aErrParam);

    ASSERT_EQ(device.module->Send(SimPacket{2, {kCommand, 6, kIndex, 0, 0, 0, 1}}), aErrNone);
    ASSERT_EQ(device.module->Send(SimPacket{2, {kCommand, 6, kIndex, 0, 0, 0, 2}}), aErrNone);
    // Both have arrived once the echo sent after them is back.
    const uint8_t data[] = {0x11};
    ASSERT_EQ(module->debug(data, 1), aErrNone);
    // drainUEI discards both queued values, so the following zero-timeout await finds nothing and
    // times out.
    EXPECT_EQ(entity.drainUEI(6), aErrNone);
    EXPECT_EQ(entity.awaitUEI32Val(6, &value, 0), aErrTimeout);
}

TEST(EntityBytesCheck, ConvertsByteCountsIntoUnits) {
    struct Case {
        size_t count, unit;
        aErr expected;
        size_t result;
    };
    EntityClass entity;
    // 8/4 gives 2 units and 0/4 gives 0; 9 is not a whole number of 4-byte units, so aErrMemory
    // leaves the count at 9; a unit of 0 gives 0 and a unit of 1 leaves 5.
    for (const Case& c :
         {Case{8, 4, aErrNone, 2}, Case{0, 4, aErrNone, 0}, Case{9, 4, aErrMemory, 9},
          Case{5, 0, aErrNone, 0}, Case{5, 1, aErrNone, 5}}) {
        size_t count = c.count;
        EXPECT_EQ(entity.getUEIBytesCheck(&count, c.unit), c.expected) << c.count << "/" << c.unit;
        EXPECT_EQ(count, c.result) << c.count << "/" << c.unit;
    }
    EXPECT_EQ(entity.getUEIBytesCheck(nullptr, 4), aErrParam);
}

// Byte arrays through the system entity's name option (32).
class EntityBytesTest : public EntityTest {
  protected:
    void SetUp() override {
        EntityTest::SetUp();
        // Same module, entity of command 3 and index 0.
        system.init(module.get(), 3, 0);
    }
    static std::vector<uint8_t> Pattern(size_t size) {
        std::vector<uint8_t> bytes(size);
        // The i/256 term shifts each 256-byte block: byte 256 is 1, not 0, since 13 * 256 wraps to
        // 0 and i * 13 alone would repeat byte 0.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + i / 256);
        return bytes;
    }
    EntityClass system;
};

TEST_F(EntityBytesTest, ArraysOfEverySizeComeBackWhole) {
    // 130 packets take the sequence number from 127 back to 0 and 1.
    for (size_t size : {size_t{0}, size_t{1}, size_t{24}, size_t{25}, size_t{130 * 24}}) {
        const std::vector<uint8_t> value = Pattern(size);
        device.system->SetBytesValue(kSysName, value);
        // One spare byte beyond the value; received starts at 99, so a result that leaves it alone
        // fails the check.
        std::vector<uint8_t> buffer(size + 1);
        size_t received = 99;
        ASSERT_EQ(system.getUEIBytes(kSysName, buffer.data(), buffer.size(), &received), aErrNone)
            << size;
        ASSERT_EQ(received, size);
        buffer.resize(received);
        EXPECT_EQ(buffer, value) << size;
    }
}

TEST_F(EntityBytesTest, SetSendsTheArrayAndTheModuleKeepsIt) {
    // Neither 49 nor 1001 is a multiple of 24, so the last piece sent is a short one.
    for (size_t size : {size_t{0}, size_t{24}, size_t{49}, size_t{1001}}) {
        const std::vector<uint8_t> value = Pattern(size);
        ASSERT_EQ(system.setUEIBytes(kSysName, value.data(), value.size()), aErrNone) << size;
        EXPECT_EQ(device.system->BytesValue(kSysName), value) << size;
    }
}

TEST_F(EntityBytesTest, TooSmallABufferKeepsWhatFitted) {
    device.system->SetBytesValue(kSysName, Pattern(24));
    uint8_t buffer[10];
    size_t received = 99;
    // The 10-byte buffer holds none of the first 24-byte piece, so nothing is kept and received is
    // 0.
    EXPECT_EQ(system.getUEIBytes(kSysName, buffer, sizeof buffer, &received), aErrMemory);
    EXPECT_EQ(received, 0u);

    device.system->SetBytesValue(kSysName, Pattern(30));
    uint8_t larger[26];
    EXPECT_EQ(system.getUEIBytes(kSysName, larger, sizeof larger, &received), aErrMemory);
    // Of 30 bytes, the first 24 fit into 26 and are kept; the remaining 6 would overrun, so
    // received is 24 with aErrMemory.
    EXPECT_EQ(received, 24u);
}

TEST_F(EntityBytesTest, RefusalsOfTheModuleAndOfTheCaller) {
    uint8_t buffer[8];
    size_t received = 0;
    // One module error on the option answers both the get and the set.
    device.system->SetError(kSysName, aErrBusy);
    EXPECT_EQ(system.getUEIBytes(kSysName, buffer, sizeof buffer, &received), aErrBusy);
    EXPECT_EQ(system.setUEIBytes(kSysName, buffer, sizeof buffer), aErrBusy);
    EXPECT_EQ(system.getUEIBytes(kSysName, nullptr, 8, &received), aErrParam);
    EXPECT_EQ(system.getUEIBytes(kSysName, buffer, 8, nullptr), aErrParam);
    // A null buffer, a null received and a zero size are each refused with aErrParam.
    EXPECT_EQ(system.getUEIBytes(kSysName, buffer, 0, &received), aErrParam);
}

}  // namespace

namespace {

// Streams of an entity: the system entity's options streamed by the simulated module.
class EntityStreamTest : public EntityTest {
  protected:
    void SetUp() override {
        EntityTest::SetUp();
        system.init(module.get(), 3, 0);
    }
    // Waits until the module has sent the sample and the link has taken it.
    bool SampleTaken(uint8_t option, uint32_t value) {
        // Polls every millisecond for up to five seconds; bits 8 to 15 of an entry's key hold the
        // option compared here.
        const auto deadline = Clock::now() + 5s;
        Quillmet::TessaLine::Link::StreamStatusEntry entries[8];
        size_t count = 0;
        while (Clock::now() < deadline) {
            if (system.getStreamStatus(entries, 8, &count) == aErrNone) {
                for (size_t i = 0; i < count; ++i) {
                    if (((entries[i].key >> 8) & 0xFF) == option && entries[i].value == value)
                        return true;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    EntityClass system;
};

TEST_F(EntityStreamTest, AStreamedOptionIsReadFromTheLinkWithoutARequest) {
    ASSERT_EQ(system.setStreamEnabled(true), aErrNone);
    // Enabling streams makes exactly one subscription, and that one alone lets option 27 be
    // emitted below.
    EXPECT_EQ(device.streams->Subscriptions(), std::set<uint32_t>{0x0203FF00u});
    // Emit returns how many samples went out: 1 here, 0 in the callback test, where option 27 has
    // no subscriber.
    ASSERT_EQ(device.streams->Emit(3, 27, 0), 1u);
    ASSERT_TRUE(SampleTaken(27, 25000));
    ASSERT_TRUE(device.module->WaitIdle(5s));
    // Counted once the module is idle, so the streamed gets below can be shown to add no request.
    const size_t requests = Requests(*device.module).size();
    uint32_t value = 0;
    EXPECT_EQ(system.getUEI32(27, &value), aErrNone);
    EXPECT_EQ(value, 25000u);
    value = 0;
    // A sample answers one get only; the next returns aErrStreamStale and leaves the last value in
    // place.
    EXPECT_EQ(system.getUEI32(27, &value), aErrStreamStale);
    EXPECT_EQ(value, 25000u);
    EXPECT_EQ(Requests(*device.module).size(), requests) << "a streamed get went to the module";
    // An option that is not streamed is still asked for.
    EXPECT_EQ(system.getUEI32(9, &value), aErrNone);
    // The module answers option 9 of the system entity with its serial number.
    EXPECT_EQ(value, kSerial);
    ASSERT_EQ(system.setStreamEnabled(false), aErrNone);
    EXPECT_TRUE(device.streams->Subscriptions().empty());
}

TEST_F(EntityStreamTest, AnOptionCallbackSeesItsOwnOptionOnly) {
    std::atomic<int> calls{0};
    std::atomic<uint8_t> lastOption{0};
    // data[1] of the streamed packet holds the option; atomics are used because the callback runs
    // off the test thread.
    auto callback = [&](const aPacket* packet, void*) -> uint8_t {
        lastOption = packet->data[1];
        calls.fetch_add(1);
        return 0;
    };
    // Registering for option 12 subscribes only that option, so option 27 is not emitted.
    ASSERT_EQ(system.registerOptionCallback(12, true, callback, nullptr), aErrNone);
    EXPECT_EQ(device.streams->Emit(3, 27, 0), 0u);  // not subscribed
    EXPECT_EQ(device.streams->Emit(3, 12, 0), 1u);
    ASSERT_TRUE(SampleTaken(12, 5000));
    const auto deadline = Clock::now() + 5s;
    while (calls.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(lastOption.load(), 12);
    // Unregistered before the fixture ends, so no registration outlives the test.
    ASSERT_EQ(system.registerOptionCallback(12, false, {}, nullptr), aErrNone);
}

TEST(EntityStreamsWithoutAModule, AreRefused) {
    EntityClass entity;
    Quillmet::TessaLine::Link::StreamStatusEntry entries[1];
    size_t count = 0;
    // Without init there is no module, so every stream call answers aErrResource.
    EXPECT_EQ(entity.setStreamEnabled(true), aErrResource);
    EXPECT_EQ(entity.registerOptionCallback(1, true, {}, nullptr), aErrResource);
    EXPECT_EQ(entity.getStreamStatus(entries, 1, &count), aErrResource);
}

}  // namespace
