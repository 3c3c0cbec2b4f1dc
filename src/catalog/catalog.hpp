// The release catalog: reading the catalog document into Release_Info, the built-in copy of
// the document, and the start-up load that fetches, copies or falls back to it.
#pragma once

#include <string>
#include <string_view>

#include "state/release_info.hpp"
#include "util/error.hpp"
#include "state/run_state.hpp"

// Loads the catalog into state.releaseInfo: from inputDir, from the source tree's copy when
// updating the documentation page (then hands over to the page update, which ends the run),
// or from the repository, falling back to the built-in document and then ending with help and
// a fatal error. Returns an error when a catalog list is empty or its work directory could
// not be removed; most other failures are fatal.
[[nodiscard]] Status loadReleaseInfo(RunState& state, bool debug, const std::string& mkdocsFile,
                                     const std::string& inputDir);

// Returns the catalog read from a JSON document (ReleasesMap left empty). Keys match exactly,
// else ignoring letter case, the last match winning; unknown keys are ignored; null or a
// missing key leaves a field empty; invalid JSON or a value of the wrong type fails.
[[nodiscard]] Result<Release_Info> readReleaseInfo(std::string_view json);

// Returns the built-in catalog document, byte for byte as stored in the source tree.
std::string_view builtinReleaseInfo();
