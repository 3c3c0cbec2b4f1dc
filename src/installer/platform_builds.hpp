// The build loop that the download and repackage commands share: one installer per platform
// of the listing, or one combined installer for all of them, each announced by name.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "state/run_state.hpp"
#include "util/error.hpp"

// What differs between the commands that build installers.
struct InstallerSet {
    std::string stubPath;
    std::vector<std::string> managementFiles;  // names in state.tempDir, added to every bundle
    // The verbose line shown before a platform's installer is built.
    std::function<std::string(const std::string& platform)> platformNotice;
    // The installer's path, with its time stamp taken from `when`.
    std::function<std::string(const std::string& platform, std::time_t when)> platformPath;
    std::function<std::string(std::time_t when)> combinedPath;
    // The text before the path on the line that announces a built installer.
    std::function<std::string(const std::string& platform)> platformLabel;
    std::string combinedLabel;
};

// Builds one installer per platform of state.packageTable (its packages and the management
// files), or with state.uber one combined installer holding the packages of every platform,
// platform after platform, then the management files. Each is announced on its own line
// whatever quiet says. Returns the first build failure.
[[nodiscard]] Status buildInstallers(RunState& state, const InstallerSet& set);
