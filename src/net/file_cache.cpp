// The download cache. Every path below the cache directory is reached through directory
// descriptors without following symbolic links, so a link planted in the cache cannot send a
// read or a write elsewhere.
#include "net/file_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "util/md5.hpp"

namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr std::size_t kMaxMetaBytes = 4096;
constexpr std::time_t kStaleTemporarySeconds = 24 * 60 * 60;
constexpr const char* kMetaSuffix = ".meta";
// How often a fetch waiting for another's partial file looks whether it is free.
constexpr auto kClaimPoll = std::chrono::milliseconds(50);

int openDirAt(int dirFd, const char* name, bool create) {
    if (create && ::mkdirat(dirFd, name, 0755) != 0 && errno != EEXIST) return -1;
    return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Returns a name that no other run picks: for temporary files beside their final name.
std::string temporaryName(std::string_view base) {
    static std::atomic<unsigned> counter{0};
    std::string name(".");
    name.append(base).append(".tmp").append(std::to_string(::getpid()));
    return name.append(".").append(std::to_string(counter.fetch_add(1)));
}

PartialMeta parseMeta(std::string_view text) {
    PartialMeta meta;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.rfind("validator ", 0) == 0) {
            meta.validator = std::string(line.substr(10));
        } else if (line.rfind("length ", 0) == 0) {
            std::string_view digits = line.substr(7);
            std::int64_t n = 0;
            bool ok = !digits.empty() && digits.size() <= 18;
            for (char c : digits) {
                if (c < '0' || c > '9') ok = false;
                if (ok) n = n * 10 + (c - '0');
            }
            meta.length = ok ? n : -1;
        }
    }
    // A validator must be one header value: never a line break or a control character.
    for (char c : meta.validator) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) meta.validator.clear();
    }
    return meta;
}

// Reads a small file below dirFd whole; empty when absent, unreadable or too large.
std::string readSmallFile(int dirFd, const std::string& name) {
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return {};
    std::string text(kMaxMetaBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = readSome(fd.get(), text.data() + got, text.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxMetaBytes) return {};
    text.resize(got);
    return text;
}

// One file the trim may remove.
struct TrimCandidate {
    std::time_t mtime;
    std::int64_t size;
    int dirFd;
    std::string name;
    bool partial;
};

}  // namespace

bool FileCache::isDigest(std::string_view text) {
    if (text.size() != 32) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::int64_t> parseByteSize(std::string_view text) {
    // A last letter k, m, g or t (either case) multiplies by 1024 to its place in that list.
    constexpr std::string_view kSuffixes = "kmgt";
    std::int64_t multiplier = 1;
    if (!text.empty()) {
        const char last = static_cast<char>(std::tolower(static_cast<unsigned char>(text.back())));
        if (const std::size_t at = kSuffixes.find(last); at != std::string_view::npos) {
            multiplier = std::int64_t{1} << (10 * (at + 1));
            text.remove_suffix(1);
        }
    }
    if (text.empty() || text.size() > 18) return fail("invalid size");
    std::int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fail("invalid size");
        n = n * 10 + (c - '0');
    }
    if (n > INT64_MAX / multiplier) return fail("invalid size");
    return n * multiplier;
}

FileCache::FileCache(std::string dir, UniqueFd root, UniqueFd md5, UniqueFd partial, Warn warn)
    : dir_(std::move(dir)),
      root_(std::move(root)),
      md5_(std::move(md5)),
      partial_(std::move(partial)),
      warn_(std::move(warn)) {}

FileCache::~FileCache() = default;

void FileCache::warn(const std::string& text) const {
    if (warn_) warn_(text);
}

Result<std::shared_ptr<FileCache>> FileCache::open(const std::string& dir, Warn warn) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(sysError("mkdir", dir, ec.value()));
    UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.ok()) return fail(sysError("open", dir, errno));
    UniqueFd md5(openDirAt(root.get(), "md5", true));
    if (!md5.ok()) return fail(sysError("open", dir + "/md5", errno));
    UniqueFd partial(openDirAt(root.get(), "partial", true));
    if (!partial.ok()) return fail(sysError("open", dir + "/partial", errno));
    if (::faccessat(root.get(), "md5", W_OK, AT_EACCESS) != 0 ||
        ::faccessat(root.get(), "partial", W_OK, AT_EACCESS) != 0)
        return fail(sysError("access", dir, errno));
    return std::shared_ptr<FileCache>(
        new FileCache(dir, std::move(root), std::move(md5), std::move(partial), std::move(warn)));
}

UniqueFd FileCache::entryDir(const std::string& digest, bool create) {
    return UniqueFd(openDirAt(md5_.get(), digest.substr(0, 2).c_str(), create));
}

std::string FileCache::entryPath(const std::string& digest) const {
    return dir_ + "/md5/" + digest.substr(0, 2) + "/" + digest;
}

Result<bool> FileCache::copyOut(const std::string& digest, const std::string& localPath,
                                const std::function<void(std::int64_t)>& progress,
                                std::int64_t expectedSize) {
    if (!isDigest(digest)) return false;
    const std::string shown = entryPath(digest);
    UniqueFd sub = entryDir(digest, false);
    if (!sub.ok()) return false;
    UniqueFd in(
        ::openat(sub.get(), digest.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.ok()) {
        if (errno == ENOENT) return false;
        if (errno == ELOOP) {
            (void)::unlinkat(sub.get(), digest.c_str(), 0);
            warn("cache entry " + shown + " is a symbolic link; removed");
        } else {
            warn(sysError("open", shown, errno).text + "; not used");
        }
        return false;
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        warn("cache entry " + shown + " is not a regular file; not used");
        return false;
    }
    // An entry of another size than the repository's cannot hold the file: it is not copied
    // (a huge one would fill the output disk before its digest is known).
    if (expectedSize >= 0 && st.st_size != expectedSize) {
        warn("cache entry " + shown + " has " + std::to_string(st.st_size) +
             " bytes, not the repository's " + std::to_string(expectedSize) + "; not used");
        return false;
    }
    // Without a local path the entry is named, not read: the caller checks its digest as it
    // reads it, and fetches the file when it fails.
    if (localPath.empty()) {
        (void)::futimens(in.get(), nullptr);  // use counts as recent for the trim
        return true;
    }

    // Any failure of the copy is a miss: the file is fetched from the network instead. What
    // the copy left is removed when it is a regular file (never a device named as the target).
    bool regularOut = false;
    const auto miss = [&](const Error& why) {
        if (regularOut) (void)::unlink(localPath.c_str());
        warn(why.text + "; cache entry " + shown + " not used");
        return false;
    };
    UniqueFd out(openRetrying(localPath, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    if (!out.ok()) return miss(sysError("open", localPath, errno));
    struct stat outSt {};
    regularOut = ::fstat(out.get(), &outSt) == 0 && S_ISREG(outSt.st_mode);
    Md5 md5;
    if (!md5.ok()) return miss(Error{"md5: cannot initialise the digest"});
    auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    bool readFailed = false;
    for (;;) {
        const ssize_t n = readSome(in.get(), buf.get(), kCopyBuffer);
        if (n < 0) {
            warn(sysError("read", shown, errno).text + "; not used");
            readFailed = true;
            break;
        }
        if (n == 0) break;
        const std::string_view chunk(buf.get(), static_cast<std::size_t>(n));
        (void)md5.update(chunk);
        if (int err = writeAll(out.get(), chunk.data(), chunk.size()); err != 0)
            return miss(sysError("write", localPath, err));
        if (progress) progress(n);
    }
    if (int err = out.close(CloseEintr::Ignored); err != 0)
        return miss(sysError("close", localPath, err));
    if (!readFailed && md5.hex() == digest) {
        // Use counts as recent for the trim; a cache entry of another user may refuse it.
        (void)::futimens(in.get(), nullptr);
        return true;
    }
    (void)::unlink(localPath.c_str());
    if (readFailed) return false;
    // Remove the entry only if the name still holds the file read: another run may have
    // renamed a good copy into place meanwhile.
    struct stat now {};
    if (::fstatat(sub.get(), digest.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(now, st))
        (void)::unlinkat(sub.get(), digest.c_str(), 0);
    warn("cache entry " + shown + " does not match its digest; removed");
    return false;
}

std::unique_ptr<PartialFile> FileCache::claimPartial(const std::string& digest) {
    bool held = false;
    return tryClaim(digest, held);
}

FileCache::Claim FileCache::awaitPartial(const std::string& digest,
                                         const std::function<bool()>& cancelled,
                                         const std::function<void()>& waiting) {
    Claim claim;
    for (;;) {
        bool held = false;
        claim.file = tryClaim(digest, held);
        if (claim.file || !held) return claim;
        if (!claim.waited && waiting) waiting();
        claim.waited = true;
        if (cancelled && cancelled()) return claim;
        // The lock goes with its holder's descriptor, so a run that dies lets go at once; a
        // short poll keeps the wait open to cancelling.
        std::this_thread::sleep_for(kClaimPoll);
    }
}

bool FileCache::hasEntry(const std::string& digest) {
    if (!isDigest(digest)) return false;
    UniqueFd sub = entryDir(digest, false);
    struct stat st {};
    return sub.ok() && ::fstatat(sub.get(), digest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::unique_ptr<PartialFile> FileCache::tryClaim(const std::string& digest, bool& held) {
    held = false;
    if (!isDigest(digest)) return nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
        UniqueFd fd(::openat(partial_.get(), digest.c_str(),
                             O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                             0644));
        if (!fd.ok()) {
            warn(sysError("open", dir_ + "/partial/" + digest, errno).text +
                 "; downloading without the cache");
            return nullptr;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {  // another run has it
            held = errno == EWOULDBLOCK;
            return nullptr;
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) {
            warn("cache file " + dir_ + "/partial/" + digest +
                 " is not a regular file; downloading without the cache");
            return nullptr;
        }
        // Between the open and the lock another run may have moved the file into the cache;
        // then the name now holds a new file and the claim starts again.
        if (::fstatat(partial_.get(), digest.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !sameFile(held, named))
            continue;
        // A file with other names (a hard link to a file elsewhere) or of another user is not
        // this run's to empty or append to: its name is taken away (the file itself stays
        // whole) and the claim starts again with a fresh file.
        if (held.st_nlink != 1 || held.st_uid != ::geteuid()) {
            if (::unlinkat(partial_.get(), digest.c_str(), 0) != 0) {
                warn(sysError("unlink", dir_ + "/partial/" + digest, errno).text +
                     "; downloading without the cache");
                return nullptr;
            }
            (void)::unlinkat(partial_.get(), (digest + kMetaSuffix).c_str(), 0);
            continue;
        }
        PartialMeta meta = parseMeta(readSmallFile(partial_.get(), digest + kMetaSuffix));
        return std::unique_ptr<PartialFile>(
            new PartialFile(*this, digest, std::move(fd), held.st_size, std::move(meta)));
    }
    return nullptr;
}

void FileCache::trim(std::int64_t maxBytes) {
    std::vector<TrimCandidate> candidates;
    std::vector<UniqueFd> dirs;
    const std::time_t now = std::time(nullptr);
    std::int64_t total = 0;

    // Lists dirFd, removing stale temporary files; every other regular file is a candidate.
    auto collect = [&](int dirFd, bool partial) {
        UniqueFd listing(::dup(dirFd));
        if (!listing.ok()) return;
        DIR* d = ::fdopendir(listing.get());
        if (d == nullptr) return;
        (void)listing.release();
        ::rewinddir(d);
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (name[0] == '.') {
                if (S_ISREG(st.st_mode) && now - st.st_mtime > kStaleTemporarySeconds)
                    (void)::unlinkat(dirFd, name.c_str(), 0);
                continue;
            }
            if (!S_ISREG(st.st_mode)) continue;
            if (partial && name.size() > 5 && name.ends_with(kMetaSuffix)) continue;
            total += st.st_size;
            candidates.push_back({st.st_mtime, st.st_size, dirFd, name, partial});
        }
        ::closedir(d);
    };

    collect(partial_.get(), true);
    {
        UniqueFd listing(::dup(md5_.get()));
        DIR* d = listing.ok() ? ::fdopendir(listing.get()) : nullptr;
        if (d != nullptr) {
            (void)listing.release();
            ::rewinddir(d);
            while (dirent* e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name.size() != 2 || !isDigest(name + std::string(30, '0'))) continue;
                UniqueFd sub(openDirAt(md5_.get(), name.c_str(), false));
                if (sub.ok()) dirs.push_back(std::move(sub));
            }
            ::closedir(d);
        }
    }
    for (const auto& sub : dirs) collect(sub.get(), false);

    std::sort(candidates.begin(), candidates.end(),
              [](const TrimCandidate& a, const TrimCandidate& b) { return a.mtime < b.mtime; });
    for (const auto& c : candidates) {
        if (total <= maxBytes) break;
        if (c.partial) {
            UniqueFd fd(::openat(c.dirFd, c.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.ok() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // in use
            (void)::unlinkat(c.dirFd, (c.name + kMetaSuffix).c_str(), 0);
        }
        if (::unlinkat(c.dirFd, c.name.c_str(), 0) == 0) total -= c.size;
    }
}

std::vector<std::string> FileCache::removeStalePartials() {
    std::vector<std::string> removed;
    const std::time_t now = std::time(nullptr);
    const int dirFd = partial_.get();
    const auto stale = [now](const struct stat& st) {
        return S_ISREG(st.st_mode) && now - st.st_mtime > kStaleTemporarySeconds;
    };
    const auto remove = [&](const std::string& name) {
        if (::unlinkat(dirFd, name.c_str(), 0) == 0) removed.push_back(dir_ + "/partial/" + name);
    };
    std::vector<std::string> names;
    {
        UniqueFd listing(::dup(dirFd));
        DIR* d = listing.ok() ? ::fdopendir(listing.get()) : nullptr;
        if (d == nullptr) return removed;
        (void)listing.release();
        ::rewinddir(d);
        while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
        ::closedir(d);
    }
    for (const std::string& name : names) {
        struct stat st {};
        if (!isDigest(name) || ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !stale(st))
            continue;
        // A run that holds the lock owns the file, however old its bytes.
        UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held {};
        if (!fd.ok() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
            ::fstat(fd.get(), &held) != 0 || !sameFile(held, st))
            continue;
        // Removed while locked: a run that opened the name meanwhile finds it gone and starts a
        // new file.
        remove(name + kMetaSuffix);
        remove(name);
    }
    for (const std::string& name : names) {
        struct stat st {};
        const bool record = name.size() == 32 + std::string_view(kMetaSuffix).size() &&
                            name.ends_with(kMetaSuffix) && isDigest(name.substr(0, 32));
        const bool temporary = name.size() > 1 && name[0] == '.' && name != "..";
        if ((!record && !temporary) ||
            ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !stale(st))
            continue;
        struct stat data {};
        if (record && ::fstatat(dirFd, name.substr(0, 32).c_str(), &data, AT_SYMLINK_NOFOLLOW) == 0)
            continue;  // the record of a file that stays
        remove(name);
    }
    return removed;
}

PartialFile::PartialFile(FileCache& cache, std::string digest, UniqueFd fd, std::int64_t size,
                         PartialMeta meta)
    : cache_(cache),
      digest_(std::move(digest)),
      fd_(std::move(fd)),
      size_(size),
      meta_(std::move(meta)) {}

PartialFile::~PartialFile() = default;

Status PartialFile::restart(const PartialMeta& meta) {
    const std::string shown = cache_.dir_ + "/partial/" + digest_;
    const std::string metaName = digest_ + kMetaSuffix;
    if (::ftruncate(fd_.get(), 0) != 0) return fail(sysError("truncate", shown, errno));
    size_ = 0;
    meta_ = meta;
    const int dirFd = cache_.partial_.get();
    if (!meta.resumable()) {
        if (::unlinkat(dirFd, metaName.c_str(), 0) != 0 && errno != ENOENT)
            return fail(sysError("remove", shown + kMetaSuffix, errno));
        return {};
    }
    const std::string text =
        "validator " + meta.validator + "\nlength " + std::to_string(meta.length) + "\n";
    const std::string temp = temporaryName(metaName);
    UniqueFd out(
        ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.ok()) return fail(sysError("open", cache_.dir_ + "/partial/" + temp, errno));
    int err = writeAll(out.get(), text.data(), text.size());
    if (err == 0) err = out.close(CloseEintr::Reported);
    if (err == 0 && ::renameat(dirFd, temp.c_str(), dirFd, metaName.c_str()) != 0) err = errno;
    if (err != 0) {
        (void)::unlinkat(dirFd, temp.c_str(), 0);
        return fail(sysError("write", shown + kMetaSuffix, err));
    }
    return {};
}

Status PartialFile::append(std::string_view bytes) {
    if (int err = writeAll(fd_.get(), bytes.data(), bytes.size()); err != 0)
        return fail(sysError("write", cache_.dir_ + "/partial/" + digest_, err));
    size_ += static_cast<std::int64_t>(bytes.size());
    return {};
}

Status PartialFile::readAll(const std::function<Status(std::string_view)>& sink) {
    auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    std::int64_t offset = 0;
    while (offset < size_) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(size_ - offset, kCopyBuffer));
        const ssize_t n = readSomeAt(fd_.get(), buf.get(), want, offset);
        if (n <= 0) {
            return fail(sysError("read", cache_.dir_ + "/partial/" + digest_, n < 0 ? errno : EIO));
        }
        if (auto st = sink(std::string_view(buf.get(), static_cast<std::size_t>(n))); !st)
            return st;
        offset += n;
    }
    return {};
}

void PartialFile::commit() {
    if (gone_) return;
    gone_ = true;
    const int partialDir = cache_.partial_.get();
    (void)::unlinkat(partialDir, (digest_ + kMetaSuffix).c_str(), 0);
    UniqueFd sub = cache_.entryDir(digest_, true);
    if (!sub.ok() || ::renameat(partialDir, digest_.c_str(), sub.get(), digest_.c_str()) != 0) {
        const int err = errno;
        (void)::unlinkat(partialDir, digest_.c_str(), 0);
        cache_.warn(
            sysError("store", cache_.dir_ + "/md5/" + digest_.substr(0, 2) + "/" + digest_, err)
                .text +
            "; not cached");
    }
}

void PartialFile::discard() {
    if (gone_) return;
    gone_ = true;
    const int partialDir = cache_.partial_.get();
    (void)::unlinkat(partialDir, (digest_ + kMetaSuffix).c_str(), 0);
    (void)::unlinkat(partialDir, digest_.c_str(), 0);
}
