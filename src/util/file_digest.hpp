// Digests of whole files (MD5, SHA-256), streamed through OpenSSL's digest interface, as
// lower-case hex.
#pragma once

#include <string>

#include "util/error.hpp"

// Returns the MD5 of the file at path as 32 lower-case hex digits, or the system's error of the
// open or a read ("md5 <path>: digest failed" when the library refuses).
[[nodiscard]] Result<std::string> md5OfFile(const std::string& path);

// Returns the SHA-256 of the file at path as 64 lower-case hex digits, with errors as md5OfFile.
[[nodiscard]] Result<std::string> sha256OfFile(const std::string& path);
