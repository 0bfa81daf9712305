// Numbers in the simulator programs' options, read strictly.

#include "SimNumbers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

// The limit is inclusive, so "254" passes a limit of 254 and "255" does not. Base 0 lets the
// prefix choose the base, as strtoull does, so "010" is 8 under base 0 and 10 under base 10.
TEST(SimNumbers, ParseWholeNumberTakesTheWholeTextWithinTheLimit) {
    const struct {
        std::string text;
        int base;
        uint64_t limit;
        // This flag says whether the parse is accepted. `value` is compared only for accepted
        // cases.
        bool good;
        uint64_t value;
    } cases[] = {
        {"254", 10, 254, true, 254},
        {"255", 10, 254, false, 0},              // over the limit
        {"0", 10, 1, true, 0},
        {"ff", 16, 0xFFFFFFFF, true, 0xFF},
        {"0x1F", 0, 0xFFFFFFFF, true, 0x1F},     // C notation
        {"010", 0, 100, true, 8},                // C notation: octal
        {"010", 10, 100, true, 10},
        {"18446744073709551615", 10, UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", 10, UINT64_MAX, false, 0},  // out of range
        {"", 10, 100, false, 0},
        {"-1", 10, UINT64_MAX, false, 0},        // strtoull would wrap it round
        {"+1", 10, 100, false, 0},
        {" 1", 10, 100, false, 0},
        {"1 ", 10, 100, false, 0},               // something after it
        {"12ab", 10, 10000, false, 0},
        {"0x", 0, 100, false, 0},
    };
    for (const auto& c : cases) {
        // None of the accepted cases yields 77, so a refused parse that still wrote to the output
        // would show up here.
        uint64_t value = 77;
        EXPECT_EQ(sim::ParseWholeNumber(c.text, c.base, c.limit, &value), c.good) << c.text;
        EXPECT_EQ(value, c.good ? c.value : 77u) << c.text;  // untouched when refused
    }
}

// Exactly four comma-separated fields are accepted, each of which may use C notation such as "0x2"
// and must fit in 32 bits. Three or five fields, an empty field, a negative number or 4294967296
// are all refused.
TEST(SimNumbers, ParseFourWordsTakesExactlyFour32BitWords) {
    using Words = std::array<uint32_t, 4>;
    const struct {
        std::string text;
        bool good;
        Words words;
    } cases[] = {
        {"1,0x2,3,4294967295", true, {1, 2, 3, 0xFFFFFFFF}},
        {"0,0,0,0", true, {0, 0, 0, 0}},
        {"1,2,3", false, {}},
        {"1,2,3,4,5", false, {}},
        {"1,2,3,4294967296", false, {}},
        {"1,,3,4", false, {}},
        {"1,2,3,-4", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        Words words{};
        EXPECT_EQ(sim::ParseFourWords(c.text, &words), c.good) << c.text;
        // The array is compared only for accepted text. After a refusal, whatever the parser left
        // in it goes unchecked.
        if (c.good) {
            EXPECT_EQ(words, c.words) << c.text;
        }
    }
}

}  // namespace
