// The one time a reproducible build stamps on everything it makes, read from the
// SOURCE_DATE_EPOCH value of the environment.
#pragma once

#include <cstdint>
#include <optional>

#include "util/error.hpp"

// The latest time a build can carry: a gzip header holds 32 bits of seconds.
inline constexpr std::int64_t kLatestSourceDate = 0xFFFFFFFF;

// Returns the seconds since 1970 that a SOURCE_DATE_EPOCH value names, nullopt when the
// variable is unset (null) or empty. Only decimal digits up to kLatestSourceDate are a time;
// anything else is the error "Invalid SOURCE_DATE_EPOCH: <quoted value> (...)".
[[nodiscard]] Result<std::optional<std::int64_t>> parseSourceDateEpoch(const char* value);
