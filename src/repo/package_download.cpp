// The package download: a plan of what each table row needs (a fetch, or the file an earlier
// row fetched), the fetches run one or several at a time, and the rows printed in table order.
#include "repo/package_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/fetcher.hpp"
#include "repo/checksums.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/fd_io.hpp"
#include "util/file_digest.hpp"
#include "util/md5.hpp"
#include "util/ordered_jobs.hpp"
#include "util/path.hpp"
#include "util/progress_line.hpp"
#include "util/text.hpp"

namespace {

constexpr const char* kOwnCopies = "copies";

// Appends text left-aligned in a field of width blanks (never cut), as "%-Ns" would, but
// keeping every byte of the text.
void appendPadded(std::string& out, std::string_view text, std::size_t width) {
    out.append(text);
    if (text.size() < width) out.append(width - text.size(), ' ');
}

std::string tableHead(const std::string& platform, bool verbose) {
    std::string out = "\nDownloading " + platform + " packages ..\n\n";
    if (verbose) {
        out += " ";
        appendPadded(out, "Package", 40);
        out += " ";
        appendPadded(out, "Size", 12);
        out += " ";
        appendPadded(out, "MD5", 32);
        out += "\n" + std::string(40, '-') + " " + std::string(12, '-') + " " +
               std::string(32, '-') + "\n";
    } else {
        out += "\t";
        appendPadded(out, "Package", 40);
        out += " ";
        appendPadded(out, "Size", 12);
        out += "\n\t" + std::string(40, '-') + " " + std::string(12, '-') + "\n";
    }
    return out;
}

std::string rowText(const Package& pkg, bool verbose, bool cached) {
    std::string out = verbose ? " " : "\t";
    appendPadded(out, displayText(pkg.filename), 40);
    out += " ";
    appendPadded(out, fmtBytes(pkg.size, true), 12);
    if (verbose) {
        out += " ";
        appendPadded(out, pkg.md5sum, 32);
        if (cached) out += " cached";
    }
    out += "\n";
    return out;
}

// Returns the MD5 of the file at path, or "" when it cannot be read.
std::string digestOfFile(const std::string& path) { return md5OfFile(path).value_or(""); }

// One row of a download table.
struct Row {
    std::shared_ptr<Package> pkg;
    std::size_t platform = 0;  // index into Plan::platforms
    bool fetch = false;        // else the file lies there already
    // Of a row that does not fetch: the row that fetches its file, when one does.
    std::optional<std::size_t> fetchedBy;
    std::string localName;  // where the fetch puts it, below the temporary directory
    // Filled by the fetch.
    bool cached = false;
    bool counted = false;
    std::unique_ptr<BufferConsole> messages;  // held back with several jobs
};

struct Plan {
    std::vector<std::string> platforms;
    std::vector<std::size_t> firstRow;  // per platform: the index of its first row
    std::vector<Row> rows;
};

// Walks the table and decides each row: a file name seen first is fetched under that name; a
// later row of the same name and digest uses that file; one with another digest gets its own
// copy below "copies/<platform>/" (with uber, where one bundle cannot hold both, an error).
// A file that lay there before the download is used only when it has the row's digest.
Result<Plan> makePlan(const std::string& tempDir, const PackageTable& packageTable, bool uber) {
    Plan plan;
    struct FirstFetch {
        std::string digest;
        std::string platform;
        std::size_t row = 0;
    };
    std::unordered_map<std::string, FirstFetch> fetched;
    for (const auto& [platform, packages] : packageTable) {
        plan.platforms.push_back(platform);
        plan.firstRow.push_back(plan.rows.size());
        for (const auto& [name, pkg] : packages) {
            Row row;
            row.pkg = pkg;
            row.platform = plan.platforms.size() - 1;
            row.localName = pkg->filename;
            const std::string ownCopy =
                std::string(kOwnCopies) + "/" + platform + "/" + pkg->filename;
            if (auto first = fetched.find(pkg->filename); first != fetched.end()) {
                const bool same = !pkg->md5sum.empty() && pkg->md5sum == first->second.digest;
                if (!same && uber) {
                    return fail("Package file " + pkg->filename + " differs between platforms " +
                                first->second.platform + " (MD5 " + first->second.digest +
                                ") and " + platform + " (MD5 " + pkg->md5sum +
                                "); one combined installer cannot hold both");
                }
                if (!same) {
                    row.fetch = true;
                    row.localName = ownCopy;
                } else {
                    row.fetchedBy = first->second.row;
                }
            } else {
                const std::string localPath = joinPath(tempDir, pkg->filename);
                struct stat st {};
                if (::stat(localPath.c_str(), &st) != 0 && errno == ENOENT) {
                    row.fetch = true;
                    fetched.emplace(pkg->filename,
                                    FirstFetch{pkg->md5sum, platform, plan.rows.size()});
                } else if (S_ISREG(st.st_mode) &&
                           (pkg->md5sum.empty() || digestOfFile(localPath) != pkg->md5sum)) {
                    row.fetch = true;
                    row.localName = ownCopy;
                }
            }
            if (row.fetch && row.localName != pkg->filename) {
                const std::string dir = joinPath(tempDir, kOwnCopies);
                const std::string platformDir = joinPath(dir, platform);
                if ((::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ||
                    (::mkdir(platformDir.c_str(), 0700) != 0 && errno != EEXIST))
                    return fail(sysError("mkdir", platformDir, errno));
            }
            plan.rows.push_back(std::move(row));
        }
    }
    return plan;
}

// Fetches one row's file and checks it; with several jobs its messages are held in the row. A
// file the cache holds is bundled from there, its digest checked as it is bundled: the package
// names the entry, and nothing is written below the temporary directory.
Status fetchRow(const RepoContext& repo, Row& row, const DownloadOptions& download,
                const std::function<bool()>& cancelled) {
    Package& pkg = *row.pkg;
    const std::string localPath = joinPath(repo.tempDir, row.localName);
    FetchOptions options =
        fetchOptionsFor(pkg.md5sum, download.jobs > 1 ? HeldLines::InOrder : HeldLines::No,
                        row.messages, cancelled);
    options.cacheUse = CacheUse::InPlace;
    options.sha256 = download.sha256;
    auto fetched =
        repo.fetcher.fetchFile(localPath, repo.selection.repoUrl + "/" + pkg.url_path, options);
    if (!fetched) return passOn(fetched);
    row.cached = fetched->cached;
    if (row.localName != pkg.filename) pkg.localName = row.localName;
    pkg.cacheEntry = fetched->cacheEntry;
    pkg.sha256 = fetched->sha256;
    const std::string& holder = pkg.cacheEntry.empty() ? localPath : pkg.cacheEntry;
    struct stat st {};
    if (::stat(holder.c_str(), &st) == 0 && st.st_size > 0) {
        pkg.size = st.st_size;
        row.counted = true;
    }
    if (fetched->digest != pkg.md5sum) return fail("MD5 mismatch for package: " + pkg.filename);
    return {};
}

}  // namespace

Result<RepoLists> download(const RepoContext& repo, const DownloadOptions& options) {
    auto lists = readPackageLists(repo);
    if (!lists) return passOn(lists);

    auto planned = makePlan(repo.tempDir, lists->packageTable, options.uber);
    if (!planned) return passOn(planned);
    Plan& plan = *planned;

    ProgressLine* progress = repo.fetcher.progress();
    Console& console = repo.fetcher.console();
    const bool quiet = repo.level.quiet;
    const bool verbose = repo.level.verbose;
    const int jobs = std::max(1, options.jobs);

    std::int64_t fetchedCount = 0;
    std::int64_t fetchedBytes = 0;
    std::size_t headsShown = 0;
    // Prints the heads of every platform up to and including the one of row `upTo`.
    const auto showHeads = [&](std::size_t platformUpTo) {
        for (; headsShown <= platformUpTo && headsShown < plan.platforms.size(); ++headsShown) {
            if (!quiet) console.out(tableHead(plan.platforms[headsShown], verbose));
        }
    };

    if (progress != nullptr) {
        progress->begin("Downloading", std::count_if(plan.rows.begin(), plan.rows.end(),
                                                     [](const Row& r) { return r.fetch; }));
    }
    OrderedJobs work;
    work.before = [&](std::size_t i) { showHeads(plan.rows[i].platform); };
    work.task = [&](std::size_t i, const std::function<bool()>& cancelled) -> Status {
        Row& row = plan.rows[i];
        if (!row.fetch) return {};
        return fetchRow(repo, row, options, cancelled);
    };
    work.done = [&](std::size_t i, Status outcome) -> Status {
        Row& row = plan.rows[i];
        if (row.messages) row.messages->replayTo(console);
        if (!outcome) return outcome;
        // The row that fetched this row's file came first in the table, so it is done.
        if (row.fetchedBy) {
            const Package& fetcher = *plan.rows[*row.fetchedBy].pkg;
            row.pkg->cacheEntry = fetcher.cacheEntry;
            row.pkg->sha256 = fetcher.sha256;
        }
        if (row.counted) {
            ++fetchedCount;
            fetchedBytes += row.pkg->size;
        }
        if (row.fetch && progress != nullptr) progress->fileDone();
        if (!quiet) console.out(rowText(*row.pkg, verbose, row.cached));
        return {};
    };
    Status ran = runOrdered(plan.rows.size(), jobs, work);
    if (progress != nullptr) progress->end();
    if (!ran) return passOn(ran);
    showHeads(plan.platforms.size());

    if (fetchedCount >= 1 && !quiet) {
        console.outf("\n\nDownloaded %" PRId64 " packages ( %s )\n", fetchedCount,
                     fmtBytes(fetchedBytes, false).c_str());
    }
    console.flush();
    return lists;
}
