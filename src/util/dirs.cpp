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
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "util/fd_io.hpp"
#include "util/path.hpp"

namespace {

// A name collision this many times in a row means something other than bad luck.
constexpr int kMaxNameDraws = 10000;

}  // namespace

// Compares the device and inode of pwd and "."; a PWD that still names the current directory keeps
// its spelling, while a relative or stale one falls back to getcwd.
Result<std::string> currentDir(const char* pwd) {
    struct stat dot {};
    if (stat(".", &dot) != 0) return fail("getwd: " + errnoText(errno));
    if (pwd != nullptr && pwd[0] == '/') {
        struct stat named {};
        if (stat(pwd, &named) == 0 && named.st_dev == dot.st_dev && named.st_ino == dot.st_ino)
            return std::string(pwd);
    }
    // Given a null buffer and size zero, getcwd allocates the result, which is copied and then
    // freed below.
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return fail("getwd: " + errnoText(errno));
    std::string dir = cwd;
    std::free(cwd);
    return dir;
}

Result<std::string> makeUniqueDir(std::string_view parent, std::string_view prefix) {
    std::random_device seed;
    // A Mersenne Twister seeded from random_device draws full 32-bit numbers for the names.
    std::mt19937 draw(seed());
    std::uniform_int_distribution<std::uint32_t> number;
    int err = EEXIST;
    std::string candidate;
    // Loops only while mkdir answers EEXIST, for at most kMaxNameDraws draws; any other error
    // stops the loop at once.
    for (int tries = 0; tries < kMaxNameDraws && err == EEXIST; ++tries) {
        candidate = joinPath(parent, std::string(prefix) + std::to_string(number(draw)));
        err = ::mkdir(candidate.c_str(), 0700) == 0 ? 0 : errno;
    }
    if (err == 0) return candidate;
    // When every draw collided, the message names the pattern "<prefix>*" rather than the last
    // candidate.
    if (err == EEXIST) candidate = joinPath(parent, std::string(prefix) + "*");
    return fail(sysError("mkdir", candidate, err));
}

Result<bool> isDirEmpty(const std::string& path) {
    // O_NONBLOCK: even with O_DIRECTORY, no open may wait on a named pipe.
    const int fd = openRetrying(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (fd < 0) return fail(sysError("open", path, errno));
    // Once fdopendir succeeds, closedir closes the descriptor, so fd is closed by hand only when
    // fdopendir fails.
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        close(fd);
        return fail(sysError("readdirent", path, err));
    }
    Result<bool> result = true;
    for (;;) {
        // errno is cleared before each readdir because a null return means either the end or an
        // error, and only errno tells them apart.
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) result = fail(sysError("readdirent", path, errno));
            break;
        }
        // Skips "." and ".."; the first other entry makes the answer false.
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        result = false;
        break;
    }
    closedir(dir);
    return result;
}

namespace {

// One open directory of a removal walk, and its name in the directory above it.
struct OpenDir {
    DIR* stream;
    std::string name;
};

// The removal walk's open directories, from the top of the tree down; all closed at the end.
struct OpenDirs {
    // levels[0] is the top directory with an empty name; each later level was opened inside the
    // one before it.
    std::vector<OpenDir> levels;
    OpenDirs() = default;
    OpenDirs(const OpenDirs&) = delete;
    OpenDirs& operator=(const OpenDirs&) = delete;
    ~OpenDirs() {
        for (OpenDir& level : levels) ::closedir(level.stream);
    }

    // The path of an entry of the deepest open directory, for messages.
    std::string pathOf(const std::string& top, std::string_view name) const {
        std::string path = top;
        // Starts at 1 because the top has no name here and is spelled by top: with top "/t",
        // levels "", "a", "b" and name "f", the result is "/t/a/b/f".
        for (std::size_t i = 1; i < levels.size(); ++i) path += "/" + levels[i].name;
        return path + "/" + std::string(name);
    }
};

// Moves directory name of dirFd to a new name in the top directory; returns 0 or the errno.
int moveUnder(int dirFd, const char* name, int topFd, std::uint64_t& counter) {
    // counter persists through the whole walk, so the names .removing.0, .removing.1 and so on
    // keep growing across calls instead of retrying numbers already used.
    for (int tries = 0; tries < 1000; ++tries) {
        const std::string fresh = ".removing." + std::to_string(counter++);
        // With RENAME_NOREPLACE a taken name fails with EEXIST instead of being replaced, and the
        // loop draws the next number.
        if (::renameat2(dirFd, name, topFd, fresh.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno == EEXIST) continue;
        // EINVAL or ENOSYS is read as the flag being unsupported; any other error is returned
        // unchanged.
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // A file system without RENAME_NOREPLACE: the name is checked first instead.
        struct stat st {};
        // An existing fresh name is skipped; otherwise a plain rename is tried once, and its
        // result is returned.
        if (::fstatat(topFd, fresh.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        return ::renameat(dirFd, name, topFd, fresh.c_str()) == 0 ? 0 : errno;
    }
    // After 1000 names taken in a row, it gives up with EEXIST.
    return EEXIST;
}

}  // namespace

Status removeTree(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link at path is unlinked as a file and its target
    // is left alone.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Status{} : fail(sysError("lstat", path, errno));
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return fail(sysError("unlink", path, errno));
        return {};
    }
    OpenDirs walk;
    {
        // O_NOFOLLOW makes the open fail on a symbolic link, so the walk never enters a link's
        // target.
        const int fd = openRetrying(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (fd < 0) return errno == ENOENT ? Status{} : fail(sysError("open", path, errno));
        DIR* stream = ::fdopendir(fd);
        if (stream == nullptr) {
            const int err = errno;
            ::close(fd);
            return fail(sysError("open", path, err));
        }
        // pathOf spells this empty-named level with path.
        walk.levels.push_back({stream, std::string()});
    }
    // The top directory's descriptor, the one moveUnder renames too-deep directories into.
    const int topFd = ::dirfd(walk.levels.front().stream);

    // Passes over the tree, each down to its leaves, until one removes nothing; the errors of
    // that last pass are the ones that keep the tree.
    std::optional<Error> passError;
    // Only the first error of a pass is kept.
    const auto note = [&passError](Error err) {
        if (!passError) passError = std::move(err);
    };
    std::uint64_t removed = 0;
    std::uint64_t removedBeforePass = 0;
    std::uint64_t movedNames = 0;
    // The walk is iterative: the deepest open directory is read one entry at a time, going down at
    // a subdirectory and back up at its end.
    for (;;) {
        DIR* stream = walk.levels.back().stream;
        const int fd = ::dirfd(stream);
        errno = 0;
        const dirent* entry = ::readdir(stream);
        // At the end of a directory, the top level ends a pass, while a child is closed and then
        // removed through its parent.
        if (entry == nullptr) {
            if (errno != 0) note(sysError("readdir", walk.pathOf(path, "."), errno));
            if (walk.levels.size() == 1) {
                // A pass that removed nothing ends the walk: removed still equal to
                // removedBeforePass, say 12 and 12, means nothing changed since the last rewind.
                if (removed == removedBeforePass) break;
                removedBeforePass = removed;
                // Errors are forgotten when each pass starts, so only the last pass's errors can
                // be reported.
                passError.reset();
                ::rewinddir(stream);
                continue;
            }
            // The name is moved out before pop_back destroys the level, and the child's stream is
            // closed before rmdir on it through the parent's descriptor.
            const std::string name = std::move(walk.levels.back().name);
            ::closedir(stream);
            walk.levels.pop_back();
            if (::unlinkat(::dirfd(walk.levels.back().stream), name.c_str(), AT_REMOVEDIR) == 0)
                ++removed;
            else if (errno != ENOENT)
                note(sysError("rmdir", walk.pathOf(path, name), errno));
            continue;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = entry->d_type == DT_DIR;
        // Where readdir leaves d_type unknown, fstatat without following links tells directories
        // from everything else.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat est {};
            if (::fstatat(fd, entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) note(sysError("lstat", walk.pathOf(path, name), errno));
                // An entry that vanished is skipped without a note; any other failure is noted and
                // the walk goes on.
                continue;
            }
            isDir = S_ISDIR(est.st_mode);
        }
        if (!isDir) {
            if (::unlinkat(fd, entry->d_name, 0) == 0)
                ++removed;
            else if (errno != ENOENT)
                note(sysError("unlink", walk.pathOf(path, name), errno));
            continue;
        }
        // At 16 open levels a directory is renamed into the top instead of opened; that counts as
        // a removal, so another pass follows and meets it there.
        if (walk.levels.size() >= kRemoveTreeDescriptors) {
            // Too deep for another descriptor: the top directory's next pass meets it there.
            if (const int err = moveUnder(fd, entry->d_name, topFd, movedNames); err == 0)
                ++removed;
            else if (err != ENOENT)
                note(sysError("rename", walk.pathOf(path, name), err));
            continue;
        }
        // O_CLOEXEC keeps the descriptor out of programs started by exec.
        const int child =
            ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            if (errno != ENOENT) note(sysError("open", walk.pathOf(path, name), errno));
            continue;
        }
        DIR* childStream = ::fdopendir(child);
        // The descriptor is still owned here when fdopendir fails, so it is closed by hand.
        if (childStream == nullptr) {
            note(sysError("open", walk.pathOf(path, name), errno));
            ::close(child);
            continue;
        }
        walk.levels.push_back({childStream, std::string(name)});
    }
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
    const Error rmdirError = sysError("rmdir", path, errno);
    // The first error of the last pass names what kept the tree, so it is reported in place of
    // rmdir's own error when there is one.
    return fail(passError ? *passError : rmdirError);
}
