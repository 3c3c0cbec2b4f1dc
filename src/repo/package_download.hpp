// The package download: lists the packages, loads their expected digests and fetches every
// package file once into the temporary directory, checking each against its digest.
#pragma once

#include "state/run_state.hpp"

// Fetches every package of a fresh listing into state.tempDir under its file name, checks
// the digest of each file it fetched, and prints a table per platform and a summary (unless
// quiet). A file already present (one that another platform listed too) is neither fetched
// nor counted again. A failed fetch, a digest mismatch or a missing digest ends the run.
void download(RunState& state);
