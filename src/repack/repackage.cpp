// The repackage flow: copy the customer's installer, collect its management files, fetch the
// packages and the stub, and build the managed installers.
#include "repack/repackage.hpp"

#include <cstdio>
#include <ctime>
#include <vector>

#include "util/file_ops.hpp"
#include "installer/installer.hpp"
#include "catalog/resolve.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "repack/customer_files.hpp"
#include "util/path.hpp"
#include "repo/package_download.hpp"
#include "repo/stub_download.hpp"

std::string managedInstallerName(const RunState& state, const std::string& platform,
                                 std::time_t when) {
    return joinPath(state.outDir, "LinuxInstaller") + "." + platform + "." +
           setArchString(state, platform) + "." + toLower(state.productName) + "." +
           installerTimestamp(when);
}

std::string combinedManagedInstallerName(const RunState& state, std::time_t when) {
    return joinPath(state.outDir, "LinuxInstaller") + ".COMBINED_" + state.credentialKind + "." +
           toLower(state.productName) + "." + installerTimestamp(when);
}

void repackage(RunState& state, const std::string& installerPath) {
    const std::string stubPath = joinPath(state.tempDir, "LinuxInstaller");
    const std::string customerCopy = joinPath(state.tempDir, "LinuxInstaller_cust");

    std::printf("\nCopying %s to %s\n", baseName(installerPath).c_str(), customerCopy.c_str());
    if (auto copied = copyFile(installerPath, customerCopy); !copied)
        printErrorAndExit(copied.error());
    auto customerFiles = getCustomerFiles(state, customerCopy);
    if (!customerFiles) printErrorAndExit(customerFiles.error());

    download(state);
    downloadStub(state, stubPath);

    std::fputs(("\nRepackaging all with " + installerPath + "...\n").c_str(), stdout);

    std::vector<std::string> files;
    for (const auto& [platform, packages] : state.packageTable) {
        for (const auto& [name, package] : packages) files.push_back(package->filename);
        if (state.uber) continue;
        if (state.verbose)
            std::printf("\nRepackaging %s packages with files..\n", platform.c_str());
        files.insert(files.end(), customerFiles->begin(), customerFiles->end());
        const std::string installer = managedInstallerName(state, platform, std::time(nullptr));
        buildInstaller(state, stubPath, installer, files);
        std::printf("%s %s Installer: %s\n", toUpper(platform).c_str(), state.credentialKind.c_str(),
                    installer.c_str());
        files.clear();
    }
    if (!state.uber) return;

    files.insert(files.end(), customerFiles->begin(), customerFiles->end());
    if (state.verbose)
        std::printf("\nBuilding Combined Installer with files:\n %s\n", bracketed(files).c_str());
    const std::string installer = combinedManagedInstallerName(state, std::time(nullptr));
    buildInstaller(state, stubPath, installer, files);
    std::printf("COMBINED %s Installer:  %s\n", state.credentialKind.c_str(), installer.c_str());
}
