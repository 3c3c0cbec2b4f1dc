// Fetching one repository file into one local file, with retries on server errors and the MD5
// of what was written.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.hpp"

struct RunState;

// Fetches url into localPath and returns the lower-case hex MD5 of the bytes written. The file
// is created or truncated only when a 200 answer arrives; 5xx answers are retried
// (downloadRetryCount times, waiting 1 s, 2 s, ... after each) and no request is made when the
// count is negative. Transport failures and other statuses are not retried.
[[nodiscard]] Result<std::string> downloadFile(RunState& state, const std::string& localPath,
                                               const std::string& url);
