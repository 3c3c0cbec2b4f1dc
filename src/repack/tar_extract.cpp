// Tar extraction that never leaves its destination, and manifest detection.
#include "repack/tar_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "repack/tar_reader.hpp"
#include "util/console.hpp"
#include "util/fd_io.hpp"
#include "util/path.hpp"
#include "util/text.hpp"
#include "util/write_pipe.hpp"

namespace {

constexpr std::size_t kCopyBufferSize = 128 * 1024;
constexpr std::int64_t kPipedEntry = 1 << 20;  // entries this large are written on a thread
constexpr std::size_t kMaxManifestLine = 65536;

// Returns the components of name's target below the destination, with "." and empty
// elements dropped and ".." resolved; std::nullopt when a ".." climbs above the destination.
// A leading "/" only separates the name from the destination.
std::optional<std::vector<std::string>> componentsInside(std::string_view name) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        std::size_t next = name.find('/', pos);
        if (next == std::string_view::npos) next = name.size();
        const std::string_view part = name.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.emplace_back(part);
    }
    return parts;
}

Error refusal(const std::string& name) {
    return Error{"Refusing tar entry " + quoteText(name) +
                 ": it would be written outside the destination"};
}

bool isSymlinkAt(int dirfd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Where walking down to an entry's parent directory ended.
struct Walk {
    UniqueFd dir;          // the parent directory, when reached
    bool refused = false;  // a component is a symbolic link
    int err = 0;           // otherwise the errno that stopped the walk
    std::string op;        // and the operation and path it belongs to
    std::string path;
};

// The path of comps[0..count) below root, for messages.
std::string pathOf(const std::string& root, const std::vector<std::string>& comps,
                   std::size_t count) {
    std::string path = root;
    for (std::size_t i = 0; i < count; ++i) path += "/" + comps[i];
    return cleanPath(path);
}

// The destination, and the directory the previous entry was written to: entries usually
// come in tree order, so most walks start there instead of at the top.
struct Destination {
    int rootfd;
    const std::string& root;
    std::vector<std::string> lastParent;  // components of that directory below the destination
    UniqueFd lastParentFd;                // open on it; -1 when there is none
};

// Opens the directory that holds comps[count], starting at the destination and never
// following a symbolic link. With create, missing directories are made with permission 0755.
// Nothing in an extraction removes or replaces a directory once made, so a directory opened
// for an earlier entry still is the one its components name.
Walk openParent(Destination& dest, const std::vector<std::string>& comps, std::size_t count,
                bool create) {
    Walk walk;
    std::size_t i = 0;
    int from = dest.rootfd;
    const std::size_t known = dest.lastParent.size();
    if (dest.lastParentFd.get() >= 0 && known <= count &&
        std::equal(dest.lastParent.begin(), dest.lastParent.end(), comps.begin())) {
        i = known;
        from = dest.lastParentFd.get();
    }
    UniqueFd cur(::fcntl(from, F_DUPFD_CLOEXEC, 0));
    if (cur.get() < 0) {
        walk.err = errno;
        walk.op = "open";
        walk.path = pathOf(dest.root, comps, i);
        return walk;
    }
    for (; i < count; ++i) {
        const std::string& comp = comps[i];
        int fd = ::openat(cur.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(cur.get(), comp.c_str(), 0755) != 0 && errno != EEXIST) {
                walk.err = errno;
                walk.op = "mkdir";
                walk.path = pathOf(dest.root, comps, i + 1);
                return walk;
            }
            fd = ::openat(cur.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            const int err = errno;
            if (isSymlinkAt(cur.get(), comp)) {
                walk.refused = true;
                return walk;
            }
            walk.err = err;
            walk.op = create ? "mkdir" : "open";
            walk.path = pathOf(dest.root, comps, i + 1);
            return walk;
        }
        cur = UniqueFd(fd);
    }
    const int keep = ::fcntl(cur.get(), F_DUPFD_CLOEXEC, 0);
    if (keep >= 0) {
        dest.lastParent.assign(comps.begin(), comps.begin() + static_cast<std::ptrdiff_t>(count));
        dest.lastParentFd = UniqueFd(keep);
    }
    walk.dir = std::move(cur);
    return walk;
}

Status writeRegularFile(TarReader& reader, Destination& dest, const TarEntry& entry,
                        const std::vector<std::string>& comps, const std::string& target,
                        std::vector<char>& buffer, WritePipe& pipe) {
    if (comps.empty()) return fail(sysError("open", target, EISDIR));
    Walk walk = openParent(dest, comps, comps.size() - 1, false);
    if (walk.refused) return fail(refusal(entry.name));
    if (walk.err != 0) return fail(sysError("open", target, walk.err));

    const std::string& leaf = comps.back();
    // O_NONBLOCK keeps a named pipe that is already there from stalling the open.
    const int fd = ::openat(walk.dir.get(), leaf.c_str(),
                            O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                            static_cast<mode_t>(entry.mode & 0777));
    if (fd < 0) {
        const int err = errno;
        if (isSymlinkAt(walk.dir.get(), leaf)) return fail(refusal(entry.name));
        return fail(sysError("open", target, err));
    }
    UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(sysError("stat", target, errno));
    if (!S_ISREG(st.st_mode)) return fail(Error{"open " + target + ": not a regular file"});

    // A large entry is written on the pipe's thread while its next bytes decompress.
    if (Result<std::int64_t> copied = entry.size >= kPipedEntry
                                          ? copyToFdThrough(pipe, reader, fd, target)
                                          : copyToFd(reader, fd, target, buffer);
        !copied)
        return fail(copied.error());
    if (const int err = file.close(CloseEintr::Reported); err != 0)
        return fail(sysError("close", target, err));
    return {};
}

Status makeSymlink(const ExtractReport& report, Destination& dest, const TarEntry& entry,
                   const std::vector<std::string>& comps, const std::string& target) {
    int err = 0;
    if (comps.empty()) {
        err = EEXIST;  // the destination itself
    } else {
        Walk walk = openParent(dest, comps, comps.size() - 1, false);
        if (walk.refused) return fail(refusal(entry.name));
        if (walk.err != 0) {
            err = walk.err;
        } else if (::symlinkat(entry.linkName.c_str(), walk.dir.get(), comps.back().c_str()) != 0) {
            err = errno;
        }
    }
    if (err != 0 && report.verbose) {
        const std::string link = displayText(entry.linkName.c_str());
        report.console.out("Warning: Unable to create symlink " + link + " : symlink " + link +
                           " " + displayText(target.c_str()) + ": " + errnoText(err) + "\n");
    }
    return {};
}

Status makeDirectory(Destination& dest, const TarEntry& entry,
                     const std::vector<std::string>& comps, const std::string& target) {
    if (comps.empty()) return {};  // the destination itself exists
    Walk walk = openParent(dest, comps, comps.size() - 1, true);
    if (walk.refused) return fail(refusal(entry.name));
    if (walk.err != 0) return fail(sysError(walk.op, walk.path, walk.err));
    const std::string& leaf = comps.back();
    struct stat st {};
    if (::fstatat(walk.dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return {};  // anything there stays
    if (errno != ENOENT) return fail(sysError("mkdir", target, errno));
    if (::mkdirat(walk.dir.get(), leaf.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(sysError("mkdir", target, errno));
    return {};
}

}  // namespace

Status extractTar(const ExtractReport& report, const std::string& dir, ByteSource& stream) {
    UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return fail(sysError("open", dir, errno));
    Destination dest{root.get(), dir, {}, UniqueFd()};
    TarReader reader(stream);
    std::vector<char> buffer(kCopyBufferSize);
    WritePipe pipe;
    for (;;) {
        Result<std::optional<TarEntry>> next = reader.next();
        if (!next) return fail(next.error());
        if (!next->has_value()) return {};
        const TarEntry& entry = **next;

        const std::optional<std::vector<std::string>> comps = componentsInside(entry.name);
        if (!comps) return fail(refusal(entry.name));
        const std::string target = joinPath(dir, entry.name);

        Status done;
        switch (entry.type) {
            case '0':
                done = writeRegularFile(reader, dest, entry, *comps, target, buffer, pipe);
                break;
            case '2':
                done = makeSymlink(report, dest, entry, *comps, target);
                break;
            case '5':
                done = makeDirectory(dest, entry, *comps, target);
                break;
            default:
                return fail("Unknown tar header type " +
                            latin1ToUtf8(std::string_view(&entry.type, 1)) + " in " + entry.name);
        }
        if (!done) return done;
    }
}

bool isManifestFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    static constexpr std::string_view kNeedle = "proxy_host=";
    std::vector<char> buf(64 * 1024);
    std::string line;
    for (;;) {
        ssize_t got = readSome(fd.get(), buf.data(), buf.size());
        if (got < 0) return false;  // a read error ends the reading; a partial line is not judged
        if (got == 0) break;
        std::string_view chunk(buf.data(), static_cast<std::size_t>(got));
        while (!chunk.empty()) {
            const std::size_t nl = chunk.find('\n');
            line.append(chunk.substr(0, nl));
            if (line.size() >= kMaxManifestLine) return false;
            if (nl == std::string_view::npos) break;
            chunk.remove_prefix(nl + 1);
            if (line.find(kNeedle) != std::string::npos) return true;
            line.clear();
        }
    }
    return line.find(kNeedle) != std::string::npos;
}
