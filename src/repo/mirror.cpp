// The mirror of a release tree: the plan of kept and fetched files, the fetches into temporary
// names, the publication of the lists and the catalog, and the removal of files no list names.
#include "repo/mirror.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "catalog/resolve.hpp"
#include "net/fetcher.hpp"
#include "repo/checksums.hpp"
#include "repo/stub_download.hpp"
#include "util/console.hpp"
#include "util/fd_io.hpp"
#include "util/file_digest.hpp"
#include "util/file_ops.hpp"
#include "util/line_reader.hpp"
#include "util/openpgp.hpp"
#include "util/ordered_jobs.hpp"
#include "util/path.hpp"
#include "util/progress_line.hpp"
#include "util/signer.hpp"
#include "util/text.hpp"

namespace {

constexpr const char* kCatalogPath = "QAB/releaseinfo.json";
constexpr const char* kLatestName = "latest.txt";
constexpr const char* kMd5Name = "md5.txt";
// The lists published into a mirror are small; a larger one is refused rather than copied.
constexpr std::int64_t kMaxListSize = std::int64_t{64} << 20;

// The extended attribute that records a file's verified digest with the size and modification
// time it had, so that a later run keeps an unchanged file without hashing it again.
constexpr const char* kDigestAttribute = "user.veqlpkg.md5";

// Returns the record of a digest for the file as lstat found it.
std::string digestRecord(const std::string& digest, const struct stat& st) {
    return digest + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_ino) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// Records that the file at path has digest; a file system without user attributes keeps
// nothing, and the next run hashes the file again.
void recordDigest(const std::string& path, const std::string& digest) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const std::string record = digestRecord(digest, st);
    (void)::lsetxattr(path.c_str(), kDigestAttribute, record.data(), record.size(), 0);
}

// Whether a check that hashed a file records what it found (a dry run writes nothing).
enum class Recording { Written, Skipped };

// Returns whether the regular file at path has digest: by its record when its size, inode and
// modification time are still those recorded, else by hashing it (and then recording it).
bool hasDigest(const std::string& path, const std::string& digest, Recording recording) {
    struct stat st {};
    if (digest.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char held[160];
    const ssize_t n = ::lgetxattr(path.c_str(), kDigestAttribute, held, sizeof held);
    if (n > 0 && std::string_view(held, static_cast<std::size_t>(n)) == digestRecord(digest, st))
        return true;
    if (md5OfFile(path).value_or("") != digest) return false;
    if (recording == Recording::Written) recordDigest(path, digest);
    return true;
}

// Refuses a path a list names that would lead out of the mirror: absolute, or with "..".
Status checkListedPath(std::string_view path, std::string_view list) {
    if (path.empty() || path.front() == '/' || hasParentElement(path) ||
        path.find('\0') != std::string_view::npos)
        return fail("Refused path in " + std::string(list) + ": " + std::string(path));
    return {};
}

// Makes the folders of relDir below root one by one; each must be a real directory, never a
// symbolic link, so that nothing is written outside root.
Status makeDirsInside(const std::string& root, std::string_view relDir) {
    std::string path = root;
    std::size_t from = 0;
    while (from < relDir.size()) {
        std::size_t slash = relDir.find('/', from);
        if (slash == std::string_view::npos) slash = relDir.size();
        const std::string_view part = relDir.substr(from, slash - from);
        from = slash + 1;
        if (part.empty() || part == ".") continue;
        path += "/";
        path += part;
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            return fail(sysError("mkdir", path, errno));
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
        if (!S_ISDIR(st.st_mode))
            return fail(path +
                        " is not a directory of the mirror (symbolic links are not followed)");
    }
    return {};
}

// Returns the temporary name a file is written to before it is renamed to path.
std::string partName(const std::string& path) {
    const std::string name = baseName(path);
    const std::string dir = path.substr(0, path.size() - name.size());
    return dir + "." + name + "." + std::to_string(::getpid()) + kMirrorPartSuffix;
}

// Starts writing the file at path to the disk without waiting, so that the one flush before
// the lists finds little left to write while the next files arrive.
void startWriteback(const std::string& path) {
    UniqueFd fd(openRetrying(path, O_RDONLY | O_CLOEXEC));
    if (fd.ok()) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Renames the fetched file part to path; removes part on failure. The packages are flushed
// all at once (syncfs) before the first list goes up, with the lists.
Status publish(const std::string& part, const std::string& path) {
    if (::rename(part.c_str(), path.c_str()) == 0) return {};
    const int err = errno;
    (void)::unlink(part.c_str());
    return fail(sysError("rename", part, err));
}

// A file that goes up last (a list or the catalog): its new content under a temporary name
// and, when signed, its new signature under another.
struct Staged {
    std::string path;           // where it goes
    std::string part;           // the new content
    std::string signaturePart;  // the new signature; empty when not signed
};

// Removes what staging left under temporary names.
void discardStaged(const std::vector<Staged>& staged) {
    for (const Staged& file : staged) {
        (void)::unlink(file.part.c_str());
        if (!file.signaturePart.empty()) (void)::unlink(file.signaturePart.c_str());
    }
}

// Writes the new content of path under a temporary name: a copy of the file src, or text
// when src is empty.
Result<Staged> stageFile(const std::string& src, std::string_view text, const std::string& path) {
    Staged staged{path, partName(path), ""};
    if (!src.empty()) {
        if (auto copied = copyFile(src, staged.part); !copied) {
            (void)::unlink(staged.part.c_str());
            return passOn(copied);
        }
        return staged;
    }
    UniqueFd out(openRetrying(staged.part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.ok()) return fail(sysError("open", staged.part, errno));
    int err = writeAll(out.get(), text.data(), text.size());
    Status written = err == 0 ? Status{} : fail(sysError("write", staged.part, err));
    if (written && (err = out.close(CloseEintr::Ignored)) != 0)
        written = fail(sysError("close", staged.part, err));
    if (!written) {
        (void)::unlink(staged.part.c_str());
        return passOn(written);
    }
    return staged;
}

// Signs the new content of staged into a temporary name beside its signature. The signer's
// message names the file as it is published, not its temporary name.
Status signStaged(const Signer& signer, Staged& staged) {
    const std::string signaturePart = partName(staged.path + kSignatureSuffix);
    if (auto done = signer.sign(staged.part, signaturePart); !done) {
        (void)::unlink(signaturePart.c_str());
        Error err = done.error();
        for (std::size_t at = err.text.find(staged.part); at != std::string::npos;
             at = err.text.find(staged.part, at + staged.path.size()))
            err.text.replace(at, staged.part.size(), staged.path);
        return fail(std::move(err));
    }
    staged.signaturePart = signaturePart;
    return {};
}

// Returns whether the two files hold the same bytes; false when either cannot be read.
bool sameContent(const std::string& a, const std::string& b) {
    auto first = md5OfFile(a);
    auto second = md5OfFile(b);
    return first && second && *first == *second;
}

// Puts a staged file and its signature in place, both already on the disk. The two renames
// cannot be one, so their order decides what a reader meets in between, or after a run that
// dies between them:
//  - a file whose bytes change loses its old signature first: in between, the reader finds the
//    file without a signature (an old one, then the new one) and refuses it as unsigned, but
//    never meets a signature that does not match the file beside it;
//  - a file that keeps its bytes keeps its old signature until the new one replaces it: the
//    old one still matches, and a reader never finds it unsigned;
//  - the signature goes up right after its file; an unsigned run removes the old signature of
//    a changed file and puts none.
Status publishStaged(const Staged& staged) {
    const std::string signature = staged.path + kSignatureSuffix;
    if (!sameContent(staged.part, staged.path) && ::unlink(signature.c_str()) != 0 &&
        errno != ENOENT)
        return fail(sysError("remove", signature, errno));
    if (::rename(staged.part.c_str(), staged.path.c_str()) != 0)
        return fail(sysError("rename", staged.part, errno));
    if (!staged.signaturePart.empty() &&
        ::rename(staged.signaturePart.c_str(), signature.c_str()) != 0)
        return fail(sysError("rename", staged.signaturePart, errno));
    return {};
}

// Reads the lines of a list fetched into the temporary directory, trimmed of blanks and CR.
Result<std::vector<std::string>> readLines(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
    if (st.st_size > kMaxListSize)
        return fail(path + " is larger than " + std::to_string(kMaxListSize) + " bytes");
    const int fd = openRetrying(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", path, errno));
    std::vector<std::string> lines;
    LineReader reader(fd);
    while (auto line = reader.next()) {
        std::string_view text = *line;
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
            text.remove_suffix(1);
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        if (!text.empty()) lines.emplace_back(text);
    }
    const int err = reader.error();
    ::close(fd);
    if (err != 0) return fail(sysError("read", path, err));
    return lines;
}

// The paths below the release that its two lists name.
std::unordered_set<std::string> namedPaths(const std::vector<std::string>& latest,
                                           const std::vector<std::string>& md5Lines) {
    std::unordered_set<std::string> named;
    for (const auto& line : latest) named.insert(cleanPath(line));
    for (const auto& line : md5Lines) {
        std::string_view rest = std::string_view(line).substr(digestOfLine(line).size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '*')) rest.remove_prefix(1);
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ')) rest.remove_suffix(1);
        while (rest.substr(0, 2) == "./") rest.remove_prefix(2);
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        if (!rest.empty()) named.insert(cleanPath(rest));
    }
    return named;
}

// One file of the mirror.
struct Entry {
    std::string relative;  // below the mirror directory
    std::string url;
    std::string digest;  // expected
    std::string label;   // what a mismatch names
    bool stub = false;
    bool fetch = false;
    std::int64_t size = 0;
    std::unique_ptr<BufferConsole> messages;  // held back with several jobs
    // The fetched file under its temporary name while it waits to replace a file of the same
    // name (one the published lists may name with its old digest); empty once it is in place.
    std::string held;
};

// Removes the fetched files still held under temporary names when the run ends before they
// go up.
struct HeldFiles {
    std::vector<Entry>& entries;
    ~HeldFiles() {
        for (const Entry& entry : entries)
            if (!entry.held.empty()) (void)::unlink(entry.held.c_str());
    }
};

// Fetches one entry into its temporary name, checks it and renames it into place; a file that
// replaces one already there is held under its temporary name, to go up with the lists.
Status fetchEntry(const RepoContext& repo, const std::string& dir, Entry& entry, bool hold,
                  const std::function<bool()>& cancelled) {
    const std::string path = dir + "/" + entry.relative;
    const std::string part = partName(path);
    const FetchOptions options = fetchOptionsFor(
        entry.digest, hold ? HeldLines::InOrder : HeldLines::No, entry.messages, cancelled);
    auto fetched = repo.fetcher.fetchFile(part, entry.url, options);
    Status outcome;
    if (!fetched) {
        outcome = passOn(fetched);
    } else if (fetched->digest != entry.digest) {
        outcome = fail(entry.stub ? "MD5 mismatch for stub : " + path
                                  : "MD5 mismatch for package: " + entry.label);
    } else {
        struct stat st {};
        if (::stat(part.c_str(), &st) == 0) entry.size = st.st_size;
        recordDigest(part, entry.digest);
        startWriteback(part);
        struct stat there {};
        if (::lstat(path.c_str(), &there) == 0) {
            entry.held = part;
            return {};
        }
        return publish(part, path);
    }
    (void)::unlink(part.c_str());
    return outcome;
}

// Holds the lock file of a mirror directory while the run writes into it.
Result<UniqueFd> lockMirror(const std::string& dir, Console& console) {
    const std::string path = dir + "/" + kMirrorLockName;
    UniqueFd fd(openRetrying(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.ok()) return fail(sysError("open", path, errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return fail(sysError("lock", path, errno));
        console.out("Waiting for another mirror run into " + dir + " ..\n");
        console.flush();
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return fail(sysError("lock", path, errno));
        }
    }
    return fd;
}

// Prepares the mirror directory: made when missing, and a directory.
Status prepareDir(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail(sysError("mkdir", dir, ec ? ec.value() : errno));
    if (!S_ISDIR(st.st_mode)) return fail("mirror " + dir + ": not a directory");
    if (::access(dir.c_str(), W_OK) != 0) return fail(sysError("mirror", dir, errno));
    return {};
}

// Returns the regular files below the release directory of the mirror that no list names,
// relative to the mirror; symbolic links are neither followed nor listed, and the lists and
// the catalog are never among them.
std::vector<std::string> staleFiles(const std::string& dir, const std::string& releaseRel,
                                    const std::unordered_set<std::string>& named) {
    std::vector<std::string> stale;
    const std::string releaseDir = dir + "/" + releaseRel;
    struct stat st {};
    if (::lstat(releaseDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return stale;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(releaseDir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec || !std::filesystem::is_regular_file(status)) continue;
        const std::string full = it->path().string();
        const std::string below = full.substr(releaseDir.size() + 1);
        const std::string name = baseName(below);
        if (name == kLatestName || name == kMd5Name || name == "releaseinfo.json" ||
            name == std::string(kLatestName) + kSignatureSuffix ||
            name == std::string(kMd5Name) + kSignatureSuffix)
            continue;
        if (named.count(below) != 0) continue;
        stale.push_back(releaseRel + "/" + below);
    }
    std::sort(stale.begin(), stale.end());
    return stale;
}

}  // namespace

std::string mirrorSummaryLine(const std::string& dir, const MirrorSummary& summary, bool dryRun) {
    const std::string bytes = summary.bytes < 0 ? "unknown size" : fmtBytes(summary.bytes, false);
    if (dryRun)
        return "Dry run, mirror " + dir + ": " + std::to_string(summary.fetched) + " to fetch, " +
               std::to_string(summary.kept) + " kept, " + std::to_string(summary.removed) +
               " to remove, " + bytes + " to fetch\n";
    return "Mirror " + dir + ": " + std::to_string(summary.fetched) + " fetched, " +
           std::to_string(summary.kept) + " kept, " + std::to_string(summary.removed) +
           " removed, " + bytes + " fetched\n";
}

Result<MirrorSummary> mirror(const RepoContext& repo, const MirrorRequest& request) {
    Console& console = repo.fetcher.console();
    const bool quiet = repo.level.quiet;
    const bool verbose = repo.level.verbose;
    const std::string& dir = request.dir;
    std::string releaseRel = request.releasePath;
    while (!releaseRel.empty() && releaseRel.front() == '/') releaseRel.erase(0, 1);
    if (auto ok = checkListedPath(releaseRel, "the catalog"); !ok) return passOn(ok);
    releaseRel = cleanPath(releaseRel);

    UniqueFd lock;
    if (!request.dryRun) {
        if (auto ok = prepareDir(dir); !ok) return passOn(ok);
        auto locked = lockMirror(dir, console);
        if (!locked) return passOn(locked);
        lock = std::move(*locked);
    }

    auto lists = readPackageLists(repo);
    if (!lists) return passOn(lists);
    const std::string latestCopy = joinPath(repo.tempDir, kLatestName);
    const std::string md5Copy = joinPath(repo.tempDir, kMd5Name);
    auto latest = readLines(latestCopy);
    if (!latest) return passOn(latest);
    for (const auto& line : *latest)
        if (auto ok = checkListedPath(line, kLatestName); !ok) return passOn(ok);
    if (auto md5Text = readLines(md5Copy); !md5Text) return passOn(md5Text);

    // The plan: every package of the listing once, then the stub.
    std::vector<Entry> entries;
    std::unordered_set<std::string> planned;
    for (const auto& [platform, packages] : lists->packageTable) {
        for (const auto& [name, pkg] : packages) {
            Entry entry;
            entry.relative = releaseRel + "/" + cleanPath(pkg->url_path);
            if (!planned.insert(entry.relative).second) continue;
            entry.url = repo.selection.repoUrl + "/" + pkg->url_path;
            entry.digest = pkg->md5sum;
            entry.label = pkg->filename;
            entries.push_back(std::move(entry));
        }
    }
    const std::string stubPath = stubRepoPath(repo.selection.archFamily);
    const std::optional<std::string> stubSum = stubDigest(lists->md5Lines, stubPath);
    if (!stubSum || stubSum->empty()) return fail("MD5 not found on Repo for : " + stubPath);
    {
        Entry stub;
        stub.relative = releaseRel + stubPath;
        stub.url = repo.selection.repoUrl + stubPath;
        stub.digest = *stubSum;
        stub.label = stubPath;
        stub.stub = true;
        entries.push_back(std::move(stub));
    }

    MirrorSummary summary;
    for (Entry& entry : entries) {
        entry.fetch = !hasDigest(dir + "/" + entry.relative, entry.digest,
                                 request.dryRun ? Recording::Skipped : Recording::Written);
        if (!entry.fetch) {
            ++summary.kept;
            summary.files.push_back({entry.relative, MirrorAction::Kept});
            if (verbose && !quiet) console.out("kept     " + entry.relative + "\n");
        }
    }

    if (request.dryRun) {
        for (Entry& entry : entries) {
            if (!entry.fetch) continue;
            auto size = repo.fetcher.remoteFileSize(entry.url);
            if (!size) return passOn(size);
            ++summary.fetched;
            summary.files.push_back({entry.relative, MirrorAction::Fetched});
            if (summary.bytes >= 0) summary.bytes = *size < 0 ? -1 : summary.bytes + *size;
            if (!quiet) console.out("to fetch " + entry.relative + "\n");
        }
        if (request.stale == StaleFiles::Removed) {
            for (const auto& path :
                 staleFiles(dir, releaseRel, namedPaths(*latest, lists->md5Lines))) {
                ++summary.removed;
                summary.files.push_back({path, MirrorAction::Removed});
                if (!quiet) console.out("to remove " + path + "\n");
            }
        }
        console.flush();
        return summary;
    }

    for (const Entry& entry : entries) {
        if (!entry.fetch) continue;
        const std::string relDir = entry.relative.substr(0, entry.relative.rfind('/'));
        if (auto made = makeDirsInside(dir, relDir); !made) return passOn(made);
    }

    ProgressLine* progress = repo.fetcher.progress();
    const int jobs = std::max(1, request.jobs);
    if (progress != nullptr)
        progress->begin("Mirroring", std::count_if(entries.begin(), entries.end(),
                                                   [](const Entry& e) { return e.fetch; }));
    OrderedJobs work;
    work.before = [](std::size_t) {};
    work.task = [&](std::size_t i, const std::function<bool()>& cancelled) -> Status {
        Entry& entry = entries[i];
        if (!entry.fetch) return {};
        return fetchEntry(repo, dir, entry, jobs > 1, cancelled);
    };
    work.done = [&](std::size_t i, Status outcome) -> Status {
        Entry& entry = entries[i];
        if (entry.messages) entry.messages->replayTo(console);
        if (!outcome) return outcome;
        if (!entry.fetch) return {};
        ++summary.fetched;
        summary.files.push_back({entry.relative, MirrorAction::Fetched});
        summary.bytes += entry.size;
        if (progress != nullptr) progress->fileDone();
        if (!quiet)
            console.out("fetched  " + entry.relative + " (" + fmtBytes(entry.size, false) + ")\n");
        return {};
    };
    HeldFiles held{entries};
    Status ran = runOrdered(entries.size(), jobs, work);
    if (progress != nullptr) progress->end();
    if (!ran) return passOn(ran);

    // Every file of the selection is in place: the lists, then the catalog, go up last. Each
    // is written and (with --sign) signed under a temporary name first, so that nothing goes
    // up when one cannot be written or signed.
    if (auto made = makeDirsInside(dir, releaseRel); !made) return passOn(made);
    if (auto made = makeDirsInside(dir, "QAB"); !made) return passOn(made);
    const std::string releaseDir = dir + "/" + releaseRel;
    std::vector<Staged> staged;
    const struct {
        const std::string& src;
        std::string_view text;
        std::string path;
    } lastFiles[] = {
        {md5Copy, {}, releaseDir + "/" + kMd5Name},
        {latestCopy, {}, releaseDir + "/" + kLatestName},
        {std::string(), request.catalogDocument, dir + "/" + kCatalogPath},
    };
    for (const auto& file : lastFiles) {
        auto put = stageFile(file.src, file.text, file.path);
        if (!put) {
            discardStaged(staged);
            return passOn(put);
        }
        staged.push_back(std::move(*put));
        if (request.signer == nullptr) continue;
        if (auto done = signStaged(*request.signer, staged.back()); !done) {
            discardStaged(staged);
            return passOn(done);
        }
    }
    {
        // The packages, the lists and their signatures reach the disk before any list that
        // names them goes up.
        UniqueFd root(openRetrying(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root.ok() || ::syncfs(root.get()) != 0) {
            const int err = errno;
            discardStaged(staged);
            return fail(sysError("sync", dir, err));
        }
    }
    // A file that replaces one of the same name goes up only now, right before the lists: until
    // here a run that fails (a full disk, a mismatch) leaves each published list naming files
    // that are there and match it.
    for (Entry& entry : entries) {
        if (entry.held.empty()) continue;
        if (auto put = publish(entry.held, dir + "/" + entry.relative); !put) {
            discardStaged(staged);
            return passOn(put);
        }
        entry.held.clear();
    }
    for (std::size_t i = 0; i < staged.size(); ++i) {
        if (auto put = publishStaged(staged[i]); !put) {
            discardStaged(
                std::vector<Staged>(staged.begin() + static_cast<std::ptrdiff_t>(i), staged.end()));
            return passOn(put);
        }
    }

    if (request.stale == StaleFiles::Removed) {
        for (const auto& path : staleFiles(dir, releaseRel, namedPaths(*latest, lists->md5Lines))) {
            const std::string full = dir + "/" + path;
            if (::unlink(full.c_str()) != 0) return fail(sysError("remove", full, errno));
            ++summary.removed;
            summary.files.push_back({path, MirrorAction::Removed});
            if (!quiet) console.out("removed  " + path + "\n");
        }
    }
    console.flush();
    return summary;
}
