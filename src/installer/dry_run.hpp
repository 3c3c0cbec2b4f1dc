// Dry runs of the commands that build installers: the plan of what a real run would fetch and
// write, made from the package index, the checksum list and the sizes the server announces,
// and the free space where the installers would go. Nothing but the two lists is fetched and
// nothing is written outside the temporary directory.
#pragma once

#include "installer/platform_builds.hpp"
#include "util/error.hpp"

class Fetcher;

// Prints the plan of the installers that buildInstallers would make with set, in sorted order:
// per installer its path and what goes into it, each with its size (the stub and the packages
// as the server announces them to a HEAD request through fetcher, the management files as they
// lie in the temporary directory) and the total, then the output directory with its free space and
// the total of all installers. Returns the first failure: a size the server does not give (a status
// other than 200), or an output directory that is no directory or whose file system cannot be
// asked. With records, each planned installer goes there without size and digests.
[[nodiscard]] Status printInstallerPlan(const BuildContext& build, const Fetcher& fetcher,
                                        const InstallerSet& set);
