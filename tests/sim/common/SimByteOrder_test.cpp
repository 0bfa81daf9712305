// Big-endian reads and appends of the simulators.

#include "SimByteOrder.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SimByteOrder, ReadsMostSignificantByteFirst) {
    const uint8_t bytes[] = {0x89, 0xAB, 0xCD, 0xEF};
    // Both reads start at the same first byte, so the 16-bit read takes only 0x89 and 0xAB and
    // never the last two bytes.
    EXPECT_EQ(sim::ReadBigEndian16(bytes), 0x89ABu);
    EXPECT_EQ(sim::ReadBigEndian32(bytes), 0x89ABCDEFu);
}

TEST(SimByteOrder, AppendsTheLowBytesOfEachWidth) {
    struct Case {
        uint64_t value;
        size_t width;
        std::vector<uint8_t> expected;
    };
    // A width smaller than the value keeps only its low bytes, so 0x1234 at width 1 appends just
    // 0x34, and width 0 appends nothing.
    const Case cases[] = {
        {0x1234, 1, {0x34}},
        {0xABCD, 2, {0xAB, 0xCD}},
        {0x89ABCDEF, 4, {0x89, 0xAB, 0xCD, 0xEF}},
        {0x0102030405060708, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
        {0xFF, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out{0x55};  // appended after what is there
        sim::AppendBigEndian(out, c.value, c.width);
        std::vector<uint8_t> expected{0x55};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        // The width in the message tells which case of the loop failed.
        EXPECT_EQ(out, expected) << "width " << c.width;
    }
}

TEST(SimByteOrder, AppendedValuesReadBack) {
    std::vector<uint8_t> out;
    sim::AppendBigEndian(out, 0xFEDCBA98, 4);
    // This second value lands at offset 4, right after the first. The reads at offsets 0 and 4
    // show that consecutive appends neither overlap nor leave gaps.
    sim::AppendBigEndian(out, 0x8001, 2);
    EXPECT_EQ(sim::ReadBigEndian32(out.data()), 0xFEDCBA98u);
    EXPECT_EQ(sim::ReadBigEndian16(out.data() + 4), 0x8001u);
}

}  // namespace
