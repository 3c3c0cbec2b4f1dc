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
#include "net/download.hpp"
#include "util/dirs.hpp"
#include "util/fd_io.hpp"
#include "util/file_ops.hpp"
#include "util/path.hpp"

namespace {

constexpr const char* kCatalogFile = "releaseinfo.json";
constexpr const char* kCatalogDirPrefix = "tmp-relinfo";
constexpr const char* kMkdocsSource = "../src/veqlpkg/releaseinfo.json";
// A catalog is a few kilobytes; anything far larger is refused instead of filling memory.
constexpr std::size_t kMaxCatalogSize = 64u << 20;

// Reads the whole file behind fd; an error names the path.
Result<std::string> readAll(int fd, const std::string& path) {
    std::string content;
    char buf[8192];
    while (true) {
        ssize_t n = readSome(fd, buf, sizeof buf);
        if (n < 0) return fail(sysError("read", path, errno));
        if (n == 0) break;
        if (content.size() + static_cast<std::size_t>(n) > kMaxCatalogSize)
            return fail("read " + path + ": catalog file larger than " +
                        std::to_string(kMaxCatalogSize) + " bytes");
        content.append(buf, static_cast<std::size_t>(n));
    }
    return content;
}

// Shows what was printed so far, then waits.
void pause(RunState& state, std::chrono::milliseconds length) {
    std::fflush(stdout);
    state.sleepFor(length);
}

void printCatalogAndWait(const Release_Info& info) {
    std::printf("releases count %d", static_cast<int>(info.Releases.size()));
    std::printf("Releases:\n");
    for (const auto& release : info.Releases) {
        std::printf("Name - %s\nRepo Path - %s\n", release.Name.c_str(), release.Repo_Path.c_str());
        for (const auto& alias : release.Aliases)
            std::printf("Aliases Names - %s\n", alias.c_str());
        std::printf("Supported Platfroms - ");
        for (const auto& plat : release.Supported_Plat) std::printf("%s, ", plat.c_str());
        std::printf("\n\n");
    }
    std::printf("Platforms:\n");
    for (const auto& platform : info.Platforms) {
        std::printf("Name - %s\n", platform.Name.c_str());
        std::printf("Aliases - ");
        for (const auto& alias : platform.Aliases) std::printf("%s, ", alias.c_str());
        std::printf("\n\n");
    }
    std::printf("Frozen Platforms:\n");
    for (const auto& frozen : info.Frozen_Platforms) {
        std::printf("Name - %s\n", frozen.Name.c_str());
        std::printf("Supported Releases - %s\n", frozen.Supported_Releases.c_str());
        std::printf("\n");
    }
    std::printf("Press the Enter key to continue...\n");
    std::fflush(stdout);
    char byte;
    (void)readSome(STDIN_FILENO, &byte, 1);
}

}  // namespace

Result<CatalogLoad> loadReleaseInfo(RunState& state, bool debug, const std::string& mkdocsFile,
                                    const std::string& inputDir) {
    auto wd = currentDir(std::getenv("PWD"));
    if (!wd) return fail(wd.error());
    if (!state.tempDir.empty())
        return fail(
            "tempDir paramameter is already in use, code flow altered!!! loadReleaseInfo() must be "
            "call early in "
            "main()");

    auto dir = makeUniqueDir(*wd, kCatalogDirPrefix);
    if (!dir) {
        std::printf("%s", dir.error().text.c_str());
        std::fflush(stdout);
        return fail("Failure creating temp dir under " + *wd);
    }
    state.tempDir = *dir;
    const std::string catalogDir = *dir;
    const std::string tempCopy = catalogDir + "/" + kCatalogFile;

    std::string source = kCatalogFile;
    if (!inputDir.empty())
        source = cleanPath(inputDir + "/" + kCatalogFile);
    else if (!mkdocsFile.empty())
        source = kMkdocsSource;

    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 && errno == ENOENT) {
        if (!mkdocsFile.empty())
            return fail("Mkdocs update requested but releaseinfo.json does not exist at " + source);
        if (!inputDir.empty())
            return fail("--inputdir parameter is given but releaseinfo.json does not exist at " +
                        source);
    }

    std::optional<Error> downloadError;
    if (mkdocsFile.empty() && inputDir.empty()) {
        // The option parser may not have read these yet (or ever, after the command word).
        for (const auto& arg : state.args) {
            if (arg == "--devrepo") {
                state.useDevRepo = true;
                break;
            }
            if (arg == "--verifyrepo") {
                state.useVerifyRepo = true;
                break;
            }
        }
        const std::string url = verifyRepo(state, "").value_or("") + "/QAB/" + kCatalogFile;
        auto digest = downloadFile(state, tempCopy, url);
        if (!digest) {
            downloadError = digest.error();
            UniqueFd out(::open(tempCopy.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
            if (out.get() < 0) return fail("Unable to create temporay json file.");
            const auto builtin = builtinReleaseInfo();
            if (writeAll(out.get(), builtin.data(), builtin.size()) != 0)
                return fail("Unable to write to temporay json file.");
        } else if (debug) {
            std::printf("\n\nSuccessfully downloaded %s to %s. \n\n\n", url.c_str(),
                        tempCopy.c_str());
        }
    } else {
        if (auto copied = copyFile(source, tempCopy); !copied)
            return fail("Copy failed.. " + copied.error().text + "\nUnable to copy " + source +
                        " to " + tempCopy + ".");
        if (!inputDir.empty() && mkdocsFile.empty()) {
            std::printf("\n\nUsing Test input json file !!!!!\n%s\n\n\n", tempCopy.c_str());
            pause(state, std::chrono::seconds(2));
        }
    }

    UniqueFd in(::open(tempCopy.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(sysError("open", tempCopy, errno));
    auto content = readAll(in.get(), tempCopy);
    if (!content) return fail(content.error());
    auto info = readReleaseInfo(*content);
    if (!info) return fail(info.error());
    state.releaseInfo = std::move(*info);

    state.releaseInfo.ReleasesMap.clear();
    for (const auto& release : state.releaseInfo.Releases)
        state.releaseInfo.ReleasesMap[release.Name] = release;

    if (debug) printCatalogAndWait(state.releaseInfo);

    in.reset();
    std::optional<Error> removeError;
    std::error_code ec;
    std::filesystem::remove_all(catalogDir, ec);
    if (ec) {
        removeError = Error{"remove " + catalogDir + ": " + errnoText(ec.value())};
        std::printf("Error removing directory %s: %s\n", catalogDir.c_str(),
                    removeError->text.c_str());
    }
    state.tempDir.clear();

    if (downloadError)
        return CatalogLoad{CatalogLoad::Outcome::DownloadFailed,
                           Error{std::string("\n\nUnable to download ") + kCatalogFile +
                                 " from Linux Repository.\nError: " + downloadError->text}};

    const auto& catalog = state.releaseInfo;
    if (!catalog.Releases.empty() && !catalog.Platforms.empty() &&
        !catalog.Frozen_Platforms.empty()) {
        if (!mkdocsFile.empty()) return CatalogLoad{CatalogLoad::Outcome::UpdateMkdocs, {}};
        return CatalogLoad{CatalogLoad::Outcome::Loaded, removeError};
    }
    return CatalogLoad{CatalogLoad::Outcome::Loaded,
                       Error{"Invalid release information in json file.. Releases - " +
                             std::to_string(catalog.Releases.size()) + ", Platforms - " +
                             std::to_string(catalog.Platforms.size()) + ", Frozen Platforms - " +
                             std::to_string(catalog.Frozen_Platforms.size())}};
}
