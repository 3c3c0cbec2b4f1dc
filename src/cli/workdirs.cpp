// Working, output and temporary directories, and their clean-up.
#include "cli/workdirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/dirs.hpp"
#include "util/path.hpp"

namespace {

constexpr const char* kDefaultOutDirName = "REZURazeduv";
constexpr const char* kDryRunPrefix = "veqlpkg-dry-run";

// Returns the system's directory for temporary files: TMPDIR when it is an absolute path,
// else /tmp.
std::string systemTempDir() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && dir[0] == '/' ? cleanPath(dir) : "/tmp";
}

}  // namespace

Result<std::string> getTempDir(RunState& state, const std::string& outdir) {
    auto wd = currentDir(std::getenv("PWD"));
    if (!wd) {
        std::printf("getwd: error %s\n", wd.error().text.c_str());
        return fail(wd.error());
    }
    state.workDir = *wd;

    if (!outdir.empty()) {
        state.outDir = outdir[0] == '/' ? cleanPath(outdir) : joinPath(state.workDir, outdir);
        state.outDirGiven = true;
    } else {
        state.outDir = joinPath(state.workDir, kDefaultOutDirName);
    }

    if (state.dryRun) {
        // A dry run leaves the output directory as it is: not even made, nor used for its
        // temporary directory.
        const std::string parent = systemTempDir();
        auto made = makeUniqueDir(parent, kDryRunPrefix);
        if (!made) {
            state.tempDir.clear();
            return fail("getTempDir: mkdir error: " + made.error().text + "\n");
        }
        state.tempDir = *made;
        return state.tempDir;
    }

    struct stat st {};
    // Only a missing output directory is made; a failure shows up when the temporary
    // directory cannot be made inside it.
    if (stat(state.outDir.c_str(), &st) != 0 && errno == ENOENT)
        (void)mkdir(state.outDir.c_str(), 0755);

    auto made = makeUniqueDir(state.outDir, state.tempDirPrefix);
    if (!made) {
        state.tempDir.clear();
        return fail("getTempDir: mkdir error: " + made.error().text + "\n");
    }
    state.tempDir = *made;
    return state.tempDir;
}

void cleanup(RunState& state, RemovalReport report) {
    struct stat st {};
    if (!state.tempDir.empty() && !state.debug && stat(state.tempDir.c_str(), &st) == 0) {
        if (state.verbose) std::printf("Cleaning up tempdir %s\n", state.tempDir.c_str());
        // The extract command leaves its result in the temporary directory.
        if (state.commandKind != CommandKind::Extract) {
            // It may hold copies of the customer's credential files: a failure is told.
            if (auto removed = removeTree(state.tempDir);
                !removed && report == RemovalReport::OnStderr) {
                std::fflush(stdout);
                std::fprintf(stderr, "veqlpkg: cannot remove the temporary directory %s: %s\n",
                             state.tempDir.c_str(), removed.error().text.c_str());
            }
        }
    }
    if (state.dryRun) return;  // the output directory was neither made nor used
    auto empty = isDirEmpty(state.outDir);
    if (empty && *empty) (void)rmdir(state.outDir.c_str());
}
