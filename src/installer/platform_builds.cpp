// The shared per-platform build loop.
#include "installer/platform_builds.hpp"

#include <cstdio>

#include "installer/installer.hpp"
#include "util/text.hpp"

namespace {

void announce(const std::string& label, const std::string& path) {
    std::printf("%s%s\n", label.c_str(), path.c_str());
    std::fflush(stdout);
}

}  // namespace

Status buildInstallers(RunState& state, const InstallerSet& set) {
    std::vector<std::string> files;
    for (const auto& [platform, packages] : state.packageTable) {
        for (const auto& [name, pkg] : packages) files.push_back(localNameOf(*pkg));
        if (state.uber) continue;

        if (state.verbose) std::fputs(set.platformNotice(platform).c_str(), stdout);
        files.insert(files.end(), set.managementFiles.begin(), set.managementFiles.end());
        const std::string installer = set.platformPath(platform, std::time(nullptr));
        if (auto built = buildInstaller(state, set.stubPath, installer, files); !built)
            return built;
        announce(set.platformLabel(platform), installer);
        files.clear();
    }
    if (!state.uber) return {};

    files.insert(files.end(), set.managementFiles.begin(), set.managementFiles.end());
    if (state.verbose)
        std::printf("\nBuilding Combined Installer with files:\n %s\n", bracketed(files).c_str());
    const std::string installer = set.combinedPath(std::time(nullptr));
    if (auto built = buildInstaller(state, set.stubPath, installer, files); !built) return built;
    announce(set.combinedLabel, installer);
    return {};
}
