// Store slots and factory data of a Link against the simulated module: round trips, the pieces
// on the wire, short buffers, and every error a module or a missing reply can cause.

#include "LinkStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "Link.h"
#include "ObjectApiTestSupport.h"

namespace {

using namespace objtest;
using Quillmet::TessaLine::Link;

constexpr uint32_t kSerial = 0x0057A7E5;
constexpr uint8_t kModule = 2;
constexpr uint8_t kStore = 1;
constexpr uint8_t kSlot = 3;

// iota over uint8_t wraps after 255, so sCounting(60, 200) runs 200 to 255, then 0 to 3.
std::vector<uint8_t> sCounting(size_t length, uint8_t first) {
    std::vector<uint8_t> bytes(length);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

class LinkStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SimModuleConfig config;
        config.serialNumber = kSerial;
        device = MakeSimDevice(config);
        bus.Plug(device.module);
        link = std::make_unique<Link>(UsbSpec(kSerial), "Link");
        ASSERT_EQ(link->setConfig(Direct()), aErrNone);
        ASSERT_EQ(link->connect(), aErrNone);
        // Every test starts with the slot at capacity 100 holding the bytes 1 to 100.
        device.stores->SetSlot(kStore, kSlot, 100, sCounting(100, 1));
    }
    // The link is released while the simulated device is still plugged into the bus.
    void TearDown() override { link.reset(); }

    // Declared first, so it is destroyed after the bus, device and link.
    RegistriesEmptyAtEnd clean;
    SimUsbBus bus;
    SimDevice device;
    std::unique_ptr<Link> link;
};

TEST_F(LinkStoreTest, ASlotIsWrittenInPiecesOf25AndReadBack) {
    // Emptied first, so the size read back is exactly what this load wrote.
    device.stores->SetSlot(kStore, kSlot, 100, {});
    const std::vector<uint8_t> data = sCounting(60, 200);  // sums wrap past 255
    ASSERT_EQ(link->loadStoreSlot(kModule, kStore, kSlot, data.data(), data.size()), aErrNone);
    // 60 bytes go out as two full 25-byte pieces and a 10-byte remainder, followed by a single
    // close.
    EXPECT_EQ(device.stores->WritePieces(), (std::vector<size_t>{25, 25, 10}));
    EXPECT_EQ(device.stores->Closes(), 1u);
    EXPECT_EQ(device.stores->SlotBytes(kStore, kSlot), data);

    size_t size = 0, capacity = 0;
    ASSERT_EQ(link->storeSlotSize(kModule, kStore, kSlot, &size), aErrNone);
    EXPECT_EQ(size, 60u);
    ASSERT_EQ(link->storeSlotCapacity(kModule, kStore, kSlot, &capacity), aErrNone);
    EXPECT_EQ(capacity, 100u);

    // Larger than the data and filled with 0xEE; only the first count bytes are compared.
    std::vector<uint8_t> buffer(64, 0xEE);
    size_t count = 0;
    ASSERT_EQ(link->unloadStoreSlot(kModule, kStore, kSlot, buffer.data(), buffer.size(), &count),
              aErrNone);
    ASSERT_EQ(count, 60u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 60), data);
    // Both the write and the read closed their handles again.
    EXPECT_EQ(device.stores->OpenHandles(), 0u);
}

TEST_F(LinkStoreTest, AShortBufferGetsTheFirstBytesAndAnOverrun) {
    std::vector<uint8_t> buffer(40, 0);
    size_t count = 0;
    // 100 bytes into 40: the first 40 are delivered and count is 40, with aErrOverrun as the
    // result.
    EXPECT_EQ(link->unloadStoreSlot(kModule, kStore, kSlot, buffer.data(), buffer.size(), &count),
              aErrOverrun);
    EXPECT_EQ(count, 40u);
    EXPECT_EQ(buffer, sCounting(40, 1));
    EXPECT_EQ(device.stores->OpenHandles(), 0u);
}

TEST_F(LinkStoreTest, FactoryDataRoundTripsPerSelector) {
    // Selectors 0, 1 and 2 hold 10, 40 and 70 bytes, each run starting at the selector's own
    // value.
    for (uint8_t selector = 0; selector < 3; ++selector)
        device.stores->SetFactoryData(selector, sCounting(10 + 30 * selector, selector));
    for (uint8_t selector = 0; selector < 3; ++selector) {
        std::vector<uint8_t> buffer(200, 0);
        size_t count = 0;
        ASSERT_EQ(link->getFactoryData(kModule, selector, buffer.data(), buffer.size(), &count),
                  aErrNone);
        buffer.resize(count);
        EXPECT_EQ(buffer, device.stores->FactoryData(selector)) << int(selector);
    }
    const std::vector<uint8_t> written = sCounting(60, 7);  // three pieces: 26, 26, 8
    ASSERT_EQ(link->setFactoryData(kModule, 5, written.data(), written.size()), aErrNone);
    EXPECT_EQ(device.stores->FactoryData(5), written);
    // Writing selector 5 leaves selector 0 as it was.
    EXPECT_EQ(device.stores->FactoryData(0), sCounting(10, 0));
    std::vector<uint8_t> buffer(100, 0);
    size_t count = 0;
    ASSERT_EQ(link->getFactoryData(kModule, 5, buffer.data(), buffer.size(), &count), aErrNone);
    EXPECT_EQ(count, 60u);

    // The buffer must be larger than the data.
    device.stores->SetFactoryData(6, sCounting(26, 0));
    // 26 bytes into a 26-byte buffer is an overrun; a 27-byte buffer succeeds with count 26.
    EXPECT_EQ(link->getFactoryData(kModule, 6, buffer.data(), 26, &count), aErrOverrun);
    EXPECT_EQ(link->getFactoryData(kModule, 6, buffer.data(), 27, &count), aErrNone);
    EXPECT_EQ(count, 26u);
}

enum class Op { Capacity, Size, Load, Unload, FactoryGet, FactorySet };

struct ErrorCase {
    const char* name;
    std::function<void(SimStores&)> fault;
    Op op;
    aErr expected;
    size_t handlesLeft = 0;  // a refused close leaves the handle open on the module
};

// A fault that answers with the given error code.
SimStoreFault sError(aErr code) {
    return SimStoreFault{SimStoreFault::Error, code};
}
// A fault of another kind (short, long, silent, wrong checksum) that carries no error code.
SimStoreFault sFault(SimStoreFault::Kind kind) {
    return SimStoreFault{kind, aErrNone};
}

TEST_F(LinkStoreTest, EveryFailureHasItsResult) {
    using K = SimStoreFault::Kind;
    // SetStoreFault's first argument picks the store request the fault hits, as each case's name
    // tells. A refused open becomes aErrMedia whatever code the module sent. Other refusals pass
    // their code through. A silent module gives aErrTimeout. A malformed reply gives aErrUnknown,
    // aErrIO or aErrSize depending on the request.
    const ErrorCase cases[] = {
        {"capacity refused", [](SimStores& s) { s.SetStoreFault(1, sError(aErrRange)); },
         Op::Capacity, aErrRange},
        {"capacity reply short", [](SimStores& s) { s.SetStoreFault(1, sFault(K::Short)); },
         Op::Capacity, aErrUnknown},
        {"capacity reply long", [](SimStores& s) { s.SetStoreFault(1, sFault(K::Long)); },
         Op::Capacity, aErrUnknown},
        {"capacity unanswered", [](SimStores& s) { s.SetStoreFault(1, sFault(K::Silent)); },
         Op::Capacity, aErrTimeout},
        {"size refused", [](SimStores& s) { s.SetStoreFault(2, sError(aErrBusy)); }, Op::Size,
         aErrBusy},
        {"size unanswered", [](SimStores& s) { s.SetStoreFault(2, sFault(K::Silent)); },
         Op::Size, aErrTimeout},
        {"write: open refused", [](SimStores& s) { s.SetStoreFault(4, sError(aErrBusy)); },
         Op::Load, aErrMedia},
        {"write refused", [](SimStores& s) { s.SetStoreFault(7, sError(aErrWrite)); }, Op::Load,
         aErrWrite},
        {"write beyond the capacity", [](SimStores& s) { s.SetSlot(kStore, kSlot, 30); },
         Op::Load, aErrOverrun},
        {"write checksum off by one",
         [](SimStores& s) { s.SetStoreFault(7, sFault(K::WrongChecksum)); }, Op::Load, aErrIO},
        {"write unanswered", [](SimStores& s) { s.SetStoreFault(7, sFault(K::Silent)); },
         Op::Load, aErrTimeout},
        {"write: close refused", [](SimStores& s) { s.SetStoreFault(8, sError(aErrWrite)); },
         Op::Load, aErrWrite, 1},
        {"write: close reply long", [](SimStores& s) { s.SetStoreFault(8, sFault(K::Long)); },
         Op::Load, aErrIO},
        {"write: close unanswered", [](SimStores& s) { s.SetStoreFault(8, sFault(K::Silent)); },
         Op::Load, aErrTimeout},
        {"read: size refused", [](SimStores& s) { s.SetStoreFault(2, sError(aErrRange)); },
         Op::Unload, aErrRange},
        {"read: open refused", [](SimStores& s) { s.SetStoreFault(3, sError(aErrBusy)); },
         Op::Unload, aErrMedia},
        {"read refused", [](SimStores& s) { s.SetStoreFault(6, sError(aErrRead)); }, Op::Unload,
         aErrRead},
        {"read unanswered", [](SimStores& s) { s.SetStoreFault(6, sFault(K::Silent)); },
         Op::Unload, aErrTimeout},
        {"read: close refused", [](SimStores& s) { s.SetStoreFault(8, sError(aErrBusy)); },
         Op::Unload, aErrBusy, 1},
        {"factory read refused",
         [](SimStores& s) { s.SetFactoryFault(SimFactoryPhase::Read, sError(aErrRead)); },
         Op::FactoryGet, aErrRead},
        {"factory read unanswered",
         [](SimStores& s) { s.SetFactoryFault(SimFactoryPhase::Read, sFault(K::Silent)); },
         Op::FactoryGet, aErrTimeout},
        {"factory read: close refused",
         [](SimStores& s) { s.SetFactoryFault(SimFactoryPhase::Close, sError(aErrBusy)); },
         Op::FactoryGet, aErrBusy},
        {"factory read: close unanswered",
         [](SimStores& s) { s.SetFactoryFault(SimFactoryPhase::Close, sFault(K::Silent)); },
         Op::FactoryGet, aErrTimeout},
        {"factory write refused",
         [](SimStores& s) { s.SetFactoryFault(SimFactoryPhase::Write, sError(aErrWrite)); },
         Op::FactorySet, aErrWrite},
        {"factory write reply long",
         [](SimStores& s) { s.SetFactoryFault(SimFactoryPhase::Write, sFault(K::Long)); },
         Op::FactorySet, aErrSize},
        {"factory write unanswered",
         [](SimStores& s) { s.SetFactoryFault(SimFactoryPhase::Write, sFault(K::Silent)); },
         Op::FactorySet, aErrTimeout},
        {"factory write: close refused",
         [](SimStores& s) { s.SetFactoryFault(SimFactoryPhase::Close, sError(aErrSize)); },
         Op::FactorySet, aErrSize},
    };
    // 60 bytes exceed the 30-byte capacity of the overrun case and need several pieces for both
    // load and factory set.
    const std::vector<uint8_t> data = sCounting(60, 0);
    // Selector 1 has data for the FactoryGet cases; FactorySet writes selector 2.
    device.stores->SetFactoryData(1, sCounting(40, 0));
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults and the slot are reset for each case, so nothing carries over from the one
        // before.
        device.stores->ClearFaults();
        device.stores->SetSlot(kStore, kSlot, 100, sCounting(100, 1));
        c.fault(*device.stores);
        // Counted after the fault is installed and before the call, so only handles this call
        // leaves open are counted.
        const size_t handlesBefore = device.stores->OpenHandles();
        // A sentinel that a failed capacity or size query must leave untouched.
        size_t value = 12345;
        std::vector<uint8_t> buffer(128, 0);
        size_t count = 0;
        aErr result = aErrUnknown;
        switch (c.op) {
            case Op::Capacity:
                result = link->storeSlotCapacity(kModule, kStore, kSlot, &value);
                break;
            case Op::Size:
                result = link->storeSlotSize(kModule, kStore, kSlot, &value);
                break;
            case Op::Load:
                result = link->loadStoreSlot(kModule, kStore, kSlot, data.data(), data.size());
                break;
            case Op::Unload:
                result = link->unloadStoreSlot(kModule, kStore, kSlot, buffer.data(),
                                               buffer.size(), &count);
                break;
            case Op::FactoryGet:
                result = link->getFactoryData(kModule, 1, buffer.data(), buffer.size(), &count);
                break;
            case Op::FactorySet:
                result = link->setFactoryData(kModule, 2, data.data(), data.size());
                break;
        }
        EXPECT_EQ(result, c.expected);
        if (c.op == Op::Capacity || c.op == Op::Size) {
            // A failed query leaves its output alone.
            if (result != aErrNone) {
                EXPECT_EQ(value, 12345u);
            }
        }
        // Whatever failed, the handle opened was closed again.
        EXPECT_TRUE(device.module->WaitIdle(5s));
        // Only the two cases with a refused slot close expect one handle left open.
        EXPECT_EQ(device.stores->OpenHandles(), handlesBefore + c.handlesLeft);
    }
}

TEST_F(LinkStoreTest, CallersMistakesAndNoConnection) {
    uint8_t buffer[8];
    size_t count = 0;
    // Null pointers are refused with aErrParam while still connected.
    EXPECT_EQ(link->storeSlotCapacity(kModule, kStore, kSlot, nullptr), aErrParam);
    EXPECT_EQ(link->storeSlotSize(kModule, kStore, kSlot, nullptr), aErrParam);
    EXPECT_EQ(link->loadStoreSlot(kModule, kStore, kSlot, nullptr, 4), aErrParam);
    EXPECT_EQ(link->unloadStoreSlot(kModule, kStore, kSlot, nullptr, 8, &count), aErrParam);
    EXPECT_EQ(link->getFactoryData(kModule, 1, buffer, sizeof buffer, nullptr), aErrParam);
    EXPECT_EQ(link->setFactoryData(kModule, 1, nullptr, 3), aErrParam);
    link->disconnect();
    size_t value = 0;
    // After disconnect, every call reports aErrConnection, even with valid arguments.
    EXPECT_EQ(link->storeSlotCapacity(kModule, kStore, kSlot, &value), aErrConnection);
    EXPECT_EQ(link->storeSlotSize(kModule, kStore, kSlot, &value), aErrConnection);
    EXPECT_EQ(link->loadStoreSlot(kModule, kStore, kSlot, buffer, 4), aErrConnection);
    EXPECT_EQ(link->unloadStoreSlot(kModule, kStore, kSlot, buffer, 8, &count), aErrConnection);
    EXPECT_EQ(link->getFactoryData(kModule, 1, buffer, sizeof buffer, &count), aErrConnection);
    EXPECT_EQ(link->setFactoryData(kModule, 1, buffer, 3), aErrConnection);
}

}  // namespace
