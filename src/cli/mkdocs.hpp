// The documentation page update: replacing the "Products and Platforms" section of a
// Markdown page with HTML tables built from the loaded catalog, in place.
#pragma once

#include <string>

#include "state/run_state.hpp"

// Rewrites the section from the "## Products and Platforms" line up to the "## Examples"
// line of file and ends the run (ExitRequest{0}). A page without both markers in that order
// (the first line never counts) is refused, unchanged, through the fatal path; a read error
// ends with a log line; alias rule breaks and write failures are fatal.
[[noreturn]] void updateMkdocsFileAndExit(RunState& state, const std::string& file);
