// The run's working, output and temporary directories: finding the working directory,
// making the output directory and a fresh temporary directory inside it, and removing what
// is left at the end of a run.
#pragma once

#include <string>

#include "util/error.hpp"
#include "state/run_state.hpp"

// Returns the path of a new temporary directory (state.tempDirPrefix + random decimal, mode
// 0700) inside the output directory: `outdir` when given, else "REZURazeduv" in the working
// directory, created one level deep when missing. Sets workDir, outDir, outDirGiven and
// tempDir; on failure tempDir stays empty and the error is "getTempDir: mkdir error: ...\n".
[[nodiscard]] Result<std::string> getTempDir(RunState& state, const std::string& outdir);

// Removes the temporary directory (unless --debug, or for extract, whose result it holds) and
// then the output directory when it is empty. Never fails; safe to run twice.
void cleanup(RunState& state);

// Returns true when path is a directory without entries; an error when it cannot be opened
// or read (a path that is not a directory included).
[[nodiscard]] Result<bool> isDirEmpty(const std::string& path);

// Returns the current directory: `pwd` (the PWD variable) when it is absolute and names the
// same directory as ".", otherwise the system's answer; the error is "getwd: <reason>".
[[nodiscard]] Result<std::string> currentDir(const char* pwd);
