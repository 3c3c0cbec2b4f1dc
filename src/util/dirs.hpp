// Directories on the file system: the current directory, uniquely named new directories and
// the emptiness check.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

// Returns the current directory: `pwd` (the PWD variable) when it is absolute and names the
// same directory as ".", otherwise the system's answer; the error is "getwd: <reason>".
[[nodiscard]] Result<std::string> currentDir(const char* pwd);

// Makes a new directory (mode 0700 before the umask) named prefix followed by a random decimal
// number inside parent, drawing another number while the name exists, and returns its path.
// The error is the system's "mkdir <path>: <reason>", the path ending in "<prefix>*" when every
// name drawn was taken.
[[nodiscard]] Result<std::string> makeUniqueDir(std::string_view parent, std::string_view prefix);

// Returns true when path is a directory without entries; an error when it cannot be opened
// or read (a path that is not a directory included).
[[nodiscard]] Result<bool> isDirEmpty(const std::string& path);
