// The shared per-platform build loop.
#include "installer/platform_builds.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "installer/bundle.hpp"
#include "installer/installer.hpp"
#include "installer/installer_sbom.hpp"
#include "util/console.hpp"
#include "util/path.hpp"
#include "util/signer.hpp"
#include "util/text.hpp"

namespace {

void announce(Console& console, const std::string& label, const std::string& path) {
    // Each part is cut at its first NUL byte by going through c_str before being joined.
    console.out(std::string(label.c_str()) + std::string(path.c_str()) + "\n");
    // Flushed so that the line shows before the next installer's build begins.
    console.flush();
}

// Returns iterators into map, not copies, so they are valid only while map is unchanged; Table
// keeps the map's own iteration order.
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
Status stampManagementFiles(const std::string& tempDir, std::int64_t sourceDate,
                            const std::vector<std::string>& names) {
    // Both entries are the source date with zero nanoseconds: the first sets the access time, the
    // second the modification time.
    const timespec times[2] = {{static_cast<time_t>(sourceDate), 0},
                               {static_cast<time_t>(sourceDate), 0}};
    for (const auto& name : names) {
        const std::string path = joinPath(tempDir, name);
        // Stops at the first failing file; files stamped before it keep their new times.
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
            return fail(sysError("utimensat", path, errno));
    }
    return {};
}

// Returns the management file names in the fixed order of manifestFileNames (any other name
// after them, by name): a directory listing's order is no property of the files.
std::vector<std::string> inFixedOrder(std::vector<std::string> names) {
    // A name's index in manifestFileNames, or its size (4) for a name not in it, because find then
    // returns end.
    const auto rank = [](const std::string& name) {
        return std::find(manifestFileNames.begin(), manifestFileNames.end(), name) -
               manifestFileNames.begin();
    };
    std::sort(names.begin(), names.end(), [&rank](const std::string& a, const std::string& b) {
        // Compares rank first and name second: {"serdef.dat", "extra", "manifest"} sorts to
        // "manifest" (0), "serdef.dat" (3), "extra" (4).
        return std::make_pair(rank(a), a) < std::make_pair(rank(b), b);
    });
    return names;
}

}  // namespace

InstallerRecord installerRecord(const PackageTable& packageTable, const InstallerContents& contents,
                                const std::string& path) {
    InstallerRecord record;
    record.path = path;
    // The combined installer lists every platform sorted by name, whichever walk order built it.
    if (contents.combined) {
        for (const auto& platform : walk(packageTable, WalkOrder::Sorted))
            record.platforms.push_back(platform->first);
    } else {
        record.platforms.push_back(contents.platform);
    }
    // Copies the shared package pointers; size and digests are left at their defaults for the
    // caller to fill.
    record.packages = contents.packages;
    return record;
}

Grouping groupingOf(const Settings& settings) {
    return settings.uber ? Grouping::Combined : Grouping::PerPlatform;
}

std::vector<InstallerContents> groupInstallers(const PackageTable& packageTable, Grouping grouping,
                                               WalkOrder order) {
    const bool combined = grouping == Grouping::Combined;
    std::vector<InstallerContents> installers;
    // The one combined entry exists before the loop, so back() below always has a target, and it
    // is returned even when the table is empty.
    if (combined) installers.push_back({true, {}, {}});
    for (const auto& platform : walk(packageTable, order)) {
        // In per-platform mode each platform pushes its own entry, so back() is the current
        // platform's installer.
        if (!combined) installers.push_back({false, platform->first, {}});
        for (const auto& pkg : walk(platform->second, order))
            installers.back().packages.push_back(pkg->second);
    }
    return installers;
}

Status buildInstallers(const BuildContext& build, const InstallerSet& set) {
    const std::optional<std::int64_t>& sourceDate = build.settings.sourceDate;
    const bool verbose = build.settings.level.verbose;
    // Stamping happens before any bundle is written, so every installer carries the management
    // files with the source date.
    if (sourceDate) {
        if (auto stamped =
                stampManagementFiles(build.dirs.tempDir, *sourceDate, set.managementFiles);
            !stamped)
            return stamped;
    }
    const std::string signaturePath = joinPath(build.dirs.outDir, kSha256SignatureName);
    if (build.signer != nullptr) {
        // The lines this run appends make an older signature stale: it goes before the first
        // of them, so that a run ended half-way leaves no signature that does not match.
        if (::unlink(signaturePath.c_str()) != 0 && errno != ENOENT)
            return fail(sysError("unlink", signaturePath, errno));
    }
    // Without a source date the table's own order is taken, which no input fixes.
    const WalkOrder order = sourceDate ? WalkOrder::Sorted : WalkOrder::Table;
    const std::vector<std::string> management =
        sourceDate ? inFixedOrder(set.managementFiles) : set.managementFiles;
    for (const InstallerContents& contents :
         groupInstallers(build.packageTable, groupingOf(build.settings), order)) {
        std::vector<std::string> files;
        // Each bundle lists its packages first and the management files after them.
        for (const auto& pkg : contents.packages) files.push_back(localNameOf(*pkg));
        const bool combined = contents.combined;
        if (!combined && verbose)
            build.console.out(std::string(set.platformNotice(contents.platform).c_str()));
        files.insert(files.end(), management.begin(), management.end());
        if (combined && verbose)
            build.console.out("\nBuilding Combined Installer with files:\n " +
                              std::string(bracketed(files).c_str()) + "\n");
        // Taken anew for each installer, so without a source date two installers of one run can
        // carry different minutes in their names.
        const std::time_t when = installerTime(sourceDate, build.clock);
        const std::string installer =
            combined ? set.combinedPath(when) : set.platformPath(contents.platform, when);
        auto built = buildInstallerWithDigests(build, set.stubPath, installer, files);
        // A failure ends the loop at once; installers built before it stay in place, and the old
        // signature is already gone.
        if (!built) return passOn(built);
        // The bill of materials is written before the announcement, so when it fails the installer
        // is never announced or recorded.
        if (build.settings.sbom) {
            if (auto written = writeInstallerSbom(
                    build, BuiltInstaller{contents, installer, *built, set.stubPath, management});
                !written)
                return written;
        }
        announce(build.console, combined ? set.combinedLabel : set.platformLabel(contents.platform),
                 installer);
        if (build.records != nullptr) {
            InstallerRecord record = installerRecord(build.packageTable, contents, installer);
            // The size and digests are the ones taken while the installer was written, not read
            // back from the file.
            record.size = built->size;
            record.md5 = built->md5;
            record.sha256 = built->sha256;
            build.records->push_back(std::move(record));
        }
    }
    // SHA256SUMS is signed once, after every installer has put its line in it.
    if (build.signer != nullptr)
        return build.signer->sign(joinPath(build.dirs.outDir, kSha256SumsName), signaturePath);
    return {};
}
