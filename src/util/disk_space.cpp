// Free space through statvfs.
#include "util/disk_space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "util/path.hpp"

Result<FreeSpace> freeSpaceFor(const std::string& path) {
    FreeSpace space;
    std::string at = cleanPath(path);
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
        space.exists = true;
        space.isDirectory = S_ISDIR(st.st_mode);
    } else {
        if (errno != ENOENT) return fail(sysError("stat", at, errno));
        // Climb to the directory that would hold the path once its missing parts are made.
        while (::stat(at.c_str(), &st) != 0) {
            if (errno != ENOENT || at == "/" || at == ".") return fail(sysError("stat", at, errno));
            const auto slash = at.rfind('/');
            at = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
        }
    }
    struct statvfs fs {};
    if (::statvfs(at.c_str(), &fs) != 0) return fail(sysError("statvfs", at, errno));
    space.measuredAt = at;
    // f_bavail counts the blocks free to unprivileged users in units of f_frsize, so their product
    // is the byte count.
    space.bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    return space;
}
