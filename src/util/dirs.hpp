// Directories on the file system: the current directory, uniquely named new directories, the
// emptiness check and the removal of a whole tree.
#pragma once

#include <cstddef>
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
// or read (a path that is not a directory included). A named pipe or a device at path is
// never opened for its content, so the check cannot wait for a writer.
[[nodiscard]] Result<bool> isDirEmpty(const std::string& path);

// The most descriptors removeTree holds at a time, whatever the depth of the tree.
inline constexpr std::size_t kRemoveTreeDescriptors = 16;

// Removes path and everything below it; symbolic links are removed, never followed. A
// directory deeper than the descriptors allow is first moved up under the top directory. Files
// that appear while it works are removed too, until a pass over the tree removes nothing more.
// Returns no error once path is gone (an absent path included), else the first failure, such
// as "unlink <path>: permission denied".
[[nodiscard]] Status removeTree(const std::string& path);
