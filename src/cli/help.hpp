// The help text and the catalog summary shown in it (text form) and written into the
// documentation page (HTML-table form), with the alias checks the summary relies on.
#pragma once

#include <string>

#include "state/run_state.hpp"

// Prints the help text with the catalog summary to standard output; loads the catalog first
// when none is loaded (ignoring the load's result). A platform that breaks an alias rule is
// fatal.
void usage(RunState& state);

// Returns the whole summary section, or "" when the catalog holds no release.
std::string productsAndPlatformsString(RunState& state, bool html);

// Returns the rows of every release with its aliases (in HTML: a table).
std::string availableReleases(RunState& state, bool html);

// Returns the rows of the latest release's platforms (in HTML: a table); alias rules are fatal.
std::string availablePlatformsForLatestRelease(RunState& state, bool html);

// Returns the rows of the frozen platforms with their releases (in HTML: a table).
std::string olderPlatformSupport(RunState& state, bool html);

// Returns one platform's row (in HTML left open after the aliases cell). Fatal when the
// platform has no catalog entry of that exact name or its first alias is not its name.
std::string formatPlatStr(RunState& state, const std::string& name, bool html);
