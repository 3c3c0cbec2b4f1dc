// Reading repository files from a local directory.
#include "net/local_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "util/fd_io.hpp"
#include "util/md5.hpp"
#include "util/path.hpp"
#include "util/progress_line.hpp"

namespace {

constexpr std::string_view kFileScheme = "file://";

// Returns the directory an address names.
std::string directoryOf(const std::string& address) {
    // Any other address is returned unchanged, so open still has to check that it is absolute.
    if (address.rfind(kFileScheme, 0) == 0) return address.substr(kFileScheme.size());
    return address;
}

// Returns the limit of a file by its name: the catalog and the lists are small.
std::int64_t limitOf(std::string_view relative) {
    // Only the base name decides, so a file with one of these names in any subdirectory gets the
    // smaller list limit.
    const std::string name = baseName(relative);
    if (name == "releaseinfo.json" || name == "latest.txt" || name == "md5.txt")
        return kMaxLocalListSize;
    return kMaxLocalFileSize;
}

}  // namespace

bool isLocalAddress(const std::string& address) {
    return (!address.empty() && address[0] == '/') || address.rfind(kFileScheme, 0) == 0;
}

std::string trimAddress(const std::string& address) {
    std::string trimmed = address;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    return trimmed;
}

// address_ keeps the trimmed form for matching URLs, while root_ is the realpath-resolved
// directory used for containment checks.
Result<LocalTree> LocalTree::open(const std::string& address) {
    const std::string trimmed = trimAddress(address);
    const std::string dir = directoryOf(trimmed);
    if (dir.empty() || dir[0] != '/')
        return fail("mirror " + address + ": a local mirror is an absolute directory path");
    char resolved[PATH_MAX];
    // realpath resolves symbolic links, so the root checked below is the real directory.
    if (::realpath(dir.c_str(), resolved) == nullptr)
        return fail("mirror " + address + ": " + sysError("open", dir, errno).text);
    struct stat st {};
    if (::stat(resolved, &st) != 0) return fail(sysError("stat", resolved, errno));
    if (!S_ISDIR(st.st_mode)) return fail("mirror " + address + ": " + dir + " is not a directory");
    if (std::string_view(resolved) == "/" || trimmed == "/" || trimmed == "file:///")
        return fail("mirror " + address + ": the root directory cannot be a mirror");
    return LocalTree(trimmed, resolved);
}

// The appended "/" keeps "/srv/m2/x" from being counted inside "/srv/m".
bool LocalTree::holds(const std::string& url) const { return url.rfind(address_ + "/", 0) == 0; }

Result<std::string> LocalTree::relativeOf(const std::string& url) const {
    if (!holds(url)) return fail("mirror " + address_ + ": " + url + " lies outside the mirror");
    // "/srv/m//a/b" gives "a/b" once the extra slashes are stripped; an empty result or any parent
    // element is refused.
    std::string relative = url.substr(address_.size() + 1);
    while (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
    if (relative.empty() || hasParentElement(relative))
        return fail("mirror " + address_ + ": refused path " + relative);
    return relative;
}

Result<LocalTree::Opened> LocalTree::openFile(const std::string& url) const {
    auto relative = relativeOf(url);
    if (!relative) return passOn(relative);
    const std::string where = "mirror " + address_ + ": ";
    const std::string path = root_ + "/" + *relative;
    // The path is resolved first, so a symbolic link inside the mirror that points outside it is
    // caught by the prefix check below.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        return fail(where + sysError("open", *relative, errno).text);
    const std::string_view target(resolved);
    if (target.rfind(root_ + "/", 0) != 0)
        return fail(where + *relative + " resolves outside the mirror");
    const int fd = openRetrying(resolved, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(where + sysError("open", *relative, errno).text);
    struct stat st {};
    // Directories, devices and other non-regular files are refused; the descriptor is closed on
    // each failing path.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(where + *relative + " is not a regular file");
    }
    // The size is checked against the name's limit before any byte is read.
    if (st.st_size > limitOf(*relative)) {
        ::close(fd);
        return fail(where + *relative + " is larger than " + std::to_string(limitOf(*relative)) +
                    " bytes");
    }
    return Opened{fd, st.st_size, *relative};
}

// Opens the file only to run the same checks as a copy would, then closes it.
Result<std::int64_t> LocalTree::sizeOf(const std::string& url) const {
    auto opened = openFile(url);
    if (!opened) return passOn(opened);
    ::close(opened->fd);
    return opened->size;
}

// Copies the file to localPath, truncating any earlier content, and returns the MD5 hex of the
// bytes copied; cancellation is checked before each read and removes the partial output.
Result<std::string> LocalTree::copyOut(const std::string& url, const std::string& localPath,
                                       ProgressLine* progress,
                                       const std::function<bool()>& cancelled) const {
    auto opened = openFile(url);
    if (!opened) return passOn(opened);
    UniqueFd in(opened->fd);
    UniqueFd out(openRetrying(localPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out.ok()) return fail(sysError("open", localPath, errno));
    if (progress != nullptr) progress->expect(opened->size);
    Md5 md5;
    std::int64_t total = 0;
    // A 128 KiB buffer, 1 << 17 bytes.
    std::string buf(std::size_t{1} << 17, '\0');
    while (true) {
        if (cancelled && cancelled()) {
            out.reset();
            (void)::unlink(localPath.c_str());
            return fail("cancelled");
        }
        const ssize_t n = readSome(in.get(), buf.data(), buf.size());
        if (n < 0)
            return fail("mirror " + address_ + ": " +
                        sysError("read", opened->relative, errno).text);
        if (n == 0) break;
        total += n;
        // A file that grows while it is read is held to the same limit.
        if (total > limitOf(opened->relative))
            return fail("mirror " + address_ + ": " + opened->relative + " is larger than " +
                        std::to_string(limitOf(opened->relative)) + " bytes");
        const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        (void)md5.update(chunk);
        if (int err = writeAll(out.get(), chunk.data(), chunk.size()); err != 0)
            return fail(sysError("write", localPath, err));
        if (progress != nullptr) progress->add(n);
    }
    // A failing close is reported, since a write error may only surface there.
    if (int err = out.close(CloseEintr::Ignored); err != 0)
        return fail(sysError("close", localPath, err));
    return md5.hex();
}
