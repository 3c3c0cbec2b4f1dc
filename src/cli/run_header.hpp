// The run header: the block of labelled lines that names the command and its selection
// before the command starts.
#pragma once

#include "state/run_state.hpp"

// Prints the run header on standard output: "Command :   " always, then the installer, the
// output directory, the temporary directory, the repository, the platforms with the
// architecture, and the product, each only where the run has or needs it.
void printRunHeader(const RunState& state);
