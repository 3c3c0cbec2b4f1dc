// Fuzzes the release catalog reader with arbitrary documents and, for every document it
// accepts, the name resolution and help tables that work from the catalog.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/document.hpp"
#include "catalog/repo_address.hpp"
#include "catalog/resolve.hpp"
#include "cli/help.hpp"
#include "fuzz_support.hpp"
#include "util/error.hpp"

namespace {

void exerciseCatalog(Release_Info info) {
    RunState state = fuzz::quietState();
    for (const auto& release : info.Releases) info.ReleasesMap[release.Name] = release;
    state.releaseInfo = std::move(info);
    const Release_Info& catalog = state.releaseInfo;

    std::vector<std::string> products{"absent", "latest", "ru9", ""};
    for (const auto& release : catalog.Releases) {
        products.push_back(release.Name);
        for (const auto& alias : release.Aliases) products.push_back(alias);
    }
    std::vector<std::string> platforms{"all", "rhel8", "ub22 el9", ""};
    for (const auto& platform : catalog.Platforms) {
        platforms.push_back(platform.Name);
        for (const auto& alias : platform.Aliases) platforms.push_back(alias);
    }
    if (products.size() > 24) products.resize(24);
    if (platforms.size() > 24) platforms.resize(24);

    for (bool html : {false, true}) {
        (void)productsAndPlatformsString(state, html);
        for (const auto& platform : platforms) (void)formatPlatStr(state, platform, html);
    }

    for (const char* family : {kArchX86, kArchArm}) {
        state.archFamily = family;
        for (const auto& product : products) {
            state.productName = verifyProduct(state, product);
            (void)getProductRepoPath(state, state.productName);
            for (const auto& platform : platforms) {
                state.platforms = {platform};
                if (auto chosen = verifyPlatform(state, platform)) state.platforms = *chosen;
                (void)platOk(state, platform);
                (void)skipArch(state, platform + "/pool/main/x/x_1.0_amd64.deb");
                (void)setArchString(state, platform);
                (void)printUnsupportedPlats(state);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view json(reinterpret_cast<const char*>(data), size);
    auto info = readReleaseInfo(json);
    if (!info) {
        if (info.error().text.empty()) fuzz::violated("a rejected catalog came without a reason");
        return 0;
    }
    if (!info->ReleasesMap.empty()) fuzz::violated("the reader filled ReleasesMap");
    exerciseCatalog(std::move(*info));
    return 0;
}
