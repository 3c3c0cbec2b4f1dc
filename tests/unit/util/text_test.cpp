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
