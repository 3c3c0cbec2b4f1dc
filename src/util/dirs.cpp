// Directory helpers.
#include "util/dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

#include "util/fd_io.hpp"
#include "util/path.hpp"

namespace {

// A name collision this many times in a row means something other than bad luck.
constexpr int kMaxNameDraws = 10000;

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

Result<std::string> makeUniqueDir(std::string_view parent, std::string_view prefix) {
    std::random_device seed;
    std::mt19937 draw(seed());
    std::uniform_int_distribution<std::uint32_t> number;
    int err = EEXIST;
    std::string candidate;
    for (int tries = 0; tries < kMaxNameDraws && err == EEXIST; ++tries) {
        candidate = joinPath(parent, std::string(prefix) + std::to_string(number(draw)));
        err = ::mkdir(candidate.c_str(), 0700) == 0 ? 0 : errno;
    }
    if (err == 0) return candidate;
    if (err == EEXIST) candidate = joinPath(parent, std::string(prefix) + "*");
    return fail(sysError("mkdir", candidate, err));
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
