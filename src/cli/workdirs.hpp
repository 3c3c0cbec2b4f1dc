// The run's working, output and temporary directories: finding the working directory,
// making the output directory and a fresh temporary directory inside it, and removing what
// is left at the end of a run.
#pragma once

#include <string>

#include "state/run_state.hpp"
#include "util/error.hpp"

// Returns the path of a new temporary directory (state.tempDirPrefix + random decimal, mode
// 0700) inside the output directory: `outdir` when given, else "REZURazeduv" in the working
// directory, created one level deep when missing. A dry run (state.dryRun) makes neither: its
// temporary directory is "veqlpkg-dry-run" + random decimal in TMPDIR (an absolute path) or
// /tmp. Sets workDir, outDir, outDirGiven and tempDir; on failure tempDir stays empty and the
// error is "getTempDir: mkdir error: ...\n".
[[nodiscard]] Result<std::string> getTempDir(RunState& state, const std::string& outdir);

// Whether cleanup tells of a temporary directory it could not remove.
enum class RemovalReport { OnStderr, Silent };

// Removes the temporary directory (unless --debug, or for extract, whose result it holds),
// however deep its tree, and then the output directory when it is empty (never in a dry run,
// which did not make it). A temporary directory that stays is reported on standard error
// ("veqlpkg: cannot remove the temporary directory <path>: <reason>") unless report is Silent.
// Never fails; safe to run twice.
void cleanup(RunState& state, RemovalReport report = RemovalReport::OnStderr);
