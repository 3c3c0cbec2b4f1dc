// The JSON listing of more packages than memory should hold: the sorted packages of a
// PathListing made into the listing's document, their digests found through scratch files.
#pragma once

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
