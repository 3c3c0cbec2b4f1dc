// Listings of more packages than memory should hold: the sorted packages of a PathListing
// made into the listing's document (their digests found through scratch files), and those of
// a VersionListing walked as the list command's tables.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "repo/listing.hpp"
#include "repo/repo_context.hpp"
#include "util/error.hpp"
#include "util/external_sort.hpp"

// Writes to fd the document of listing's sorted packages (PathListing::sorted: the last line
// of each platform and package name kept, the platforms with fewer than two packages dropped),
// byte for byte as writeListingDocument writes it for the table they stand for, after
// fillDigests' lines (in the document's order, not the table's). Its scratch files go to the
// temporary directory, within limits. Returns the errors of SortedDigestSearch and of
// writeListingDocument, or a scratch file's, before any byte of the document is written.
[[nodiscard]] Status writeSortedListing(const RepoContext& repo, PathListing& listing,
                                        SortLimits limits, int fd);

// Calls begin for each platform of listing.table, in the table's order, and row for each of
// its packages, sorted by name, from listing's sorted packages (VersionListing::sorted: the
// last line of each platform and package name kept); first drops from the table the
// platforms with fewer than two packages. The rows wait in a scratch file in the temporary
// directory. Returns a scratch file's error: a write error before any call.
[[nodiscard]] Status walkSortedVersions(
    const RepoContext& repo, VersionListing& listing,
    const std::function<void(const std::string& platform, const PlatformVersions& packages)>& begin,
    const std::function<void(std::string_view name, std::string_view version)>& row);
