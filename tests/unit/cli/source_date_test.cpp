/*
 * Runs parseSourceDateEpoch over a table of environment values: unset or empty is valid with no
 * seconds, plain decimal digits up to 4294967295 are taken, and signs, blanks, newlines,
 * fractions, hex, words and out-of-range values are refused with an error.
 */
#include "cli/source_date.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

TEST(SourceDateEpoch, TakesDecimalSecondsThatAGzipHeaderHoldsAndRefusesTheRest) {
    const struct {
        const char* value;
        std::optional<std::int64_t> seconds;
        bool valid;
    } cases[] = {
        {nullptr, std::nullopt, true},
        {"", std::nullopt, true},
        {"0", 0, true},
        {"1700000000", 1700000000, true},
        {"0001700000000", std::nullopt, false},  // more than ten digits
        {"4294967295", 4294967295, true},
        {"4294967296", std::nullopt, false},
        {"99999999999999999999", std::nullopt, false},
        {"-1", std::nullopt, false},
        {"+5", std::nullopt, false},
        {" 5", std::nullopt, false},
        {"5\n", std::nullopt, false},
        {"1.5", std::nullopt, false},
        {"0x10", std::nullopt, false},
        {"now", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        auto parsed = parseSourceDateEpoch(c.value);
        // Validity is checked first, so the error branch reads only refused values.
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(*parsed, c.seconds);
        } else {
            // rfind at position 0 is a prefix test: the error text must start with this prefix.
            EXPECT_EQ(parsed.error().text.rfind("Invalid SOURCE_DATE_EPOCH: \"", 0), 0u)
                << parsed.error().text;
        }
    }
}
