// The download command and its installer names.
#include "installer/unmanaged.hpp"

#include "catalog/resolve.hpp"
#include "installer/dry_run.hpp"
#include "installer/installer.hpp"
#include "installer/platform_builds.hpp"
#include "net/fetcher.hpp"
#include "repo/package_download.hpp"
#include "repo/stub_download.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

// Gives "<outDir>/<stub name>_unmanaged.<platform>.<arch family string>.<product name in lower
// case>.<timestamp>", with the timestamp taken from the source date and when.
std::string unmanagedInstallerName(const InstallerNaming& naming, const std::string& platform,
                                   std::time_t when) {
    return joinPath(naming.outDir, kStubName) + "_unmanaged." + platform + "." +
           setArchString(naming.selection.archFamily, platform) + "." +
           toLower(naming.selection.productName) + "." +
           installerTimestamp(naming.sourceDate, when);
}

// Like the per-platform name but with ".COMBINED_unmanaged." and no platform or architecture part.
std::string combinedInstallerName(const InstallerNaming& naming, std::time_t when) {
    return joinPath(naming.outDir, kStubName) + ".COMBINED_unmanaged." +
           toLower(naming.selection.productName) + "." +
           installerTimestamp(naming.sourceDate, when);
}

Status unmanaged(const BuildRun& run) {
    const Settings& settings = run.settings;
    const RepoContext repo{run.fetcher, run.releaseInfo, run.selection, run.dirs.tempDir,
                           settings.level};
    const std::string stubPath = joinPath(run.dirs.tempDir, kStubName);
    // A dry run only reads the package lists and skips the stub download, yet still creates the
    // management files and builds the same installer set, so the printed plan matches a real
    // build.
    auto lists = settings.dryRun
                     ? readPackageLists(repo)
                     : download(repo, DownloadOptions{settings.jobs, settings.uber, settings.sbom});
    if (!lists) return passOn(lists);
    if (!settings.dryRun) {
        if (auto stub = downloadStub(repo, lists->md5Lines, stubPath); !stub) return stub;
    }
    auto managementFiles = createManifestFiles(run.dirs.tempDir, run.selection.productName);
    if (!managementFiles) return passOn(managementFiles);

    const InstallerNaming naming{run.dirs.outDir, run.selection, settings.sourceDate};
    InstallerSet set;
    set.stubPath = stubPath;
    set.managementFiles = *managementFiles;
    set.platformNotice = [](const std::string& platform) {
        return "\nBundling " + platform + " packages..\n";
    };
    // The lambdas hold naming by reference; that stays valid only because the set is used, by the
    // plan printer or by buildInstallers, before this function returns.
    set.platformPath = [&naming](const std::string& platform, std::time_t when) {
        return unmanagedInstallerName(naming, platform, when);
    };
    set.combinedPath = [&naming](std::time_t when) { return combinedInstallerName(naming, when); };
    set.platformLabel = [](const std::string& platform) {
        return toUpper(platform) + " Installer: ";
    };
    set.combinedLabel = "COMBINED Unmanaged Installer: ";
    const BuildContext build{
        settings,  run.selection,          run.dirs,   lists->packageTable, run.fetcher.console(),
        run.clock, run.fetcher.progress(), run.signer, run.records,         &run.fetcher};
    // The dry run hands the fetcher separately to the plan printer; a real build reaches it
    // through the context's last member.
    return settings.dryRun ? printInstallerPlan(build, run.fetcher, set)
                           : buildInstallers(build, set);
}
