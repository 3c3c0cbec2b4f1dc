// The size of a repository file as the server announces it, asked without fetching the file.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.hpp"

struct RunState;

// Returns the size that the answer to a HEAD request for url announces, -1 when it names
// none. Server errors (5xx) are retried like downloads (downloadRetryCount times, waiting 1 s,
// 2 s, ... after each); any other status than 200 is the error "Response failed with status:
// <status> for <url>".
[[nodiscard]] Result<std::int64_t> remoteFileSize(RunState& state, const std::string& url);
