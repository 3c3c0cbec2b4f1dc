// The download command and its installer names.
#include "installer/unmanaged.hpp"

#include "catalog/resolve.hpp"
#include "installer/dry_run.hpp"
#include "installer/installer.hpp"
#include "installer/platform_builds.hpp"
#include "repo/package_download.hpp"
#include "repo/stub_download.hpp"
#include "util/path.hpp"
#include "util/run_end.hpp"
#include "util/text.hpp"

namespace {

constexpr const char* kStubName = "LinuxInstaller";

}  // namespace

std::string unmanagedInstallerName(const RunState& state, const std::string& platform,
                                   std::time_t when) {
    return joinPath(state.outDir, kStubName) + "_unmanaged." + platform + "." +
           setArchString(state, platform) + "." + toLower(state.productName) + "." +
           installerTimestamp(state, when);
}

std::string combinedInstallerName(const RunState& state, std::time_t when) {
    return joinPath(state.outDir, kStubName) + ".COMBINED_unmanaged." + toLower(state.productName) +
           "." + installerTimestamp(state, when);
}

void unmanaged(RunState& state) {
    const std::string stubPath = joinPath(state.tempDir, kStubName);
    if (state.dryRun) {
        if (auto read = readPackageLists(state); !read) printErrorAndExit(read.error());
    } else {
        if (auto fetched = download(state); !fetched) printErrorAndExit(fetched.error());
        if (auto stub = downloadStub(state, stubPath); !stub) printErrorAndExit(stub.error());
    }
    auto managementFiles = createManifestFiles(state);
    if (!managementFiles) printErrorAndExit(managementFiles.error());

    InstallerSet set;
    set.stubPath = stubPath;
    set.managementFiles = *managementFiles;
    set.platformNotice = [](const std::string& platform) {
        return "\nBundling " + platform + " packages..\n";
    };
    set.platformPath = [&state](const std::string& platform, std::time_t when) {
        return unmanagedInstallerName(state, platform, when);
    };
    set.combinedPath = [&state](std::time_t when) { return combinedInstallerName(state, when); };
    set.platformLabel = [](const std::string& platform) {
        return toUpper(platform) + " Installer: ";
    };
    set.combinedLabel = "COMBINED Unmanaged Installer: ";
    const Status done = state.dryRun ? printInstallerPlan(state, set) : buildInstallers(state, set);
    if (!done) printErrorAndExit(done.error());
}
