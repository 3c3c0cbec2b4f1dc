// Working, output and temporary directories, and their clean-up.
#include "cli/workdirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "util/fd_io.hpp"
#include "util/path.hpp"

namespace {

constexpr const char* kDefaultOutDirName = "REZURazeduv";

// A name collision this many times in a row means something other than bad luck.
constexpr int kMaxTempNameDraws = 10000;

}  // namespace

Result<std::string> currentDir(const char* pwd) {
    struct stat dot {};
    if (stat(".", &dot) != 0) return fail("getwd: " + errnoText(errno));
    if (pwd != nullptr && pwd[0] == '/') {
        struct stat named {};
        if (stat(pwd, &named) == 0 && named.st_dev == dot.st_dev && named.st_ino == dot.st_ino)
            return std::string(pwd);
    }
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return fail("getwd: " + errnoText(errno));
    std::string dir = cwd;
    std::free(cwd);
    return dir;
}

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

    struct stat st {};
    // Only a missing output directory is made; a failure shows up when the temporary
    // directory cannot be made inside it.
    if (stat(state.outDir.c_str(), &st) != 0 && errno == ENOENT)
        (void)mkdir(state.outDir.c_str(), 0755);

    std::random_device seed;
    std::mt19937 draw(seed());
    std::uniform_int_distribution<std::uint32_t> number;
    int err = EEXIST;
    std::string candidate;
    for (int tries = 0; tries < kMaxTempNameDraws && err == EEXIST; ++tries) {
        candidate = joinPath(state.outDir, state.tempDirPrefix + std::to_string(number(draw)));
        err = mkdir(candidate.c_str(), 0700) == 0 ? 0 : errno;
    }
    if (err != 0) {
        state.tempDir.clear();
        if (err == EEXIST) candidate = joinPath(state.outDir, state.tempDirPrefix + "*");
        return fail("getTempDir: mkdir error: " + sysError("mkdir", candidate, err).text + "\n");
    }
    state.tempDir = candidate;
    return state.tempDir;
}

void cleanup(RunState& state) {
    struct stat st {};
    if (!state.tempDir.empty() && !state.debug && stat(state.tempDir.c_str(), &st) == 0) {
        if (state.verbose) std::printf("Cleaning up tempdir %s\n", state.tempDir.c_str());
        // The extract command leaves its result in the temporary directory.
        if (state.commandKind != 3) {
            std::error_code ignored;
            std::filesystem::remove_all(state.tempDir, ignored);
        }
    }
    auto empty = isDirEmpty(state.outDir);
    if (empty && *empty) (void)rmdir(state.outDir.c_str());
}

Result<bool> isDirEmpty(const std::string& path) {
    const int fd = openRetrying(path, O_RDONLY);
    if (fd < 0) return fail(sysError("open", path, errno));
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        close(fd);
        return fail(sysError("readdirent", path, err));
    }
    Result<bool> result = true;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) result = fail(sysError("readdirent", path, errno));
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        result = false;
        break;
    }
    closedir(dir);
    return result;
}
