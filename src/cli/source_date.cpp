// Reading SOURCE_DATE_EPOCH.
#include "cli/source_date.hpp"

#include <string>
#include <string_view>

#include "util/text.hpp"

Result<std::optional<std::int64_t>> parseSourceDateEpoch(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    const std::string_view text(value);
    std::int64_t seconds = 0;
    // A value longer than ten digits is refused before any arithmetic. Ten digits stay below
    // 10^10, so seconds cannot overflow.
    bool valid = text.size() <= 10;
    for (char c : text) {
        if (!valid) break;
        valid = c >= '0' && c <= '9';
        seconds = seconds * 10 + (c - '0');
    }
    // For example, "4294967296" has ten digits but is one past kLatestSourceDate, so it is an
    // error.
    if (!valid || seconds > kLatestSourceDate) {
        return fail("Invalid SOURCE_DATE_EPOCH: " + quoteText(text) +
                    " (a whole number of seconds since 1970, at most " +
                    std::to_string(kLatestSourceDate) + ")");
    }
    return seconds;
}
