// The repackage command: managed installers built from the repository's current stub and
// packages, carrying the management files of an installer that a management server issued.
#pragma once

#include <ctime>
#include <string>

#include "installer/build_context.hpp"
#include "util/error.hpp"

// Returns the name of a platform's managed installer in the output directory:
// "LinuxInstaller.<platform>.<arch word>.<product in lower case>.<YYYYMMDDhhmm>", the
// timestamp being `when` in local time (in UTC with a source date). The kind never shows in it.
std::string managedInstallerName(const InstallerNaming& naming, const std::string& platform,
                                 std::time_t when);

// Returns the name of the combined managed installer in the output directory:
// "LinuxInstaller.COMBINED_<kind>.<product in lower case>.<YYYYMMDDhhmm>".
std::string combinedManagedInstallerName(const InstallerNaming& naming,
                                         const std::string& credentialKind, std::time_t when);

// Builds the managed installers into the output directory from the installer at installerPath
// (the absolute path of the one the user gave): one per platform, or one combined installer
// with uber, each announced on its own line. Returns the first failure; an installer without
// management files only gives a warning, and its kind stays "Unknown". A dry run unpacks the given
// installer straight into the temporary directory, without a copy, reads the two lists and prints
// the plan (printInstallerPlan) instead of fetching and building.
[[nodiscard]] Status repackage(const BuildRun& run, const std::string& installerPath);
