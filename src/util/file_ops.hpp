// The two file primitives the installer builder relies on: copying a regular file to a path
// and appending one file to the end of another, both streamed (the append copies inside the
// kernel where the file systems allow it).
#pragma once

#include <cstdint>
#include <string>

#include "util/error.hpp"
#include "util/md5.hpp"

// Copies the regular file src (symbolic links followed) to dst, created or truncated, and
// returns the number of bytes copied; every byte copied is also added to digest when one is
// given. A source that is missing, not a regular file ("<src> is not a regular file"),
// unreadable or the same file as dst leaves dst untouched.
[[nodiscard]] Result<std::int64_t> copyFile(const std::string& src, const std::string& dst,
                                            Md5* digest = nullptr);

// Appends the whole content of src to the end of the existing file target. Returns
// "Error opening files for append" when either path cannot be examined (target never created).
[[nodiscard]] Status appendToFile(const std::string& src, const std::string& target);
