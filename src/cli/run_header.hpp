// The run header: the block of labelled lines that names the command and its selection
// before the command starts.
#pragma once

#include <string>

#include "cli/commands.hpp"

class Console;

// Prints the run header on standard output: "Command :   " always, then the installer, the
// output directory, the temporary directory, the repository, the platforms with the
// architecture, and the product, each only where the run has or needs it.
void printRunHeader(Console& console, const CommandRow& command, const std::string& installerPath,
                    const RunDirs& dirs, const Selection& selection, const Verbosity& level);
