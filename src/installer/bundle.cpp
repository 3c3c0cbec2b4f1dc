// The package bundle and checksum files.
#include "installer/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "installer/checksum_list.hpp"
#include "installer/gzip_writer.hpp"
#include "util/byte_sink.hpp"
#include "util/console.hpp"
#include "util/fd_io.hpp"
#include "util/file_digest.hpp"
#include "util/md5.hpp"
#include "util/path.hpp"
#include "util/progress_line.hpp"
#include "util/text.hpp"

namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr std::size_t kChecksumBuffer = 4096;

// Returns the repository digest of the package whose file lies at path (below the temporary
// directory): the last match the walk reaches, empty when none matches.
std::string packageDigest(const PackageTable& packageTable, const std::string& path) {
    std::string digest;
    for (const auto& [platform, packages] : packageTable) {
        for (const auto& [name, pkg] : packages) {
            if (pkg && localNameOf(*pkg) == path) digest = pkg->md5sum;
        }
    }
    return digest;
}

// Returns the packages of packageTable bundled from a cache entry, by the name they are listed
// under in the temporary directory.
std::map<std::string, CachedMember> cachedMembersOf(const PackageTable& packageTable) {
    std::map<std::string, CachedMember> cached;
    for (const auto& [platform, packages] : packageTable) {
        for (const auto& [name, pkg] : packages) {
            if (pkg && !pkg->cacheEntry.empty())
                cached[localNameOf(*pkg)] = CachedMember{pkg->cacheEntry, pkg->md5sum};
        }
    }
    return cached;
}

// Returns the SHA-256s taken as the packages of packageTable were fetched into the temporary
// directory, by the name they are listed under there.
std::map<std::string, std::string> fetchedSha256sOf(const PackageTable& packageTable) {
    std::map<std::string, std::string> known;
    for (const auto& [platform, packages] : packageTable) {
        for (const auto& [name, pkg] : packages) {
            if (pkg && pkg->cacheEntry.empty() && !pkg->sha256.empty())
                known[localNameOf(*pkg)] = pkg->sha256;
        }
    }
    return known;
}

// Opens a checksum list for appending, created with mode 0644 when absent, never through a
// symbolic link; errors read "Error create <kind> file <path>: <cause>".
Result<UniqueFd> openChecksumList(const std::string& checksumPath, std::string_view kind) {
    UniqueFd file(openRetrying(checksumPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644));
    if (file.get() >= 0) return file;
    const int err = errno;
    std::string message = "Error create ";
    message.append(kind).append(" file ").append(checksumPath).append(": ");
    struct stat st {};
    if (err == ELOOP && ::lstat(checksumPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return fail(message.append(checksumPath).append(" is a symbolic link; it is not followed"));
    return fail(message.append(sysError("open", checksumPath, err).text));
}

// Writes md5sum.txt of names in the temporary directory and then has writeArchive bundle names
// and it, as bundlePackages describes; the working directory is the temporary directory while
// writeArchive runs.
Status bundleInTempDir(const BuildContext& build, const std::vector<std::string>& names,
                       const std::function<Status(const std::vector<std::string>&)>& writeArchive) {
    const std::string& tempDir = build.dirs.tempDir;
    // The listed names resolve in the temporary directory. When it cannot be entered (an
    // interrupt's clean-up has just removed it, say) the run ends here: going on would remove
    // and write "md5sum.txt" in the caller's directory and bundle whatever files of the listed
    // names happen to lie there.
    if (::chdir(tempDir.c_str()) != 0) {
        return failWithLogLine("Error creating archive: " + sysError("chdir", tempDir, errno).text);
    }
    const std::string leftover = joinPath(tempDir, kMd5SumName);
    (void)::unlink(leftover.c_str());
    if (!createMD5SumFile(build, names, kMd5SumName)) {
        return failWithLogLine("Error creating md5sum for bundle");
    }
    std::vector<std::string> members = names;
    members.emplace_back(kMd5SumName);
    const Status made = writeArchive(members);
    // The working directory only matters to relative paths, and every path used from here on
    // is absolute: a failure to return is not worth ending a good build for. The checksum list
    // goes whether the archive was made or not.
    if (::chdir(build.dirs.workDir.c_str()) != 0) {
    }
    (void)::unlink(leftover.c_str());
    if (!made) return failWithLogLine("Error creating archive: " + made.error().message());
    if (build.settings.level.verbose) build.console.out("Archive created successfully\n");
    return {};
}

void showFilesToBundle(const BuildContext& build, const std::vector<std::string>& names) {
    if (build.settings.level.verbose)
        build.console.out("Files to bundle (tgz): [" + std::string(joinWords(names).c_str()) +
                          "]\n");
}

}  // namespace

Status bundlePackages(const BuildContext& build, const std::string& bundlePath,
                      const std::vector<std::string>& names, Md5* digest,
                      MemberDigests* memberSha256) {
    showFilesToBundle(build, names);
    struct stat st {};
    if (::stat(bundlePath.c_str(), &st) == 0) (void)::unlink(bundlePath.c_str());
    return bundleInTempDir(build, names, [&](const std::vector<std::string>& members) {
        return createArchive(build, members, bundlePath, digest, memberSha256);
    });
}

Status bundlePackages(const BuildContext& build, ByteSink& out,
                      const std::vector<std::string>& names, MemberDigests* memberSha256,
                      std::string* staleMember) {
    showFilesToBundle(build, names);
    // Notes the first failure of out, to tell it apart from a member's.
    struct Watched : ByteSink {
        explicit Watched(ByteSink& to) : to(to) {}
        Status write(std::string_view bytes) override {
            Status st = to.write(bytes);
            if (!st && !failure) failure = st.error();
            return st;
        }
        ByteSink& to;
        std::optional<Error> failure;
    } watched(out);
    Status bundled = bundleInTempDir(build, names, [&](const std::vector<std::string>& members) {
        return createArchive(build, members, watched, memberSha256, staleMember);
    });
    // A failed write is the disk's, not the cache entry's being bundled then.
    if (!bundled && watched.failure) {
        if (staleMember != nullptr) staleMember->clear();
        return fail(*watched.failure);
    }
    return bundled;
}

Status createArchive(const BuildContext& build, const std::vector<std::string>& names,
                     const std::string& archivePath, Md5* digest, MemberDigests* memberSha256) {
    UniqueFd file(openRetrying(archivePath, O_RDWR | O_CREAT | O_TRUNC, 0666));
    if (file.get() < 0) return fail(sysError("open", archivePath, errno));
    FdSink fileSink(file.get(), archivePath);
    std::optional<DigestingSink> digesting;
    if (digest != nullptr) digesting.emplace(fileSink, *digest);
    ByteSink& sink = digesting ? static_cast<ByteSink&>(*digesting) : fileSink;
    if (auto made = createArchive(build, names, sink, memberSha256); !made) return made;
    if (int err = file.close(CloseEintr::Reported); err != 0)
        return fail(sysError("close", archivePath, err));
    return {};
}

Status createArchive(const BuildContext& build, const std::vector<std::string>& names,
                     ByteSink& sink, MemberDigests* memberSha256, std::string* staleMember) {
    const std::optional<std::int64_t>& sourceDate = build.settings.sourceDate;
    GzipOptions options;
    options.name = "package.tar";
    options.mtime = gzipTimeNow();
    if (sourceDate) options.mtime = static_cast<std::uint32_t>(*sourceDate);
    GzipWriter gzip(sink, options);
    TarWriter tar(gzip);
    const std::map<std::string, CachedMember> cachedMembers = cachedMembersOf(build.packageTable);
    const auto cachedOf = [&cachedMembers](const std::string& name) -> const CachedMember* {
        const auto found = cachedMembers.find(name);
        return found == cachedMembers.end() ? nullptr : &found->second;
    };

    ProgressLine* progress = build.progress;
    if (progress != nullptr) {
        progress->begin("Bundling", static_cast<std::int64_t>(names.size()));
        for (const auto& name : names) {
            const CachedMember* cached = cachedOf(name);
            struct stat st {};
            if (::stat((cached != nullptr ? cached->entry : name).c_str(), &st) == 0)
                progress->expect(st.st_size);
        }
    }
    struct EndProgress {
        ProgressLine* progress;
        ~EndProgress() {
            if (progress != nullptr) progress->end();
        }
    } endProgress{progress};
    // A SHA-256 taken as the file was fetched is not taken again.
    const std::map<std::string, std::string> fetchedSha256s =
        memberSha256 != nullptr ? fetchedSha256sOf(build.packageTable)
                                : std::map<std::string, std::string>{};
    DigestPipe memberDigests;  // its thread starts with the first member that needs digests
    for (const auto& name : names) {
        std::string* contentSha256 = memberSha256 != nullptr ? &(*memberSha256)[name] : nullptr;
        const CachedMember* cached = cachedOf(name);
        if (const auto known = fetchedSha256s.find(name);
            known != fetchedSha256s.end() && cached == nullptr) {
            *contentSha256 = known->second;
            contentSha256 = nullptr;
        }
        if (auto added =
                addToArchive(tar, name, memberDigests, sourceDate, progress, contentSha256, cached);
            !added) {
            (void)tar.close();
            (void)gzip.close();
            if (cached != nullptr && staleMember != nullptr) *staleMember = name;
            return added;
        }
        if (progress != nullptr) progress->fileDone();
    }
    // Closing writes the end marker, the rest of the deflate data and the trailer: a failure
    // there (a full disk) leaves a broken bundle, so it is reported like any other.
    if (auto st = tar.close(); !st) {
        (void)gzip.close();
        return st;
    }
    return gzip.close();
}

Status addToArchive(TarWriter& tar, const std::string& name, DigestPipe& digests,
                    std::optional<std::int64_t> sourceDate, ProgressLine* progress,
                    std::string* contentSha256, const CachedMember* cached) {
    const std::string& path = cached != nullptr ? cached->entry : name;
    UniqueFd file(openRetrying(path, O_RDONLY | (cached != nullptr ? O_NOFOLLOW : 0)));
    if (file.get() < 0) return fail(sysError("open", path, errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail(sysError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return fail("archive " + path + ": not a regular file");
    (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (cached != nullptr) {
        // What a copy made now would carry: this process's ids, the current time.
        st.st_uid = ::geteuid();
        st.st_gid = ::getegid();
        timespec now{};
        (void)::clock_gettime(CLOCK_REALTIME, &now);
        st.st_mtim = st.st_atim = st.st_ctim = now;
    }

    TarHeader header = tarHeaderFromStat(st, baseName(name));
    if (sourceDate) applySourceDate(header, *sourceDate);
    if (auto st2 = tar.writeHeader(header); !st2) return st2;
    auto buf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
    // The digests a member needs (its SHA-256 for the bill of materials, the MD5 of a cache
    // entry) are taken on the pipe's thread while the next bytes are written.
    const bool wanted = contentSha256 != nullptr || cached != nullptr;
    if (wanted) {
        if (cached == nullptr)
            digests.begin(StreamDigestKinds::Sha256);
        else
            digests.begin(contentSha256 != nullptr ? StreamDigestKinds::Md5AndSha256
                                                   : StreamDigestKinds::Md5);
    }
    for (;;) {
        const ssize_t n = readSome(file.get(), buf.get(), kReadBuffer);
        if (n < 0) return fail(sysError("read", path, errno));
        if (n == 0) break;
        const std::string_view chunk(buf.get(), static_cast<std::size_t>(n));
        if (auto w = tar.writeData(chunk); !w) return w;
        if (wanted) digests.update(chunk);
        if (progress != nullptr) progress->add(n);
    }
    const StreamDigests taken = wanted ? digests.end() : StreamDigests{};
    if (contentSha256 != nullptr) *contentSha256 = taken.sha256;
    if (cached != nullptr && taken.md5 != cached->md5)
        return fail("cache entry " + path + " no longer matches its digest");
    return tar.finishMember();
}

Status createMD5SumFile(const BuildContext& build, const std::vector<std::string>& paths,
                        const std::string& checksumPath) {
    auto opened = openChecksumList(checksumPath, "md5");
    if (!opened) return passOn(opened);
    Console* trace = build.settings.level.debug ? &build.console : nullptr;
    UniqueFd file = std::move(*opened);
    const auto writeError = [&](int err) {
        return fail("Writing to " + checksumPath + ": " + errnoText(err));
    };
    std::string buffer;
    buffer.reserve(kChecksumBuffer);
    for (const auto& path : paths) {
        std::string digest = packageDigest(build.packageTable, path);
        if (digest.empty()) {
            auto computed = calculataeMd5(path, trace);
            if (!computed) return fail("Calculating md5 of " + path);
            digest = std::move(*computed);
        }
        const std::string line = digest + " " + baseName(path) + "\n";
        if (buffer.size() + line.size() > kChecksumBuffer) {
            if (const int err = writeAll(file.get(), buffer.data(), buffer.size()); err != 0)
                return writeError(err);
            buffer.clear();
        }
        buffer += line;
    }
    // A failed final flush would drop lines silently, so it is reported like any write.
    if (const int err = writeAll(file.get(), buffer.data(), buffer.size()); err != 0)
        return writeError(err);
    if (const int err = file.close(CloseEintr::Reported); err != 0) return writeError(err);
    return {};
}

Status appendChecksumLine(const std::string& digest, const std::string& path,
                          const std::string& checksumPath, std::string_view kind) {
    auto list = ChecksumList::lock(checksumPath, kind);
    if (!list) return passOn(list);
    return list->put(digest, baseName(path));
}

Result<std::string> calculataeMd5(const std::string& path, Console* trace) {
    if (trace != nullptr) trace->out("Calculating md5 of " + std::string(path.c_str()) + "\n");
    return md5OfFile(path);
}
