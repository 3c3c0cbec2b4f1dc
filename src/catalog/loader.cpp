// Loading the release catalog at start-up.
#include "catalog/loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "catalog/document.hpp"
#include "catalog/repo_address.hpp"
#include "net/fetcher.hpp"
#include "util/clock.hpp"
#include "util/console.hpp"
#include "util/dirs.hpp"
#include "util/fd_io.hpp"
#include "util/file_ops.hpp"
#include "util/path.hpp"
#include "util/run_owner.hpp"

namespace {

constexpr const char* kCatalogFile = "releaseinfo.json";
constexpr const char* kMkdocsSource = "../src/veqlpkg/releaseinfo.json";
// A catalog is a few kilobytes; anything far larger is refused instead of filling memory.
constexpr std::size_t kMaxCatalogSize = 64u << 20;
// How long the notice of a test catalog stays before the run goes on.
constexpr auto kTestInputPause = std::chrono::seconds(2);

// Reads the whole file behind fd; an error names the path.
Result<std::string> readAll(int fd, const std::string& path) {
    // Reads in 8 KiB blocks until read returns 0 at end of file; a failed read gives the system
    // error naming path.
    std::string content;
    char buf[8192];
    while (true) {
        ssize_t n = readSome(fd, buf, sizeof buf);
        if (n < 0) return fail(sysError("read", path, errno));
        if (n == 0) break;
        // The cap is checked before appending, so the content never grows past kMaxCatalogSize (64
        // << 20 = 67108864 bytes); a file of exactly that size is still accepted.
        if (content.size() + static_cast<std::size_t>(n) > kMaxCatalogSize)
            return fail("read " + path + ": catalog file larger than " +
                        std::to_string(kMaxCatalogSize) + " bytes");
        content.append(buf, static_cast<std::size_t>(n));
    }
    return content;
}

// The texts are written up to their first NUL, as they always were.
std::string upToNul(const std::string& text) { return std::string(text.c_str()); }

// Lists the releases, platforms and frozen platforms on the console, then blocks until one byte
// arrives on standard input.
void printCatalogAndWait(const Release_Info& info, Console& console) {
    console.outf("releases count %d", static_cast<int>(info.Releases.size()));
    console.out("Releases:\n");
    for (const auto& release : info.Releases) {
        console.out("Name - " + upToNul(release.Name) + "\nRepo Path - " +
                    upToNul(release.Repo_Path) + "\n");
        for (const auto& alias : release.Aliases)
            console.out("Aliases Names - " + upToNul(alias) + "\n");
        console.out("Supported Platfroms - ");
        for (const auto& plat : release.Supported_Plat) console.out(upToNul(plat) + ", ");
        console.out("\n\n");
    }
    console.out("Platforms:\n");
    for (const auto& platform : info.Platforms) {
        console.out("Name - " + upToNul(platform.Name) + "\n");
        console.out("Aliases - ");
        for (const auto& alias : platform.Aliases) console.out(upToNul(alias) + ", ");
        console.out("\n\n");
    }
    console.out("Frozen Platforms:\n");
    for (const auto& frozen : info.Frozen_Platforms) {
        console.out("Name - " + upToNul(frozen.Name) + "\n");
        console.out("Supported Releases - " + upToNul(frozen.Supported_Releases) + "\n");
        console.out("\n");
    }
    console.out("Press the Enter key to continue...\n");
    console.flush();
    char byte;
    (void)readSome(STDIN_FILENO, &byte, 1);
}

}  // namespace

// Scans the arguments in order and the first of the two options found decides: "--devrepo" always
// gives Development, while "--verifyrepo" keeps a Development host the options already set. With
// neither present, the options' host stands.
RepoHost repoHostAfterScan(const CatalogRequest& request) {
    for (const auto& arg : request.args) {
        if (arg == "--devrepo") return RepoHost::Development;
        if (arg == "--verifyrepo")
            return request.host == RepoHost::Development ? request.host : RepoHost::Verification;
    }
    return request.host;
}

namespace {

// Removes the catalog's directory when the load ends, however it ends.
class CatalogDir {
  public:
    // Owns the directory path; copying is deleted so that only one object ever removes it.
    explicit CatalogDir(std::string path) : path_(std::move(path)) {}
    CatalogDir(const CatalogDir&) = delete;
    CatalogDir& operator=(const CatalogDir&) = delete;
    // An empty path means remove() already ran, so the directory is not removed twice.
    ~CatalogDir() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    // Removes the directory now and returns the error "remove <path>: <reason>", if any.
    std::optional<Error> remove() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        // The path is kept for the message, and clear() leaves path_ empty after the move, so the
        // destructor does nothing.
        const std::string path = std::move(path_);
        path_.clear();
        if (ec) return Error{"remove " + path + ": " + errnoText(ec.value())};
        return std::nullopt;
    }

  private:
    std::string path_;
};

}  // namespace

Result<CatalogLoad> loadReleaseInfo(const CatalogRequest& request, const Fetcher& fetcher,
                                    Console& console, const Clock& clock) {
    const std::string& mkdocsFile = request.mkdocsFile;
    const std::string& inputDir = request.inputDir;
    // The working directory is found first, because the catalog's own directory is made under it.
    auto wd = currentDir(std::getenv("PWD"));
    if (!wd) return passOn(wd);

    auto made = makeUniqueDir(*wd, kCatalogDirPrefix);
    if (!made) {
        Error err{"Failure creating temp dir under " + *wd};
        err.trace = made.error().message();
        return fail(std::move(err));
    }
    // From here every return, including each early failure, removes the directory through the
    // destructor.
    CatalogDir catalogDir(*made);
    // Marked as this process's, so that a later run removes it if this one is killed.
    if (auto owner = processIdentity(::getpid())) (void)writeOwnerMarker(*made, *owner);
    const std::string tempCopy = catalogDir.path() + "/" + kCatalogFile;

    // The source is chosen in order: inputDir wins over mkdocsFile; with neither, the name is only
    // checked and the catalog is downloaded instead.
    std::string source = kCatalogFile;
    if (!inputDir.empty())
        source = cleanPath(inputDir + "/" + kCatalogFile);
    else if (!mkdocsFile.empty())
        source = kMkdocsSource;

    struct stat st {};
    // Only a missing file is refused here, and only for the two file sources; any other stat
    // failure goes on and surfaces at the copy.
    if (::stat(source.c_str(), &st) != 0 && errno == ENOENT) {
        if (!mkdocsFile.empty())
            return fail("Mkdocs update requested but releaseinfo.json does not exist at " + source);
        if (!inputDir.empty())
            return fail("--inputdir parameter is given but releaseinfo.json does not exist at " +
                        source);
    }

    std::optional<Error> downloadError;
    if (mkdocsFile.empty() && inputDir.empty()) {
        // verifyRepo with empty text returns the host's base address, so value_or("") does not
        // apply; a production run reads, for example, productionRepoBase() +
        // "/QAB/releaseinfo.json".
        const std::string base = !request.mirror.empty()
                                     ? request.mirror
                                     : verifyRepo(repoHostAfterScan(request), "").value_or("");
        const std::string url = base + "/QAB/" + kCatalogFile;
        auto digest = fetcher.downloadFile(tempCopy, url);
        // A mirror failure ends the load at once with the download error's reason and no detail
        // lines; the built-in document never stands in for a mirror.
        if (!digest && !request.mirror.empty()) {
            Error err = digest.error();
            err.text = "Unable to read " + std::string(kCatalogFile) + " from the mirror " +
                       request.mirror + ": " + err.text;
            err.detail.clear();
            return fail(std::move(err));
        }
        // Without a mirror, the built-in document is written to the same temporary path and the
        // download error is kept, so parsing below treats both sources alike.
        if (!digest) {
            downloadError = digest.error();
            UniqueFd out(::open(tempCopy.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
            if (out.get() < 0) return fail("Unable to create temporay json file.");
            const auto builtin = builtinReleaseInfo();
            if (writeAll(out.get(), builtin.data(), builtin.size()) != 0)
                return fail("Unable to write to temporay json file.");
        } else if (request.debug) {
            console.out("\n\nSuccessfully downloaded " + url + " to " + tempCopy + ". \n\n\n");
        }
    } else {
        if (auto copied = copyFile(source, tempCopy); !copied)
            return fail(Error{"Copy failed.. " + copied.error().message(),
                              {"Unable to copy " + source + " to " + tempCopy + "."}});
        if (!inputDir.empty() && mkdocsFile.empty()) {
            console.out("\n\nUsing Test input json file !!!!!\n" + tempCopy + "\n\n\n");
            console.flush();
            clock.sleepFor(kTestInputPause);
        }
    }

    // The catalog is always read back from the temporary copy, whichever source filled it.
    UniqueFd in(::open(tempCopy.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(sysError("open", tempCopy, errno));
    auto content = readAll(in.get(), tempCopy);
    if (!content) return passOn(content);
    auto info = readReleaseInfo(*content);
    if (!info) return passOn(info);
    CatalogLoad load;
    load.releaseInfo = std::move(*info);
    load.document = std::move(*content);
    Release_Info& catalog = load.releaseInfo;
    // The map is rebuilt keyed by release name; when two releases share a name, the later one in
    // the list wins.
    catalog.ReleasesMap.clear();
    for (const auto& release : catalog.Releases) catalog.ReleasesMap[release.Name] = release;

    if (request.debug) printCatalogAndWait(catalog, console);

    // The descriptor is closed before the directory holding the file is removed.
    in.reset();
    // Copied before remove(), which empties the path it holds.
    const std::string removedDir = catalogDir.path();
    std::optional<Error> removeError = catalogDir.remove();
    if (removeError)
        removeError->trace =
            "Error removing directory " + removedDir + ": " + removeError->text + "\n";
    // Where the load goes on despite it, the line alone tells what stays behind.
    const auto reportRemoval = [&] {
        if (removeError) console.out(removeError->trace);
    };

    // The built-in catalog is parsed and returned, but the outcome tells the caller to end the
    // run. The failure text stays empty; its detail lines are a blank line, the download message,
    // "Error: <reason>", and then the download error's own detail.
    if (downloadError) {
        reportRemoval();
        load.outcome = CatalogLoad::Outcome::DownloadFailed;
        Error failure{""};
        failure.detail = {
            "", std::string("Unable to download ") + kCatalogFile + " from Linux Repository.",
            "Error: " + downloadError->text};
        failure.detail.insert(failure.detail.end(), downloadError->detail.begin(),
                              downloadError->detail.end());
        load.failure = std::move(failure);
        return load;
    }

    // A catalog is usable only when all three lists hold at least one entry.
    if (!catalog.Releases.empty() && !catalog.Platforms.empty() &&
        !catalog.Frozen_Platforms.empty()) {
        if (!mkdocsFile.empty()) {
            reportRemoval();
            load.outcome = CatalogLoad::Outcome::UpdateMkdocs;
        } else {
            // A nullopt removeError leaves failure empty, so a usable catalog loads with no error.
            load.failure = removeError;  // the run ends with it
        }
        return load;
    }
    // Example text: "Releases - 3, Platforms - 0, Frozen Platforms - 2"; the outcome stays Loaded,
    // with this as its failure.
    reportRemoval();
    load.failure = Error{"Invalid release information in json file.. Releases - " +
                         std::to_string(catalog.Releases.size()) + ", Platforms - " +
                         std::to_string(catalog.Platforms.size()) + ", Frozen Platforms - " +
                         std::to_string(catalog.Frozen_Platforms.size())};
    return load;
}
