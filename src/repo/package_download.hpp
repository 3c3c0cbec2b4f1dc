// The package download: lists the packages, loads their expected digests and fetches every
// package file once into the temporary directory, checking each against its digest.
#pragma once

#include "state/run_state.hpp"
#include "util/error.hpp"

// Fetches every package of a fresh listing into state.tempDir under its file name, checks
// the digest of each file it fetched, and prints a table per platform and a summary (unless
// quiet). A file already present (one that another platform listed too) is neither fetched
// nor counted again. Returns the first failure: of the listing or the checksum list, of a
// fetch, or "MD5 mismatch for package: <file>" (also for a package without a digest).
[[nodiscard]] Status download(RunState& state);
