// Product, platform and architecture resolution against the loaded catalog.
#include "catalog/resolve.hpp"

#include <algorithm>
#include <cstdio>

#include "util/text.hpp"

namespace {

// Returns the chosen release, or an error when the catalog has no release of that name.
Result<const ReleaseStruct*> chosenRelease(const RunState& state) {
    auto it = state.releaseInfo.ReleasesMap.find(state.productName);
    if (it == state.releaseInfo.ReleasesMap.end())
        return fail("Invalid Product Name. Release Map building error...");
    return &it->second;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

ArchDirMap makeArchDirMap() {
    return ArchDirMap{
        {kArchArm,
         {{"amazonlinux2", "amzn2.aarch64"},
          {"amazonlinux2023", "amzn2023.aarch64"},
          {"sles12", "suse12.aarch64"},
          {"sles15", "suse15.aarch64"},
          {"rhel7", "el7.aarch64"},
          {"rhel8", "el8.aarch64"},
          {"rhel9", "el9.aarch64"},
          {"ubuntu16", "ub16_arm64"},
          {"ubuntu18", "ub18_arm64"},
          {"ubuntu20", "ub20_arm64"},
          {"ubuntu22", "ub22_arm64"},
          {"ubuntu24", "ub24_arm64"},
          {"debian10", "deb10_arm64"},
          {"debian11", "deb11_arm64"}}},
        {kArchX86,
         {{"ubuntu16", "ub16_amd64"},
          {"ubuntu18", "ub18_amd64"},
          {"ubuntu20", "ub20_amd64"},
          {"ubuntu22", "ub22_amd64"},
          {"ubuntu24", "ub24_amd64"},
          {"debian10", "deb10_amd64"},
          {"debian11", "deb11_amd64"}}},
    };
}

std::string verifyProduct(const RunState& state, const std::string& text) {
    const auto& releases = state.releaseInfo.Releases;
    if (text == kProductAbsent)
        return releases.empty() ? std::string(kUnknownProduct) : releases.back().Name;
    const std::string wanted = toUpper(text);
    for (const auto& release : releases)
        for (const auto& alias : release.Aliases)
            if (toUpper(alias) == wanted) return release.Name;
    return kUnknownProduct;
}

Result<std::vector<std::string>> verifyPlatform(const RunState& state, const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (true) {
        auto blank = text.find(' ', start);
        items.push_back(
            text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos) break;
        start = blank + 1;
    }

    std::vector<std::string> result;
    for (const auto& item : items) {
        const std::string lowered = toLower(item);
        if (lowered == "all") return std::vector<std::string>{"all"};
        const PlatformStruct* match = nullptr;
        for (const auto& platform : state.releaseInfo.Platforms) {
            for (const auto& alias : platform.Aliases) {
                if (toLower(alias) == lowered) {
                    match = &platform;
                    break;
                }
            }
            if (match) break;
        }
        if (!match) return fail("Invalid Platform: " + quoteText(item));
        std::string name = toLower(match->Name);
        if (!contains(result, name)) result.push_back(name);
        auto supported = platOk(state, match->Name);
        if (!supported) return fail(supported.error());
        if (!*supported)
            return fail("Invalid Platform: " + quoteText(item) + " for " + state.productName);
    }
    return result;
}

Result<bool> platOk(const RunState& state, const std::string& name) {
    auto release = chosenRelease(state);
    if (!release) return fail(release.error());
    if (!contains((*release)->Supported_Plat, toLower(name))) return false;
    if (state.platforms.empty()) return true;
    return contains(state.platforms, name) || contains(state.platforms, "all");
}

Result<bool> skipArch(const RunState& state, const std::string& path) {
    auto release = chosenRelease(state);
    if (!release) return fail(release.error());
    for (const auto& fragment : (*release)->Skip_Arch) {
        if (path.find(fragment) != std::string::npos) {
            if (state.debug) std::printf("skipArch (Skipping):  %s\n", path.c_str());
            return true;
        }
    }
    if (state.debug) std::printf("skipArch: (Download)  %s\n", path.c_str());
    return false;
}

std::string setArchString(const RunState& state, const std::string& name) {
    const bool arm = state.archFamily == kArchArm;
    const bool rpmFamily = name.find("rhel") != std::string::npos ||
                           name.find("amazon") != std::string::npos ||
                           name.find("sles") != std::string::npos;
    if (rpmFamily) return arm ? "aarch64" : "x86_64";
    return arm ? "arm64" : "amd64";
}

Status printUnsupportedPlats(const RunState& state) {
    auto release = chosenRelease(state);
    if (!release) return fail(release.error());
    for (const auto& platform : state.platforms) {
        if (toLower(platform) == "all") break;
        const std::string archWord = setArchString(state, platform);
        std::string dirName;
        if (auto fam = state.archDirMap.find(state.archFamily); fam != state.archDirMap.end())
            if (auto it = fam->second.find(platform); it != fam->second.end()) dirName = it->second;
        for (const auto& skip : (*release)->Skip_Arch) {
            if (skip == dirName && dirName.find(archWord) != std::string::npos) {
                std::printf(
                    "\nNotice !!!!!!   Platform: %s, for requested architecture '%s' is NOT "
                    "available/supported in "
                    "product release %s.\n\n",
                    platform.c_str(), archWord.c_str(), state.productName.c_str());
            }
        }
    }
    return {};
}
