// The list command: one table of packages per platform, or the listing as one JSON document.
#pragma once

#include "repo/repo_context.hpp"
#include "util/error.hpp"
#include "util/external_sort.hpp"

// How the listing is shown.
enum class ListingForm { Tables, Json };

// Lists the packages of the selection (listPackageVersions) and prints one table per platform, its
// rows sorted by package name, then an empty line when any platform is left. With ListingForm::Json
// it also loads their digests from the checksum list (getListMd5) and writes the listing's JSON
// document (listingDocument) to documentFd instead, and nothing else. A listing that outgrows
// the limits' memory is sorted through scratch files in the temporary directory (the tables by
// walkSortedVersions, the document by writeSortedListing, its lines then in the document's
// order). Returns the first failure, before any table line or byte of the document (but for a
// read error of a scratch file).
[[nodiscard]] Status list(const RepoContext& repo, ListingForm form, int documentFd = -1,
                          SortLimits limits = {});
