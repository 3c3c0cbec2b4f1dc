// Lists a release's packages the way the ls command does (tables on standard output), and with
// "md5" also loads the checksum list and looks up every package's digest. For
// bench/listing_bench.sh.
//
// Usage: listing_bench_driver RELEASE_URL TEMP_DIR [md5]
#include <cstdio>
#include <cstring>

#include "catalog/document.hpp"
#include "catalog/resolve.hpp"
#include "net/fetcher.hpp"
#include "net/http_client.hpp"
#include "repo/checksums.hpp"
#include "repo/listing.hpp"
#include "util/clock.hpp"
#include "util/console.hpp"
#include "util/error.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: listing_bench_driver RELEASE_URL TEMP_DIR [md5]\n");
        return 2;
    }
    auto info = readReleaseInfo(builtinReleaseInfo());
    if (!info) {
        std::fprintf(stderr, "catalog: %s\n", info.error().text.c_str());
        return 1;
    }
    // readReleaseInfo leaves ReleasesMap empty, so it is filled by name here; with duplicate names
    // the later release wins.
    Release_Info releaseInfo = std::move(*info);
    for (const auto& release : releaseInfo.Releases)
        releaseInfo.ReleasesMap[release.Name] = release;
    Selection selection;
    // Product and platform are fixed, so runs differ only in the repository URL and temp directory
    // given on the command line.
    selection.productName = "VEQ14.3RU9";
    selection.platforms = {"all"};
    selection.repoUrl = argv[1];
    const std::string tempDir = argv[2];
    StdConsole console;
    HttpClient http(HttpSettings::fromEnvironment());
    const Fetcher fetcher(http, console, systemClock(), FetchPolicy{});
    const RepoContext repo{fetcher, releaseInfo, selection, tempDir, Verbosity{}};
    auto listed = listPackages(repo);
    std::vector<std::string> md5Lines;
    // Checksums are loaded only after a successful listing and only when the third argument is
    // exactly md5; their failure exits at once.
    if (listed && argc > 3 && std::strcmp(argv[3], "md5") == 0) {
        auto lines = getListMd5(repo, *listed);
        if (!lines) {
            std::fprintf(stderr, "veqlpkg: %s\n", lines.error().message().c_str());
            return 1;
        }
        md5Lines = std::move(*lines);
    }
    // A listing failure is reported only here, after the checksum step that it already skipped.
    if (!listed) {
        std::fprintf(stderr, "veqlpkg: %s\n", listed.error().message().c_str());
        return 1;
    }
    std::size_t packages = 0;
    // The total adds the table sizes over all platforms; the summary goes to standard error, apart
    // from the tables on standard output.
    for (const auto& [platform, table] : *listed) packages += table.size();
    std::fprintf(stderr, "platforms: %zu, packages: %zu, checksum lines: %zu\n", listed->size(),
                 packages, md5Lines.size());
    return 0;
}
