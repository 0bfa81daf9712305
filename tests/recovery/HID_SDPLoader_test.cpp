// The HID transport's reply parsing, and its refusal to start without the ROM's device (with
// hidapi's text for it). The
// transfer itself runs end to end against the emulated ROM on the emulated USB bus.

#include "HID_SDPLoader.h"

#include <gtest/gtest.h>

namespace {

TEST(HID_SDPLoaderReply, TheWordIsReadOnlyFromACompleteReply) {
    const struct { size_t size; size_t offset; bool found; uint32_t word; } rows[] = {
        {70, 0, true, 0x88888888}, {69, 0, false, 0}, {71, 0, false, 0},
        {70, 15, true, 0x00000000}, {70, 16, false, 0},
    };
    HID_SDPLoader hid(0x1FC9, 0x0130);
    for (const auto& row : rows) {
        std::vector<uint8_t> reply(row.size, 0);
        if (row.size >= 10) {
            reply[0] = 3;
            reply[5] = 4;
            for (int i = 6; i < 10; ++i) reply[size_t(i)] = 0x88;
        }
        uint32_t word = 0;
        EXPECT_EQ(hid.getDataFromBuffer(reply, row.offset, word), row.found) << row.size;
        EXPECT_EQ(word, row.word);
    }
}

TEST(HID_SDPLoaderInit, FailsWithoutTheDevice) {
    HID_SDPLoader hid(0x1FC9, 0x0130);
    EXPECT_EQ(hid.errorText(), "");
    EXPECT_FALSE(hid.init());
    // hidapi's own words for the failure reach the caller.
    EXPECT_NE(hid.errorText(), "");
    EXPECT_LT(hid.writeData({1, 5, 5}), 0);
    std::vector<uint8_t> buffer;
    EXPECT_LT(hid.readData(buffer, 0), 0);
}

}  // namespace
