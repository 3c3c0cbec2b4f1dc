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
#include "state/selection.hpp"
#include "util/console.hpp"
#include "util/error.hpp"

namespace {

// info is taken by value so that ReleasesMap, which the reader leaves empty, can be filled from
// Releases. A later release with the same name replaces an earlier one.
void exerciseCatalog(Release_Info info) {
    for (const auto& release : info.Releases) info.ReleasesMap[release.Name] = release;
    const Release_Info& catalog = info;
    // The lines of one input only: what is written is dropped with it.
    BufferConsole console;

    // The fixed entries add names that no catalog need hold, including an empty one, to every
    // release name and alias.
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
    // Capping both lists at 24 bounds each input to at most 2 families × 24 products × 24
    // platforms = 1152 inner passes.
    if (products.size() > 24) products.resize(24);
    if (platforms.size() > 24) platforms.resize(24);

    for (SummaryForm form : {SummaryForm::Text, SummaryForm::Html}) {
        (void)productsAndPlatformsString(catalog, form);
        for (const auto& platform : platforms) (void)formatPlatStr(catalog, platform, form);
    }

    Selection selection;
    for (const char* family : {kArchX86, kArchArm}) {
        selection.archFamily = family;
        for (const auto& product : products) {
            selection.productName = verifyProduct(catalog, product);
            (void)getProductRepoPath(catalog, selection.productName);
            for (const auto& platform : platforms) {
                selection.platforms = {platform};
                // When verifyPlatform gives an answer, its platforms replace the raw name.
                // Otherwise the raw name stays the selection.
                if (auto chosen = verifyPlatform(catalog, selection.productName, platform))
                    selection.platforms = *chosen;
                (void)platOk(catalog, selection, platform);
                (void)skipArch(catalog, selection.productName,
                               platform + "/pool/main/x/x_1.0_amd64.deb", &console);
                (void)setArchString(selection.archFamily, platform);
                (void)printUnsupportedPlats(catalog, selection, console);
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
        // A rejection must carry text. A failure with an empty message is recorded as a finding.
        if (info.error().text.empty()) fuzz::violated("a rejected catalog came without a reason");
        return 0;
    }
    if (!info->ReleasesMap.empty()) fuzz::violated("the reader filled ReleasesMap");
    exerciseCatalog(std::move(*info));
    return 0;
}
