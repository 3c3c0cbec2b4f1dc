// The list command: one table of packages per platform.
#pragma once

#include "state/run_state.hpp"

// Lists the packages of the selection (listPackages) and, when print is set, prints one table
// per platform, its rows sorted by package name, then an empty line when any platform is
// left. Every failure ends the run.
void list(RunState& state, bool print);
