// Free space on the file system that holds a path.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.hpp"

struct FreeSpace {
    std::string measuredAt;  // the directory asked: the path itself or its nearest existing parent
    bool exists = false;     // the path itself exists
    bool isDirectory = false;
    std::uint64_t bytes = 0;  // what an unprivileged user may still write there
};

// Returns the free space where path lies, or would lie once made: of path when it exists, else
// of its nearest existing ancestor (for a relative path the climb ends at "."). Returns the
// system's error of the status or file-system query.
[[nodiscard]] Result<FreeSpace> freeSpaceFor(const std::string& path);
