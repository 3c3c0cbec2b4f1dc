// Product, platform and architecture resolution against the loaded catalog.
#include "catalog/resolve.hpp"

#include <algorithm>

#include "util/console.hpp"
#include "util/text.hpp"

namespace {

// Returns the chosen release, or an error when the catalog has no release of that name.
Result<const ReleaseStruct*> chosenRelease(const Release_Info& releaseInfo,
                                           const std::string& productName) {
    // Looks up the map that the loader rebuilds by name, not the list; the returned pointer stays
    // valid only while releaseInfo is unchanged.
    auto it = releaseInfo.ReleasesMap.find(productName);
    if (it == releaseInfo.ReleasesMap.end())
        return fail("Invalid Product Name. Release Map building error...");
    return &it->second;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Built once, on the first call. X86 entries exist only for the deb-style platforms, so a lookup
// for an rpm-style platform under kArchX86 finds no directory name.
const ArchDirMap& archDirMap() {
    static const ArchDirMap table{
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
    return table;
}

std::string verifyProduct(const Release_Info& releaseInfo, const std::string& text) {
    const auto& releases = releaseInfo.Releases;
    // A missing product means the latest release, taken as the last one listed, or kUnknownProduct
    // when the catalog has none.
    if (text == kProductAbsent)
        return releases.empty() ? std::string(kUnknownProduct) : releases.back().Name;
    // Only aliases are compared, ignoring case. The first release in list order holding the alias
    // wins, and a release's Name matches only when it is also one of its aliases.
    const std::string wanted = toUpper(text);
    for (const auto& release : releases)
        for (const auto& alias : release.Aliases)
            if (toUpper(alias) == wanted) return release.Name;
    return kUnknownProduct;
}

Result<std::vector<std::string>> verifyPlatform(const Release_Info& releaseInfo,
                                                const std::string& productName,
                                                const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (true) {
        // Splits on every single blank, so two blanks in a row make an empty item, which fails
        // below unless some platform has an empty alias.
        auto blank = text.find(' ', start);
        items.push_back(
            text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos) break;
        start = blank + 1;
    }

    std::vector<std::string> result;
    for (const auto& item : items) {
        const std::string lowered = toLower(item);
        // "all" anywhere ends the scan with just {"all"}. Items before it have already been
        // checked; items after it are not checked.
        if (lowered == "all") return std::vector<std::string>{"all"};
        const PlatformStruct* match = nullptr;
        for (const auto& platform : releaseInfo.Platforms) {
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
        // Platform names are stored in lower case, once each, in the order they are first named.
        if (!contains(result, name)) result.push_back(name);
        // A selection naming only the product makes platOk check just the release's support list.
        Selection chosen;
        chosen.productName = productName;
        auto supported = platOk(releaseInfo, chosen, match->Name);
        if (!supported) return passOn(supported);
        if (!*supported)
            return fail("Invalid Platform: " + quoteText(item) + " for " + productName);
    }
    return result;
}

Result<bool> platOk(const Release_Info& releaseInfo, const Selection& selection,
                    const std::string& name) {
    auto release = chosenRelease(releaseInfo, selection.productName);
    if (!release) return passOn(release);
    // The lower-cased name must appear exactly in Supported_Plat, so that list must itself be in
    // lower case to match.
    if (!contains((*release)->Supported_Plat, toLower(name))) return false;
    // With no platforms chosen, every supported platform passes; otherwise the name must be listed
    // as given, or "all" must be listed.
    if (selection.platforms.empty()) return true;
    return contains(selection.platforms, name) || contains(selection.platforms, "all");
}

Result<bool> skipArch(const Release_Info& releaseInfo, const std::string& productName,
                      const std::string& path, Console* trace) {
    auto release = chosenRelease(releaseInfo, productName);
    if (!release) return passOn(release);
    // Any Skip_Arch fragment found anywhere in the path skips it; a null trace turns off the log
    // line.
    for (const auto& fragment : (*release)->Skip_Arch) {
        if (path.find(fragment) != std::string::npos) {
            if (trace != nullptr) trace->out("skipArch (Skipping):  " + path + "\n");
            return true;
        }
    }
    if (trace != nullptr) trace->out("skipArch: (Download)  " + path + "\n");
    return false;
}

std::string setArchString(const std::string& archFamily, const std::string& name) {
    // Any family other than kArchArm is treated as x86. Examples: kArchArm with "rhel8" gives
    // "aarch64", and x86 with "ubuntu22" gives "amd64".
    const bool arm = archFamily == kArchArm;
    const bool rpmFamily = name.find("rhel") != std::string::npos ||
                           name.find("amazon") != std::string::npos ||
                           name.find("sles") != std::string::npos;
    if (rpmFamily) return arm ? "aarch64" : "x86_64";
    return arm ? "arm64" : "amd64";
}

Status printUnsupportedPlats(const Release_Info& releaseInfo, const Selection& selection,
                             Console& console) {
    auto release = chosenRelease(releaseInfo, selection.productName);
    if (!release) return passOn(release);
    for (const auto& platform : selection.platforms) {
        // "all" stops the loop, so platforms listed after it are not checked.
        if (toLower(platform) == "all") break;
        const std::string archWord = setArchString(selection.archFamily, platform);
        std::string dirName;
        // The platform is looked up as given, with case counted; no entry leaves dirName empty,
        // and no notice is printed.
        if (auto fam = archDirMap().find(selection.archFamily); fam != archDirMap().end())
            if (auto it = fam->second.find(platform); it != fam->second.end()) dirName = it->second;
        for (const auto& skip : (*release)->Skip_Arch) {
            // Example: kArchArm and "rhel8" give "aarch64" and "el8.aarch64"; a Skip_Arch entry
            // equal to "el8.aarch64" prints the notice.
            if (skip == dirName && dirName.find(archWord) != std::string::npos) {
                console.out("\nNotice !!!!!!   Platform: " + platform +
                            ", for requested architecture '" + archWord +
                            "' is NOT available/supported in product release " +
                            selection.productName + ".\n\n");
            }
        }
    }
    return {};
}
