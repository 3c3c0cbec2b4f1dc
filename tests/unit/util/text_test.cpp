/*
 * Checks the text helpers against tables of inputs and expected outputs: byte counts scaled by
 * 1024 in padded and plain forms, text split into lines, and outside text escaped for a terminal,
 * with and without quotes.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

TEST(FmtBytes, FormatsCountsInPowersOf1024) {
    struct Case {
        std::int64_t count;
        const char* padded;
        const char* plain;
    };
    // Counts under 1024 print whole, even negative ones; larger ones divide by 1024 per unit with
    // two decimals. 1048575 is 1023.999 KB, which rounds to 1024.00 and stays in KB. Padding fills
    // to six characters before the unit, so wider numbers get none.
    const Case cases[] = {
        {0, "     0 B", "0 B"},
        {1023, "  1023 B", "1023 B"},
        {-5, "    -5 B", "-5 B"},
        {1024, "  1.00 KB", "1.00 KB"},
        {1536, "  1.50 KB", "1.50 KB"},
        {1048575, "1024.00 KB", "1024.00 KB"},
        {1048576, "  1.00 MB", "1.00 MB"},
        {123456789, "117.74 MB", "117.74 MB"},
        {std::int64_t{1} << 40, "  1.00 TB", "1.00 TB"},
        {INT64_MAX, "  8.00 EB", "8.00 EB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmtBytes(c.count, true), c.padded) << c.count;
        EXPECT_EQ(fmtBytes(c.count, false), c.plain) << c.count;
    }
}

// A final line feed ends the last line instead of starting an empty one, so a\nb\n gives two lines
// and a lone \n gives one empty line.
TEST(TextLines, SplitsAtLineFeedsAndDropsACarriageReturnBeforeThem) {
    using Lines = std::vector<std::string_view>;
    const struct {
        std::string_view text;
        Lines lines;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"a\rb\r", {"a\rb"}},  // only the carriage return before a line feed or the end goes
    };
    for (const auto& c : cases) EXPECT_EQ(textLines(c.text), c.lines) << c.text;
}

// Outside text shown on a terminal: printable text stands as it is, anything that could move
// the cursor or hide a character is escaped, and a quoted form is marked by its quotes.
TEST(DisplayText, LeavesPrintableTextAndQuotesWhatATerminalWouldObey) {
    const struct {
        std::string text;
        std::string shown;
        std::string escaped;
    } cases[] = {
        {"agent-1.2.rpm", "agent-1.2.rpm", "agent-1.2.rpm"},
        {"caf\xc3\xa9 \"q\" a\\b", "caf\xc3\xa9 \"q\" a\\b", "caf\xc3\xa9 \"q\" a\\b"},
        {"", "", ""},
        {"\"x\"", "\"\\\"x\\\"\"", "\"x\""},
        {"a\rok\x1b[2K", "\"a\\rok\\x1b[2K\"", "a\\rok\\x1b[2K"},
        {std::string("k\0v", 3), "\"k\\x00v\"", "k\\x00v"},
        {"\x1b]52;c;Y3VybA==\x07", "\"\\x1b]52;c;Y3VybA==\\a\"", "\\x1b]52;c;Y3VybA==\\a"},
        {"n\nInstaller: x", "\"n\\nInstaller: x\"", "n\\nInstaller: x"},
        {"bad\xff\xc2", "\"bad\\xff\\xc2\"", "bad\\xff\\xc2"},
        {"\xc2\x9b"
         "2J \xe2\x80\xae",
         "\"\\u009b2J \\u202e\"", "\\u009b2J \\u202e"},
        {"q\"\x7f", "\"q\\\"\\x7f\"", "q\"\\x7f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(displayText(c.text), c.shown);
        EXPECT_EQ(escapeControls(c.text), c.escaped);
    }
}
