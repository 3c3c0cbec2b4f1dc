// The build loop that the download and repackage commands share: one installer per platform
// of the listing, or one combined installer for all of them, each announced by name.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "installer/build_context.hpp"
#include "util/error.hpp"

// What differs between the commands that build installers.
struct InstallerSet {
    std::string stubPath;
    std::vector<std::string> managementFiles;  // names in the temporary directory, in every bundle
    // The verbose line shown before a platform's installer is built.
    std::function<std::string(const std::string& platform)> platformNotice;
    // The installer's path, with its time stamp taken from `when`.
    std::function<std::string(const std::string& platform, std::time_t when)> platformPath;
    std::function<std::string(std::time_t when)> combinedPath;
    // The text before the path on the line that announces a built installer.
    std::function<std::string(const std::string& platform)> platformLabel;
    std::string combinedLabel;
};

// The order in which the listing's platforms, and each platform's packages, are taken.
enum class WalkOrder {
    Table,   // the hash walk of the package table, which no input fixes
    Sorted,  // by name: the same for the same listing, as reproducible builds need
};

// One installer of a build: its platform, or the combined installer of every platform, and
// its packages in bundle order.
struct InstallerContents {
    bool combined = false;
    std::string platform;  // empty for the combined installer
    std::vector<std::shared_ptr<const Package>> packages;
};

// How many installers a build makes.
enum class Grouping {
    PerPlatform,  // one per platform
    Combined,     // one holding every platform's packages (--uber)
};

// Returns the installers a build makes from packageTable: one per platform, or one combined
// installer holding every platform's packages, platform after platform (also when no platform
// is left).
std::vector<InstallerContents> groupInstallers(const PackageTable& packageTable, Grouping grouping,
                                               WalkOrder order);

// Returns the record of the installer at path that holds contents, without its size and
// digests: its platforms (for the combined installer every platform of packageTable, sorted)
// and its packages.
InstallerRecord installerRecord(const PackageTable& packageTable, const InstallerContents& contents,
                                const std::string& path);

// Builds one installer per platform of the build's package table (its packages and the
// management files), or with uber one combined installer holding the packages of every
// platform, platform after platform, then the management files. Each is announced on its own
// line whatever quiet says. With a source date the walk is sorted, the management files take
// that time and every installer is named after it. With records, each installer goes there
// once announced. Returns the first build failure.
[[nodiscard]] Status buildInstallers(const BuildContext& build, const InstallerSet& set);

// Returns the grouping that the uber setting asks for.
Grouping groupingOf(const Settings& settings);
