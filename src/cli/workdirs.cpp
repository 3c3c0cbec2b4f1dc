// Working, output and temporary directories, and their clean-up.
#include "cli/workdirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "util/console.hpp"
#include "util/dirs.hpp"
#include "util/path.hpp"
#include "util/run_owner.hpp"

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

TempDirs getTempDir(const std::string& outdir, const std::string& tempDirPrefix,
                    TempDirPlace place) {
    TempDirs made;
    RunDirs& dirs = made.dirs;
    auto wd = currentDir(std::getenv("PWD"));
    if (!wd) {
        made.error = wd.error();
        made.error->trace = "getwd: error " + wd.error().text + "\n";
        return made;
    }
    dirs.workDir = *wd;
    dirs.outDir = outdir.empty()     ? joinPath(dirs.workDir, kDefaultOutDirName)
                  : outdir[0] == '/' ? cleanPath(outdir)
                                     : joinPath(dirs.workDir, outdir);

    const auto mkdirError = [&made](const Error& cause) {
        made.error = Error{"getTempDir: mkdir error: " + cause.message(), {""}};
        return made;
    };
    if (place == TempDirPlace::SystemTemp) {
        // A dry run leaves the output directory as it is: not even made, nor used for its
        // temporary directory.
        auto temp = makeUniqueDir(systemTempDir(), kDryRunPrefix);
        if (!temp) return mkdirError(temp.error());
        dirs.tempDir = *temp;
        return made;
    }

    struct stat st {};
    // Only a missing output directory is made; a failure shows up when the temporary
    // directory cannot be made inside it.
    if (stat(dirs.outDir.c_str(), &st) != 0 && errno == ENOENT)
        (void)mkdir(dirs.outDir.c_str(), 0755);

    auto temp = makeUniqueDir(dirs.outDir, tempDirPrefix);
    if (!temp) return mkdirError(temp.error());
    dirs.tempDir = *temp;
    return made;
}

void markTempDir(const RunDirs& dirs) {
    if (dirs.tempDir.empty()) return;
    if (auto owner = processIdentity(::getpid())) (void)writeOwnerMarker(dirs.tempDir, *owner);
}

void removeLeftovers(const RunDirs& dirs, const LeftoverKinds& kinds, Console& console,
                     Verbosity level) {
    std::vector<std::string> removed;
    if (!kinds.outDirPrefix.empty() && !dirs.outDir.empty())
        removed = removeAbandonedDirs(dirs.outDir, kinds.outDirPrefix);
    if (!kinds.workDirPrefix.empty() && !dirs.workDir.empty()) {
        for (std::string& path : removeAbandonedDirs(dirs.workDir, kinds.workDirPrefix))
            removed.push_back(std::move(path));
    }
    if (!level.verbose) return;
    for (const std::string& path : removed)
        console.err("veqlpkg: removed " + path + " (left by a run that ended)\n");
}

void cleanup(const CleanupPlan& plan, Console& console, RemovalReport report) {
    const RunDirs& dirs = plan.dirs;
    struct stat st {};
    if (!dirs.tempDir.empty() && !plan.level.debug && stat(dirs.tempDir.c_str(), &st) == 0) {
        if (plan.level.verbose) console.out("Cleaning up tempdir " + dirs.tempDir + "\n");
        if (!plan.keepTempDir) {
            // It may hold copies of the customer's credential files: a failure is told.
            if (auto removed = removeTree(dirs.tempDir);
                !removed && report == RemovalReport::OnStderr) {
                console.err("veqlpkg: cannot remove the temporary directory " + dirs.tempDir +
                            ": " + removed.error().message() + "\n");
            }
        }
    }
    if (!plan.outDirMade || dirs.outDir.empty()) return;
    auto empty = isDirEmpty(dirs.outDir);
    if (empty && *empty) (void)rmdir(dirs.outDir.c_str());
}
