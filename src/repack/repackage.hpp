// The repackage command: managed installers built from the repository's current stub and
// packages, carrying the management files of an installer that a management server issued.
#pragma once

#include <ctime>
#include <string>

#include "state/run_state.hpp"

// Returns the name of a platform's managed installer in state.outDir:
// "LinuxInstaller.<platform>.<arch word>.<product in lower case>.<YYYYMMDDhhmm>", the
// timestamp being `when` in local time (in UTC with a source date). The kind never shows in it.
std::string managedInstallerName(const RunState& state, const std::string& platform,
                                 std::time_t when);

// Returns the name of the combined managed installer in state.outDir:
// "LinuxInstaller.COMBINED_<kind>.<product in lower case>.<YYYYMMDDhhmm>".
std::string combinedManagedInstallerName(const RunState& state, std::time_t when);

// Builds the managed installers into state.outDir from the installer at installerPath: one
// per platform, or one combined installer with state.uber, each announced on its own line.
// Every failure ends the run; an installer without management files only gives a warning,
// and its kind stays "Unknown". A dry run (state.dryRun) unpacks the given installer straight
// into the temporary directory, without a copy, reads the two lists and prints the plan
// (printInstallerPlan) instead of fetching and building.
void repackage(RunState& state, const std::string& installerPath);
