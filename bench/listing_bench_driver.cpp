// Lists a release's packages the way the ls command does (tables on standard output), and with
// "md5" also loads the checksum list and looks up every package's digest. For
// bench/listing_bench.sh.
//
// Usage: listing_bench_driver RELEASE_URL TEMP_DIR [md5]
#include <cstdio>
#include <cstring>

#include "catalog/document.hpp"
#include "catalog/resolve.hpp"
#include "repo/checksums.hpp"
#include "repo/listing.hpp"
#include "state/run_state.hpp"
#include "util/error.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: listing_bench_driver RELEASE_URL TEMP_DIR [md5]\n");
        return 2;
    }
    RunState state;
    state.archDirMap = makeArchDirMap();
    auto info = readReleaseInfo(builtinReleaseInfo());
    if (!info) {
        std::fprintf(stderr, "catalog: %s\n", info.error().text.c_str());
        return 1;
    }
    state.releaseInfo = std::move(*info);
    for (const auto& release : state.releaseInfo.Releases)
        state.releaseInfo.ReleasesMap[release.Name] = release;
    state.productName = "VEQ14.3RU9";
    state.platforms = {"all"};
    state.repoUrl = argv[1];
    state.tempDir = argv[2];
    Status listed = listPackages(state);
    if (listed && argc > 3 && std::strcmp(argv[3], "md5") == 0) listed = getListMd5(state);
    if (!listed) {
        std::fprintf(stderr, "veqlpkg: %s\n", listed.error().text.c_str());
        return 1;
    }
    std::size_t packages = 0;
    for (const auto& [platform, table] : state.packageTable) packages += table.size();
    std::fprintf(stderr, "platforms: %zu, packages: %zu, checksum lines: %zu\n",
                 state.packageTable.size(), packages, state.md5Lines.size());
    return 0;
}
