// The package download: lists the packages, loads their expected digests and fetches every
// package file once into the temporary directory (or names the cache entry that holds it),
// checking each file it fetched against its digest.
#pragma once

#include "repo/checksums.hpp"
#include "repo/repo_context.hpp"
#include "util/error.hpp"

// How the packages are fetched.
struct DownloadOptions {
    int jobs = 1;         // files fetched at once
    bool uber = false;    // one combined installer takes them all: a file name must not differ
    bool sha256 = false;  // each file fetched has its SHA-256 taken as it arrives (Package::sha256)
};

// Reads the two lists, fetches every package of the listing into the temporary directory under
// its file name, checks the digest of each file it fetched, and prints a table per platform
// and a summary (unless quiet); returns the lists, each package's size filled in. A file
// already present (one that another platform listed too) is neither fetched nor counted again.
// A file the download cache holds is not copied: its packages name the entry
// (Package::cacheEntry), which the bundle writer checks against the digest as it bundles it.
// Returns the first failure: of the listing or the checksum list, of a fetch, or "MD5 mismatch
// for package: <file>" (also for a package without a digest).
[[nodiscard]] Result<RepoLists> download(const RepoContext& repo, const DownloadOptions& options);
