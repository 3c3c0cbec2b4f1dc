// The list command: one table of packages per platform, or the listing as one JSON document.
#pragma once

#include "state/run_state.hpp"

// Lists the packages of the selection (listPackages) and, when print is set, prints one table
// per platform, its rows sorted by package name, then an empty line when any platform is
// left. Every failure ends the run.
void list(RunState& state, bool print);

// Lists the packages of the selection (listPackages), loads their digests from the checksum
// list (getListMd5) and writes the listing's JSON document (listingDocument) to fd, and
// nothing else. Every failure ends the run before any byte of the document is written.
void listJson(RunState& state, int fd);
