// The run's working, output and temporary directories: finding the working directory,
// making the output directory and a fresh temporary directory inside it, and removing what
// is left at the end of a run.
#pragma once

#include <optional>
#include <string>

#include "state/run_dirs.hpp"
#include "state/settings.hpp"
#include "util/error.hpp"

class Console;

// Where the temporary directory goes: inside the output directory, or for a dry run (which
// makes neither) in the system's directory for temporary files.
enum class TempDirPlace { InOutputDir, SystemTemp };

// What getTempDir made: the directories as far as it got, and its error.
struct TempDirs {
    RunDirs dirs;
    std::optional<Error> error;
};

// Makes the run's directories: the working directory, the output directory (`outdir` when
// given, else "REZURazeduv" in the working directory, created one level deep when missing)
// and a new temporary directory (prefix + random decimal, mode 0700) inside it. With
// TempDirPlace::SystemTemp the output directory is not made and the temporary directory is
// "veqlpkg-dry-run" + random decimal in TMPDIR (an absolute path) or /tmp. On failure tempDir
// stays empty and the error is "getTempDir: mkdir error: ..." with an empty line below it, or
// the working directory's error with the line "getwd: error ..." as its trace.
[[nodiscard]] TempDirs getTempDir(const std::string& outdir, const std::string& tempDirPrefix,
                                  TempDirPlace place);

// Marks the temporary directory as this process's, so that a later run can tell it from one a
// killed run left; without the marker (a failure) no other run ever removes it.
void markTempDir(const RunDirs& dirs);

// Which leftovers of killed runs removeLeftovers looks for: "<outDirPrefix><digits>" in the
// output directory (none when empty) and "<workDirPrefix><digits>" in the working directory.
struct LeftoverKinds {
    std::string outDirPrefix;
    std::string workDirPrefix;
};

// Removes the directories of kinds whose marker names a process that is gone, never anything
// else, and with level.verbose names each on console's standard error.
void removeLeftovers(const RunDirs& dirs, const LeftoverKinds& kinds, Console& console,
                     Verbosity level);

// Whether cleanup tells of a temporary directory it could not remove.
enum class RemovalReport { OnStderr, Silent };

// What the clean-up removes and how it tells.
struct CleanupPlan {
    RunDirs dirs;
    Verbosity level;           // debug keeps the temporary directory; verbose tells of it
    bool keepTempDir = false;  // the command's result lies there (extract)
    bool outDirMade = true;    // false for a dry run, which neither made nor used it
};

// Removes the temporary directory (unless debugging, or when the plan keeps it), however deep
// its tree, and then the output directory when it is empty (only when the run made it). A
// temporary directory that stays is reported on console's standard error ("veqlpkg: cannot
// remove the temporary directory <path>: <reason>") unless report is Silent. Never fails;
// safe to run twice.
void cleanup(const CleanupPlan& plan, Console& console,
             RemovalReport report = RemovalReport::OnStderr);
