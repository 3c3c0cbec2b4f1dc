// The package listing: reads the repository's index of current packages (latest.txt) and keeps
// the packages of the chosen release, platforms and architecture family in a package table.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "repo/repo_context.hpp"
#include "state/package.hpp"
#include "util/error.hpp"

// Returns the packageTable read from the index at repoUrl + "/latest.txt" (fetched into the
// temporary directory) and prints the notices for selected platforms the release does not
// offer for the architecture. Platforms left with fewer than two packages are dropped. Returns
// the fetch's error, "Error opening <path>", a read error ("read <path>: <reason>"), or a
// failed catalog check.
[[nodiscard]] Result<PackageTable> listPackages(const RepoContext& repo);

// What the package tables of the list command show of one platform: its architecture word and
// each package's version by package name, sorted.
struct PlatformVersions {
    std::string archStr;
    std::map<std::string, std::string> versions;
};

// Platform directory name -> what its table shows; filled in the order of a PackageTable, so
// that it is walked in the same order.
using VersionTable = std::unordered_map<std::string, PlatformVersions>;

// Reads the index as listPackages does, with the same notices, dropped platforms and errors,
// keeping only what the tables of the list command print: a few bytes per package, and none per
// index line.
[[nodiscard]] Result<VersionTable> listPackageVersions(const RepoContext& repo);

// What a package file name says about its package.
struct PackageFileName {
    std::string name;     // leading run of a-z, "-" and "_", trailing "-" and "_" removed
    std::string version;  // first run of four dot-delimited decimal numbers, or empty
};

// Returns the package name and version read from a file name; either may be empty (a name
// that starts with a digit, a capital or a dot has the empty package name).
PackageFileName splitPackageFileName(std::string_view fileName);
