// The run's working, output and temporary directories: finding the working directory,
// making the output directory and a fresh temporary directory inside it, and removing what
// is left at the end of a run.
#pragma once

#include <string>

#include "state/run_state.hpp"
#include "util/error.hpp"

// Returns the path of a new temporary directory (state.tempDirPrefix + random decimal, mode
// 0700) inside the output directory: `outdir` when given, else "REZURazeduv" in the working
// directory, created one level deep when missing. Sets workDir, outDir, outDirGiven and
// tempDir; on failure tempDir stays empty and the error is "getTempDir: mkdir error: ...\n".
[[nodiscard]] Result<std::string> getTempDir(RunState& state, const std::string& outdir);

// Removes the temporary directory (unless --debug, or for extract, whose result it holds) and
// then the output directory when it is empty. Never fails; safe to run twice.
void cleanup(RunState& state);
