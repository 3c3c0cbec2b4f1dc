// The installer stub download.
#include "repo/stub_download.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/download.hpp"
#include "repo/checksums.hpp"
#include "util/error.hpp"
#include "util/progress_line.hpp"

namespace {

// Returns the digest of the first line that, cut at every "  .", has the stub path as its
// second piece (the digest is the first piece), or nullopt.
std::optional<std::string> stubDigest(const std::vector<std::string>& lines,
                                      const std::string& stubPath) {
    constexpr std::string_view kCut = "  .";
    for (const std::string& line : lines) {
        if (line.find(stubPath) == std::string::npos) continue;
        const auto first = line.find(kCut);
        if (first == std::string::npos) continue;
        const auto secondStart = first + kCut.size();
        const auto second = line.find(kCut, secondStart);
        const std::string_view piece = std::string_view(line).substr(
            secondStart, second == std::string::npos ? std::string::npos : second - secondStart);
        if (piece == stubPath) return line.substr(0, first);
    }
    return std::nullopt;
}

}  // namespace

std::string stubRepoPath(const RunState& state) {
    std::string path = "/misc/LinuxInstaller";
    if (state.archFamily == kArchArm) path += ".ARM64";
    return path;
}

Status downloadStub(RunState& state, const std::string& localPath) {
    const std::string stubPath = stubRepoPath(state);
    const std::string url = state.repoUrl + stubPath;
    std::printf("Downloading Stub from Repo: %s\n", url.c_str());
    std::fflush(stdout);

    // With a cache the stub's digest is wanted before the fetch; the checksum list is loaded
    // by then whenever the package download ran first.
    FetchOptions options;
    if (state.cache) {
        if (auto listed = stubDigest(state.md5Lines, stubPath)) options.expectedDigest = *listed;
    }
    if (state.progress) state.progress->begin("Downloading", 1);
    auto fetched = fetchFile(state, localPath, url, options);
    if (state.progress) state.progress->end();
    if (!fetched) return fail(fetched.error());
    const std::string* digest = &fetched->digest;

    if (auto loaded = getListMd5(state); !loaded) return loaded;

    const std::optional<std::string> expected = stubDigest(state.md5Lines, stubPath);
    if (expected && state.debug)
        std::printf("Found md5 for %s : %s\n", stubPath.c_str(), expected->c_str());
    std::fflush(stdout);
    if (!expected || expected->empty()) return fail("MD5 not found on Repo for : " + stubPath);
    if (*expected != *digest) return fail("MD5 mismatch for stub : " + localPath);
    return {};
}
