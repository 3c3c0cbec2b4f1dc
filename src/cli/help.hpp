// The help text and the catalog summary shown in it (text form) and written into the
// documentation page (HTML-table form), with the alias checks the summary relies on.
#pragma once

#include <string>

#include "state/release_info.hpp"
#include "util/error.hpp"

// The two forms of the catalog summary.
enum class SummaryForm { Text, Html };

// Returns the help page with the catalog summary of releaseInfo (none when it holds no
// release), or the error of a platform that breaks an alias rule.
[[nodiscard]] Result<std::string> usage(const Release_Info& releaseInfo);

// Returns the whole summary section, or "" when the catalog holds no release.
[[nodiscard]] Result<std::string> productsAndPlatformsString(const Release_Info& releaseInfo,
                                                             SummaryForm form);

// Returns the rows of every release with its aliases (in HTML: a table).
std::string availableReleases(const Release_Info& releaseInfo, SummaryForm form);

// Returns the rows of the latest release's platforms (in HTML: a table), or the alias error.
[[nodiscard]] Result<std::string> availablePlatformsForLatestRelease(
    const Release_Info& releaseInfo, SummaryForm form);

// Returns the rows of the frozen platforms with their releases (in HTML: a table), or the
// alias error.
[[nodiscard]] Result<std::string> olderPlatformSupport(const Release_Info& releaseInfo,
                                                       SummaryForm form);

// Returns one platform's row (in HTML left open after the aliases cell). Fails when the
// platform has no catalog entry of that exact name or its first alias is not its name.
[[nodiscard]] Result<std::string> formatPlatStr(const Release_Info& releaseInfo,
                                                const std::string& name, SummaryForm form);
