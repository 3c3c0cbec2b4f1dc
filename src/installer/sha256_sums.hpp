// SHA256SUMS: the SHA-256 companion of the output directory's MD5SUMS, in the same line format
// ("<digest> <base name>\n"), written when the user asks for it (--sha256).
#pragma once

#include <string>

#include "util/error.hpp"

// Appends the line "<sha256 of path> <base name of path>\n" to checksumPath (created, mode 0644
// before the umask, when absent; earlier lines stay). Returns the digest's error, or
// "Error create sha256 file <path>: <cause>" / "Writing to <path>" when the file cannot take the
// line.
[[nodiscard]] Status appendSha256Line(const std::string& path, const std::string& checksumPath);
