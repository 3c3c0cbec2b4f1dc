// The repackage flow: copy the customer's installer, collect its management files, fetch the
// packages and the stub, and build the managed installers.
#include "repack/repackage.hpp"

#include <cstdio>
#include <ctime>
#include <vector>

#include "catalog/resolve.hpp"
#include "installer/dry_run.hpp"
#include "installer/installer.hpp"
#include "installer/platform_builds.hpp"
#include "repack/customer_files.hpp"
#include "repo/package_download.hpp"
#include "repo/stub_download.hpp"
#include "util/file_ops.hpp"
#include "util/path.hpp"
#include "util/run_end.hpp"
#include "util/text.hpp"

std::string managedInstallerName(const RunState& state, const std::string& platform,
                                 std::time_t when) {
    return joinPath(state.outDir, "LinuxInstaller") + "." + platform + "." +
           setArchString(state, platform) + "." + toLower(state.productName) + "." +
           installerTimestamp(state, when);
}

std::string combinedManagedInstallerName(const RunState& state, std::time_t when) {
    return joinPath(state.outDir, "LinuxInstaller") + ".COMBINED_" + state.credentialKind + "." +
           toLower(state.productName) + "." + installerTimestamp(state, when);
}

void repackage(RunState& state, const std::string& installerPath) {
    const std::string stubPath = joinPath(state.tempDir, "LinuxInstaller");
    const std::string customerCopy = joinPath(state.tempDir, "LinuxInstaller_cust");

    if (!state.dryRun) {
        std::printf("\nCopying %s to %s\n", baseName(installerPath).c_str(), customerCopy.c_str());
        if (auto copied = copyFile(installerPath, customerCopy); !copied)
            printErrorAndExit(copied.error());
    }
    auto customerFiles = getCustomerFiles(state, state.dryRun ? installerPath : customerCopy);
    if (!customerFiles) printErrorAndExit(customerFiles.error());

    if (state.dryRun) {
        if (auto read = readPackageLists(state); !read) printErrorAndExit(read.error());
    } else {
        if (auto fetched = download(state); !fetched) printErrorAndExit(fetched.error());
        if (auto stub = downloadStub(state, stubPath); !stub) printErrorAndExit(stub.error());
        std::fputs(("\nRepackaging all with " + installerPath + "...\n").c_str(), stdout);
    }

    InstallerSet set;
    set.stubPath = stubPath;
    set.managementFiles = *customerFiles;
    set.platformNotice = [](const std::string& platform) {
        return "\nRepackaging " + platform + " packages with files..\n";
    };
    set.platformPath = [&state](const std::string& platform, std::time_t when) {
        return managedInstallerName(state, platform, when);
    };
    set.combinedPath = [&state](std::time_t when) {
        return combinedManagedInstallerName(state, when);
    };
    set.platformLabel = [&state](const std::string& platform) {
        return toUpper(platform) + " " + state.credentialKind + " Installer: ";
    };
    set.combinedLabel = "COMBINED " + state.credentialKind + " Installer:  ";
    const Status done = state.dryRun ? printInstallerPlan(state, set) : buildInstallers(state, set);
    if (!done) printErrorAndExit(done.error());
}
