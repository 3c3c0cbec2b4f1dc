// The help text and the catalog summary shown in it (text form) and written into the
// documentation page (HTML-table form), with the alias checks the summary relies on.
#pragma once

#include <string>

#include "state/run_state.hpp"
#include "util/error.hpp"

// Prints the help text with the catalog summary to standard output. When no catalog is loaded
// it loads one first and shows whatever that leaves: after a failed download the built-in
// catalog, and the download's error is then returned so that the run ends with it. The
// load's other fatal errors and a platform that breaks an alias rule are returned before
// anything is printed.
[[nodiscard]] Status usage(RunState& state);

// Returns the whole summary section, or "" when the catalog holds no release.
[[nodiscard]] Result<std::string> productsAndPlatformsString(const RunState& state, bool html);

// Returns the rows of every release with its aliases (in HTML: a table).
std::string availableReleases(const RunState& state, bool html);

// Returns the rows of the latest release's platforms (in HTML: a table), or the alias error.
[[nodiscard]] Result<std::string> availablePlatformsForLatestRelease(const RunState& state,
                                                                     bool html);

// Returns the rows of the frozen platforms with their releases (in HTML: a table), or the
// alias error.
[[nodiscard]] Result<std::string> olderPlatformSupport(const RunState& state, bool html);

// Returns one platform's row (in HTML left open after the aliases cell). Fails when the
// platform has no catalog entry of that exact name or its first alias is not its name.
[[nodiscard]] Result<std::string> formatPlatStr(const RunState& state, const std::string& name,
                                                bool html);
