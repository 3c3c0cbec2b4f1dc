// The documentation page update: replacing the "Products and Platforms" section of a
// Markdown page with HTML tables built from the loaded catalog.
#pragma once

#include <string>

#include "state/release_info.hpp"
#include "util/error.hpp"

class Console;

// Rewrites the section from the "## Products and Platforms" line up to the "## Examples"
// line of file with the summary of releaseInfo, telling of it on console; the run ends after
// it (status 0 on success). A page without both markers in
// that order (the first line never counts) is refused unchanged; a read error is returned as
// an error that ends with a log line; alias rule breaks and write failures are fatal errors.
// The new page is written to a file beside the page (its real file, when file is a symbolic
// link) with the page's permissions (and owner, when the run may set it), and renamed over it
// once complete: on any failure the page stays as it was and no file is left beside it.
[[nodiscard]] Status updateMkdocsFileAndExit(const Release_Info& releaseInfo,
                                             const std::string& file, Console& console);
