// The locked checksum list.
#include "installer/checksum_list.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "util/path.hpp"
#include "util/text.hpp"

namespace {

constexpr mode_t kListMode = 0644;
constexpr std::size_t kReadChunk = 64 * 1024;

// Returns the directory part of path ("." for a bare name).
std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Waits for an exclusive flock on fd; returns 0 or the errno.
int lockExclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

Error writeError(const std::string& path, int err) {
    return Error{"Writing to " + path + ": " + errnoText(err)};
}

// Returns text without the lines that list name.
std::string withoutName(std::string_view text, std::string_view name, bool& found) {
    std::string kept;
    found = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(start, end - start);
        std::string_view bare = line;
        if (!bare.empty() && bare.back() == '\n') bare.remove_suffix(1);
        if (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
        if (checksumLineName(bare) == name) {
            found = true;
        } else {
            kept.append(line);
            if (kept.back() != '\n') kept += '\n';
        }
        start = end;
    }
    return kept;
}

}  // namespace

std::string_view checksumLineName(std::string_view line) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return {};
    std::string_view name = line.substr(blank + 1);
    if (!name.empty() && (name[0] == ' ' || name[0] == '*')) name.remove_prefix(1);
    return name;
}

Result<ChecksumList> ChecksumList::lock(const std::string& path, std::string_view kind) {
    // A run that rewrote the list renamed a new file over the one this run waited on: the
    // lock then belongs to the new file, and is taken again there.
    for (;;) {
        UniqueFd fd(openRetrying(path, O_RDWR | O_CREAT | O_NOFOLLOW, kListMode));
        if (!fd.ok()) {
            const int err = errno;
            std::string message = "Error create ";
            message.append(kind).append(" file ").append(path).append(": ");
            struct stat st {};
            if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                return fail(message.append(path).append(" is a symbolic link; it is not followed"));
            return fail(message.append(sysError("open", path, err).text));
        }
        if (const int err = lockExclusive(fd.get()); err != 0)
            return fail(sysError("flock", path, err));
        struct stat held {};
        struct stat named {};
        if (::fstat(fd.get(), &held) != 0) return fail(sysError("stat", path, errno));
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino)
            return ChecksumList(path, std::move(fd));
    }
}

Result<std::string> ChecksumList::contents() const {
    std::string text;
    std::vector<char> buf(kReadChunk);
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd_.get(), buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(sysError("read", path_, errno));
        if (n == 0) return text;
        text.append(buf.data(), static_cast<std::size_t>(n));
        at += n;
    }
}

Status ChecksumList::append(std::string_view line) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return fail(sysError("stat", path_, errno));
    if (::lseek(fd_.get(), st.st_size, SEEK_SET) < 0) return fail(writeError(path_, errno));
    if (const int err = writeAll(fd_.get(), line.data(), line.size()); err != 0) {
        // No torn line stays behind (a failed cut leaves nothing better to do).
        if (::ftruncate(fd_.get(), st.st_size) != 0) {
        }
        return fail(writeError(path_, err));
    }
    return {};
}

Status ChecksumList::rewrite(const std::string& text) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return fail(sysError("stat", path_, errno));
    // Built piece by piece: GCC 12 at -O3 warns falsely about "text" + std::string.
    std::string name = ".";
    name.append(baseName(path_)).append(".XXXXXX");
    std::string temp = joinPath(directoryOf(path_), name);
    UniqueFd fresh(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fresh.ok()) return fail(writeError(path_, errno));
    // Nobody else knows the new file yet: locked now, the lock carries over the rename.
    int err = lockExclusive(fresh.get());
    if (err == 0) err = writeAll(fresh.get(), text.data(), text.size());
    if (err == 0 && ::fchmod(fresh.get(), st.st_mode & 07777) != 0) err = errno;
    if (err == 0 && ::fsync(fresh.get()) != 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), path_.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return fail(writeError(path_, err));
    }
    fd_ = std::move(fresh);
    return {};
}

Status ChecksumList::put(std::string_view digest, std::string_view name) {
    auto text = contents();
    if (!text) return passOn(text);
    std::string line(digest);
    line.append(" ").append(name).append("\n");
    bool listed = false;
    std::string kept = withoutName(*text, name, listed);
    if (!listed) {
        // A list whose last line lacks its line feed gets one first.
        if (!text->empty() && text->back() != '\n') {
            std::string broken(1, '\n');  // not insert(0, ...): GCC 12 warns falsely at -O3
            broken.append(line);
            return append(broken);
        }
        return append(line);
    }
    return rewrite(kept + line);
}

Status ChecksumList::drop(std::string_view name) {
    auto text = contents();
    if (!text) return passOn(text);
    bool listed = false;
    std::string kept = withoutName(*text, name, listed);
    if (!listed) return {};
    return rewrite(kept);
}
