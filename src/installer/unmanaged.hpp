// The download command: unmanaged installers (stub, packages and placeholder management
// files), one per platform of the listing or one combined installer for all of them.
#pragma once

#include <ctime>
#include <string>

#include "installer/build_context.hpp"
#include "util/error.hpp"

// Returns the name of a platform's unmanaged installer in the output directory:
// "LinuxInstaller_unmanaged.<platform>.<arch word>.<product in lower case>.<YYYYMMDDhhmm>",
// the timestamp being `when` in local time (in UTC with a source date).
std::string unmanagedInstallerName(const InstallerNaming& naming, const std::string& platform,
                                   std::time_t when);

// Returns the name of the combined installer in the output directory:
// "LinuxInstaller.COMBINED_unmanaged.<product in lower case>.<YYYYMMDDhhmm>".
std::string combinedInstallerName(const InstallerNaming& naming, std::time_t when);

// Downloads and checks the packages and the stub, writes the management files and builds the
// installers (uber: one for all platforms), announcing each by name whatever quiet says. With
// no platform listed, only a combined build makes an installer. A dry run reads the two lists
// and prints the plan instead (printInstallerPlan). Returns the first failure.
[[nodiscard]] Status unmanaged(const BuildRun& run);
