// unmanaged and its installer names.
#include "installer/unmanaged.hpp"

#include <cstdio>
#include <vector>

#include "installer/installer.hpp"
#include "catalog/resolve.hpp"
#include "util/text.hpp"
#include "util/path.hpp"
#include "repo/package_download.hpp"
#include "repo/stub_download.hpp"

namespace {

constexpr const char* kStubName = "LinuxInstaller";

void append(std::vector<std::string>& list, const std::vector<std::string>& more) {
    list.insert(list.end(), more.begin(), more.end());
}

}  // namespace

std::string unmanagedInstallerName(const RunState& state, const std::string& platform,
                                   std::time_t when) {
    return joinPath(state.outDir, kStubName) + "_unmanaged." + platform + "." +
           setArchString(state, platform) + "." + toLower(state.productName) + "." +
           installerTimestamp(when);
}

std::string combinedInstallerName(const RunState& state, std::time_t when) {
    return joinPath(state.outDir, kStubName) + ".COMBINED_unmanaged." +
           toLower(state.productName) + "." + installerTimestamp(when);
}

void unmanaged(RunState& state) {
    const std::string stubPath = joinPath(state.tempDir, kStubName);
    download(state);
    downloadStub(state, stubPath);
    const std::vector<std::string> managementFiles = createManifestFiles(state);

    std::vector<std::string> files;
    for (const auto& [platform, packages] : state.packageTable) {
        for (const auto& [name, pkg] : packages) files.push_back(pkg->filename);
        if (state.uber) continue;

        if (state.verbose) std::printf("\nBundling %s packages..\n", platform.c_str());
        append(files, managementFiles);
        const std::string installer = unmanagedInstallerName(state, platform, std::time(nullptr));
        buildInstaller(state, stubPath, installer, files);
        std::printf("%s Installer: %s\n", toUpper(platform).c_str(), installer.c_str());
        std::fflush(stdout);
        files.clear();
    }

    if (state.uber) {
        append(files, managementFiles);
        if (state.verbose) {
            std::printf("\nBuilding Combined Installer with files:\n [%s]\n",
                        joinWords(files).c_str());
        }
        const std::string installer = combinedInstallerName(state, std::time(nullptr));
        buildInstaller(state, stubPath, installer, files);
        std::printf("COMBINED Unmanaged Installer: %s\n", installer.c_str());
    }
    std::fflush(stdout);
}
