#include "PrintableText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Text from a server reaches the terminal without any control character or stray byte that
// could start an escape sequence; printable text, UTF-8 included, is unchanged.
TEST(Printable, ReplacesControlsAndMalformedBytesOnly) {
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "1.2.3 beta-4", "1.2.3 beta-4"},
        {"token", "eyJhbGciOi.eyJmZWF0dXJlcyI6.c2lnbmF0dXJl-_", "eyJhbGciOi.eyJmZWF0dXJlcyI6.c2lnbmF0dXJl-_"},
        {"escape sequence", "1.0\x1b]2;owned\x07\x1b[2J", "1.0?]2;owned??[2J"},
        {"line controls", "a\rb\nc\td\x7f", "a?b?c?d?"},
        {"nul", std::string("a\0b", 3), "a?b"},
        {"utf-8 kept", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x94\xa7",
         "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x94\xa7"},
        {"c1 control", "x\xc2\x9b" "2Jy", "x?2Jy"},
        {"lone 8-bit csi", "x\x9b" "2J", "x?2J"},
        {"cut sequence", "x\xe2\x82", "x??"},
        {"overlong escape", "\xc0\x9b", "??"},
        {"surrogate", "\xed\xa0\x80", "???"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(_printable(c.text), c.shown) << c.name;
}

// Several lines keep their line feeds; everything else within a line is made printable.
TEST(PrintableLines, KeepsLineFeedsOnly) {
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"one line", "error: internal", "error: internal"},
        {"lines", "ok\n101\nFW\n", "ok\n101\nFW\n"},
        {"escape within a line", "a\x1b[2J\nb\r\n", "a?[2J\nb?\n"},
        {"no final line feed", "x\ny\x07", "x\ny?"},
        {"empty lines", "\n\n", "\n\n"},
        {"utf-8 kept, c1 replaced", "\xe2\x82\xac\n\xc2\x9b", "\xe2\x82\xac\n?"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(_printable_lines(c.text), c.shown) << c.name;
}

}  // namespace
