// The download command: unmanaged installers (stub, packages and placeholder management
// files), one per platform of the listing or one combined installer for all of them.
#pragma once

#include <ctime>
#include <string>

#include "state/run_state.hpp"

// Returns the name of a platform's unmanaged installer in state.outDir:
// "LinuxInstaller_unmanaged.<platform>.<arch word>.<product in lower case>.<YYYYMMDDhhmm>",
// the timestamp being `when` in local time (in UTC with a source date).
std::string unmanagedInstallerName(const RunState& state, const std::string& platform,
                                   std::time_t when);

// Returns the name of the combined installer in state.outDir:
// "LinuxInstaller.COMBINED_unmanaged.<product in lower case>.<YYYYMMDDhhmm>".
std::string combinedInstallerName(const RunState& state, std::time_t when);

// Downloads and checks the packages and the stub, writes the management files and builds the
// installers (state.uber: one for all platforms), announcing each by name whatever quiet
// says. With no platform listed, only a combined build makes an installer. A dry run
// (state.dryRun) reads the two lists and prints the plan instead (printInstallerPlan).
// Failures end the run.
void unmanaged(RunState& state);
