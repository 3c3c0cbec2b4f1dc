// The release catalog document: reading it into Release_Info, and the copy of it built into
// the program.
#pragma once

#include <string_view>

#include "state/release_info.hpp"
#include "util/error.hpp"

// Returns the catalog read from a JSON document (ReleasesMap left empty). Keys match exactly,
// else ignoring letter case, the last match winning; unknown keys are ignored; null or a
// missing key leaves a field empty; invalid JSON or a value of the wrong type fails.
[[nodiscard]] Result<Release_Info> readReleaseInfo(std::string_view json);

// Returns the built-in catalog document, byte for byte as stored in the source tree.
std::string_view builtinReleaseInfo();
