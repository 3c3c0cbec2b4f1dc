// The shared per-platform build loop.
#include "installer/platform_builds.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "installer/installer.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace {

void announce(const std::string& label, const std::string& path) {
    std::printf("%s%s\n", label.c_str(), path.c_str());
    std::fflush(stdout);
}

template <class Map>
std::vector<typename Map::const_iterator> walk(const Map& map, WalkOrder order) {
    std::vector<typename Map::const_iterator> entries;
    entries.reserve(map.size());
    for (auto it = map.begin(); it != map.end(); ++it) entries.push_back(it);
    if (order == WalkOrder::Sorted) {
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a->first < b->first; });
    }
    return entries;
}

// Gives the management files the run's source date as access and modification time.
Status stampManagementFiles(const RunState& state, const std::vector<std::string>& names) {
    const timespec times[2] = {{static_cast<time_t>(*state.sourceDate), 0},
                               {static_cast<time_t>(*state.sourceDate), 0}};
    for (const auto& name : names) {
        const std::string path = joinPath(state.tempDir, name);
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
            return fail(sysError("utimensat", path, errno));
    }
    return {};
}

// Returns the management file names in the fixed order of manifestFileNames (any other name
// after them, by name): a directory listing's order is no property of the files.
std::vector<std::string> inFixedOrder(std::vector<std::string> names) {
    const auto rank = [](const std::string& name) {
        return std::find(manifestFileNames.begin(), manifestFileNames.end(), name) -
               manifestFileNames.begin();
    };
    std::sort(names.begin(), names.end(), [&rank](const std::string& a, const std::string& b) {
        return std::make_pair(rank(a), a) < std::make_pair(rank(b), b);
    });
    return names;
}

}  // namespace

std::vector<InstallerContents> groupInstallers(const RunState& state, WalkOrder order) {
    std::vector<InstallerContents> installers;
    if (state.uber) installers.push_back({true, {}, {}});
    for (const auto& platform : walk(state.packageTable, order)) {
        if (!state.uber) installers.push_back({false, platform->first, {}});
        for (const auto& pkg : walk(platform->second, order))
            installers.back().packages.push_back(pkg->second);
    }
    return installers;
}

Status buildInstallers(RunState& state, const InstallerSet& set) {
    if (state.sourceDate) {
        if (auto stamped = stampManagementFiles(state, set.managementFiles); !stamped)
            return stamped;
    }
    const WalkOrder order = state.sourceDate ? WalkOrder::Sorted : WalkOrder::Table;
    const std::vector<std::string> management =
        state.sourceDate ? inFixedOrder(set.managementFiles) : set.managementFiles;
    for (const InstallerContents& contents : groupInstallers(state, order)) {
        std::vector<std::string> files;
        for (const auto& pkg : contents.packages) files.push_back(localNameOf(*pkg));
        const bool combined = contents.combined;
        if (!combined && state.verbose)
            std::fputs(set.platformNotice(contents.platform).c_str(), stdout);
        files.insert(files.end(), management.begin(), management.end());
        if (combined && state.verbose)
            std::printf("\nBuilding Combined Installer with files:\n %s\n",
                        bracketed(files).c_str());
        const std::time_t when = installerTime(state);
        const std::string installer =
            combined ? set.combinedPath(when) : set.platformPath(contents.platform, when);
        if (auto built = buildInstaller(state, set.stubPath, installer, files); !built)
            return built;
        announce(combined ? set.combinedLabel : set.platformLabel(contents.platform), installer);
    }
    return {};
}
