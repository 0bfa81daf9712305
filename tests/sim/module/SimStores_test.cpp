// The simulated module's stores and factory data, byte for byte, and their faults.

#include "SimStores.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "SimTestSupport.h"

namespace {

using namespace sim::tessaline;
using simtest::Bytes;
using simtest::Hex;

class SimStoresTest : public ::testing::Test {
  protected:
    void SetUp() override {
        module = std::make_unique<SimModule>();
        module->Attach(host.Sink());
        stores = SimStores::Install(*module);
        // Store 1, slot 2 gets the value 0x0120, answered to sub-code 01 as 01 20, and the three
        // bytes AA BB CC, whose size sub-code 02 gives as 00 03.
        stores->SetSlot(1, 2, 0x0120, {0xAA, 0xBB, 0xCC});
    }
    // This destroys the module here, ahead of the member destruction that would otherwise free
    // stores before it.
    void TearDown() override { module.reset(); }
    std::string Exchange(const std::string& hex) {
        return simtest::Exchange(*module, host, hex);
    }

    simtest::ByteRecorder host;
    std::unique_ptr<SimModule> module;
    std::shared_ptr<SimStores> stores;
};

TEST_F(SimStoresTest, SlotsThroughHandles) {
    EXPECT_EQ(Exchange("02 04 04 01 01 02"), "02 06 04 01 01 02 01 20");
    EXPECT_EQ(Exchange("02 04 04 02 01 02"), "02 06 04 02 01 02 00 03");
    EXPECT_EQ(Exchange("02 04 04 01 01 09"), "02 05 04 81 01 09 03");  // no such slot
    // Sub-code 03 opens slot 2 and hands back handle 01. Reads through 06 return the three bytes
    // first, then nothing past the handle once at the end.
    EXPECT_EQ(Exchange("02 04 04 03 01 02"), "02 05 04 03 01 02 01");
    EXPECT_EQ(Exchange("02 03 04 06 01"), "02 06 04 06 01 AA BB CC");
    EXPECT_EQ(Exchange("02 03 04 06 01"), "02 03 04 06 01");  // at the end
    // Writing to read handle 01 is refused, and so is closing it a second time. Each refusal has
    // the sub-code's top bit set (07 to 87, 08 to 88).
    EXPECT_EQ(Exchange("02 04 04 07 01 05"), "02 04 04 87 01 07");  // a read handle
    EXPECT_EQ(Exchange("02 03 04 08 01"), "02 04 04 08 01 00");
    EXPECT_EQ(Exchange("02 03 04 08 01"), "02 04 04 88 01 03");  // closed already
    // Sub-code 04 opens the slot for writing as handle 02. The write's reply byte 10 is F0 + 20 =
    // 0x110 cut to one byte.
    EXPECT_EQ(Exchange("02 04 04 04 01 02"), "02 05 04 04 01 02 02");
    EXPECT_EQ(Exchange("02 05 04 07 02 F0 20"), "02 04 04 07 02 10");  // sum modulo 256
    EXPECT_EQ(stores->SlotBytes(1, 2), Bytes("AA BB CC"));  // only the close stores it
    EXPECT_EQ(Exchange("02 03 04 08 02"), "02 04 04 08 02 00");
    EXPECT_EQ(stores->SlotBytes(1, 2), Bytes("F0 20"));
    EXPECT_EQ(stores->OpenHandles(), 0u);
}

// Faults are cleared before each case, so only one is active. Error with aErrBusy refuses with 05.
// Short drops the value's second byte, Long appends a 00 and raises the length to 07, and Silent
// sends no reply.
TEST_F(SimStoresTest, StoreFaults) {
    const struct {
        uint8_t subCode;
        SimStoreFault fault;
        const char* request;
        const char* reply;
    } cases[] = {
        {1, {SimStoreFault::Error, aErrBusy}, "02 04 04 01 01 02", "02 05 04 81 01 02 05"},
        {1, {SimStoreFault::Short, aErrNone}, "02 04 04 01 01 02", "02 05 04 01 01 02 01"},
        {1, {SimStoreFault::Long, aErrNone}, "02 04 04 01 01 02", "02 07 04 01 01 02 01 20 00"},
        {2, {SimStoreFault::Silent, aErrNone}, "02 04 04 02 01 02", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        stores->ClearFaults();
        stores->SetStoreFault(c.subCode, c.fault);
        EXPECT_EQ(Exchange(c.request), c.reply);
    }
    stores->ClearFaults();
    // With WrongChecksum on sub-code 7, the write of 01 02, whose sum is 03, is answered with 04.
    stores->SetStoreFault(7, {SimStoreFault::WrongChecksum, aErrNone});
    EXPECT_EQ(Exchange("02 04 04 04 01 02"), "02 05 04 04 01 02 01");
    EXPECT_EQ(Exchange("02 05 04 07 01 01 02"), "02 04 04 07 01 04");
}

// Reads of selectors 1 and 2 (41 and 42) return their data after the selector. Selector 3 is
// written in two packets, 53 with 01 02 and 13 with 03, and the 20 packet with count 03 stores all
// three bytes. A close whose count differs is refused with 80 0E and leaves selector 4 empty. The
// Read fault then refuses the read of selector 1 with 81 09.
TEST_F(SimStoresTest, FactoryDataPerSelector) {
    stores->SetFactoryData(1, Bytes("11 22 33"));
    stores->SetFactoryData(2, Bytes("44"));
    EXPECT_EQ(Exchange("02 02 5E 41"), "02 05 5E 01 11 22 33");
    EXPECT_EQ(Exchange("02 02 5E 01"), "02 02 5E 01");
    EXPECT_EQ(Exchange("02 04 5E 20 00 00"), "02 02 5E 00");
    EXPECT_EQ(Exchange("02 02 5E 42"), "02 03 5E 02 44");
    EXPECT_EQ(Exchange("02 04 5E 53 01 02"), "02 02 5E 03");
    EXPECT_EQ(Exchange("02 03 5E 13 03"), "02 02 5E 03");
    EXPECT_EQ(Exchange("02 04 5E 20 00 03"), "02 02 5E 00");
    EXPECT_EQ(stores->FactoryData(3), Bytes("01 02 03"));
    // A close whose count is not what was written stores nothing.
    EXPECT_EQ(Exchange("02 04 5E 54 09 09"), "02 02 5E 04");
    EXPECT_EQ(Exchange("02 04 5E 20 00 05"), "02 03 5E 80 0E");
    EXPECT_TRUE(stores->FactoryData(4).empty());
    stores->SetFactoryFault(SimFactoryPhase::Read, {SimStoreFault::Error, aErrRead});
    EXPECT_EQ(Exchange("02 02 5E 41"), "02 03 5E 81 09");
}

}  // namespace
