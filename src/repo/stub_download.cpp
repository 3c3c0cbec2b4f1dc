// The installer stub download.
#include "repo/stub_download.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/fetcher.hpp"
#include "util/console.hpp"
#include "util/error.hpp"
#include "util/progress_line.hpp"

std::optional<std::string> stubDigest(const std::vector<std::string>& lines,
                                      const std::string& stubPath) {
    constexpr std::string_view kCut = "  .";
    for (const std::string& line : lines) {
        // A cheap filter that skips lines that do not mention the stub path at all.
        if (line.find(stubPath) == std::string::npos) continue;
        const auto first = line.find(kCut);
        if (first == std::string::npos) continue;
        const auto secondStart = first + kCut.size();
        const auto second = line.find(kCut, secondStart);
        // The piece runs from after the first cut up to the next cut or the line's end. For "d
        // ./misc/LinuxInstaller" and the stub path "/misc/LinuxInstaller", first is 1, the piece
        // is the whole path, and "d" is returned.
        const std::string_view piece = std::string_view(line).substr(
            secondStart, second == std::string::npos ? std::string::npos : second - secondStart);
        if (piece == stubPath) return line.substr(0, first);
    }
    return std::nullopt;
}

std::string stubRepoPath(const std::string& archFamily) {
    std::string path = std::string("/misc/") + kStubName;
    // Any family other than arm gets the plain path.
    if (archFamily == kArchArm) path += ".ARM64";
    return path;
}

Status downloadStub(const RepoContext& repo, const std::vector<std::string>& md5Lines,
                    const std::string& localPath) {
    Console& console = repo.fetcher.console();
    ProgressLine* progress = repo.fetcher.progress();
    const std::string stubPath = stubRepoPath(repo.selection.archFamily);
    const std::string url = repo.selection.repoUrl + stubPath;
    console.out("Downloading Stub from Repo: " + std::string(url.c_str()) + "\n");
    console.flush();

    // The digest is known before the fetch, so that a cache can serve the stub.
    const std::optional<std::string> expected = stubDigest(md5Lines, stubPath);
    FetchOptions options;
    if (expected) options.expectedDigest = *expected;
    if (progress != nullptr) progress->begin("Downloading", 1);
    // The expected digest, when known, goes into the options so that a cache entry holding it can
    // serve the fetch.
    auto fetched = repo.fetcher.fetchFile(localPath, url, options);
    // The status line is ended before any error return, so a failed fetch does not leave it open.
    if (progress != nullptr) progress->end();
    if (!fetched) return passOn(fetched);

    if (expected && repo.level.debug)
        console.out("Found md5 for " + stubPath + " : " + std::string(expected->c_str()) + "\n");
    console.flush();
    // A missing or empty digest fails only after the fetch, so the stub still lies at localPath.
    if (!expected || expected->empty()) return fail("MD5 not found on Repo for : " + stubPath);
    // The fetch reports the digest of what it delivered, whether it came from the cache or the
    // network.
    if (*expected != fetched->digest) return fail("MD5 mismatch for stub : " + localPath);
    return {};
}
