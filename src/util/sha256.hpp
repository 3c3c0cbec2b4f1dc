// SHA-256 digests of files, streamed, as lower-case hex.
#pragma once

#include <string>

#include "util/error.hpp"

// Returns the SHA-256 of the file at path as 64 lower-case hex digits, or the system's error
// of the open or a read.
[[nodiscard]] Result<std::string> sha256OfFile(const std::string& path);
