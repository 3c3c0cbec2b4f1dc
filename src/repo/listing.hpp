// The package listing: reads the repository's index of current packages (latest.txt) and keeps
// the packages of the chosen release, platforms and architecture family in a package table.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "repo/repo_context.hpp"
#include "state/package.hpp"
#include "util/error.hpp"
#include "util/external_sort.hpp"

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

// The tables of the list command as read within bounds: the VersionTable while it holds no
// more than the limits' memory, else every package line it kept in a sorter (records of
// platform, name and version, in the order of PathListing::sorted) and, in the table, every
// platform with its architecture word and no versions: the same platforms inserted in the
// same order, so that the table is walked in the same order. The platforms with fewer than two
// packages are then still there.
struct VersionListing {
    VersionTable table;
    std::unique_ptr<ExternalSorter> sorted;  // null while everything fits in the table
};

// Reads the index as listPackageVersions does, with the same notices and errors; past the
// limits' memory its packages go to a sorter in the temporary directory (see VersionListing),
// whose write error ends the reading.
[[nodiscard]] Result<VersionListing> listPackageVersions(const RepoContext& repo,
                                                         SortLimits limits);

// A digest of the checksum list as the JSON listing keeps it: 16 bytes for the usual 32
// lower-case hex digits, the text itself for any other.
class PackedDigest {
  public:
    // Keeps text; the empty text is no digest.
    void assign(std::string_view text);
    // Returns the digest's text, or "" when there is none.
    [[nodiscard]] std::string text() const;

  private:
    std::array<unsigned char, 16> bytes_{};
    bool packed_ = false;
    std::unique_ptr<std::string> other_;  // a digest that is not 32 lower-case hex digits
};

// One package of the JSON listing, kept small: its name is the key it is kept under, its file
// name the last element of its path, its version read from that file name, its architecture
// word its platform's.
struct ListedPackage {
    std::string url_path;
    PackedDigest md5;
};

// What the JSON listing keeps of one platform.
struct PlatformListing {
    std::string archStr;
    std::unordered_map<std::string, ListedPackage> packages;
};

// Platform directory name -> its packages; filled in the order of a PackageTable (the same keys
// inserted in the same order), so that it is walked in the same order.
using ListingTable = std::unordered_map<std::string, PlatformListing>;

// Reads the index as listPackages does, with the same notices, dropped platforms and errors,
// keeping of each package only its path (the digests come later, from fillDigests).
[[nodiscard]] Result<ListingTable> listPackagePaths(const RepoContext& repo);

// The JSON listing as read within bounds: the compact table while it holds no more than the
// limits' memory, else every package line it kept in a sorter, in the order of platform and
// package name, the last line of each such pair last (the table is then empty and the
// platforms with fewer than two packages are still there).
struct PathListing {
    ListingTable table;
    std::unique_ptr<ExternalSorter> sorted;  // null while everything fits in the table
};

// Returns a record of PathListing::sorted or VersionListing::sorted, made of the fields
// platform, name and text (the package's path or version).
[[nodiscard]] std::string sortedPackageRecord(std::string_view platform, std::string_view name,
                                              std::string_view text);

// Reads the index as listPackagePaths does, with the same notices and errors; past the limits'
// memory its packages go to a sorter in the temporary directory (see PathListing), whose
// write error ends the reading.
[[nodiscard]] Result<PathListing> listPackagePaths(const RepoContext& repo, SortLimits limits);

// Returns the file name of an index path: what follows its last "/", or the whole path.
inline std::string_view fileNameOfPath(std::string_view path) {
    return path.substr(path.rfind('/') + 1);
}

// What a package file name says about its package.
struct PackageFileName {
    std::string name;     // leading run of a-z, "-" and "_", trailing "-" and "_" removed
    std::string version;  // first run of four dot-delimited decimal numbers, or empty
};

// Returns the package name and version read from a file name; either may be empty (a name
// that starts with a digit, a capital or a dot has the empty package name).
PackageFileName splitPackageFileName(std::string_view fileName);
