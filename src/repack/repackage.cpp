// The repackage flow: copy the customer's installer, collect its management files, fetch the
// packages and the stub, and build the managed installers.
#include "repack/repackage.hpp"

#include <ctime>
#include <vector>

#include "catalog/resolve.hpp"
#include "installer/dry_run.hpp"
#include "installer/installer.hpp"
#include "installer/platform_builds.hpp"
#include "net/fetcher.hpp"
#include "repack/customer_files.hpp"
#include "repo/package_download.hpp"
#include "repo/stub_download.hpp"
#include "util/console.hpp"
#include "util/file_ops.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

// Joins the output directory with kStubName, then appends platform, arch word, lower-cased product
// and timestamp, each after a dot.
std::string managedInstallerName(const InstallerNaming& naming, const std::string& platform,
                                 std::time_t when) {
    return joinPath(naming.outDir, kStubName) + "." + platform + "." +
           setArchString(naming.selection.archFamily, platform) + "." +
           toLower(naming.selection.productName) + "." +
           installerTimestamp(naming.sourceDate, when);
}

// Same pattern as managedInstallerName, but with "COMBINED_" and the credential kind in place of
// platform and arch word.
std::string combinedManagedInstallerName(const InstallerNaming& naming,
                                         const std::string& credentialKind, std::time_t when) {
    return joinPath(naming.outDir, kStubName) + ".COMBINED_" + credentialKind + "." +
           toLower(naming.selection.productName) + "." +
           installerTimestamp(naming.sourceDate, when);
}

// The order of steps matters: copy the installer, read its management files, get the package
// lists, then the stub. Building comes last because it needs all of these.
Status repackage(const BuildRun& run, const std::string& installerPath) {
    const Settings& settings = run.settings;
    const std::string& tempDir = run.dirs.tempDir;
    Console& console = run.fetcher.console();
    const std::string stubPath = joinPath(tempDir, kStubName);
    const std::string customerCopy = joinPath(tempDir, std::string(kStubName) + "_cust");

    // A real run unpacks a copy in tempDir; a dry run skips the copy and reads the given installer
    // itself.
    if (!settings.dryRun) {
        console.out("\nCopying " + std::string(baseName(installerPath).c_str()) + " to " +
                    std::string(customerCopy.c_str()) + "\n");
        if (auto copied = copyFile(installerPath, customerCopy); !copied) return passOn(copied);
    }
    const ExtractReport report{console, settings.level.verbose};
    auto customer =
        getCustomerFiles(report, CustomerSource{settings.dryRun ? installerPath : customerCopy,
                                                installerPath, tempDir, run.selection.productName});
    // Any failure from here on ends the run with the error passed on unchanged.
    if (!customer) return passOn(customer);
    const std::string kind = customer->credentialKind;

    const RepoContext repo{run.fetcher, run.releaseInfo, run.selection, tempDir, settings.level};
    // A dry run only reads the package lists. A real run downloads the packages, honouring jobs,
    // uber and sbom.
    auto lists = settings.dryRun
                     ? readPackageLists(repo)
                     : download(repo, DownloadOptions{settings.jobs, settings.uber, settings.sbom});
    if (!lists) return passOn(lists);
    if (!settings.dryRun) {
        // The stub download takes the lists' md5 lines, so it can only run once the lists exist.
        if (auto stub = downloadStub(repo, lists->md5Lines, stubPath); !stub) return stub;
        console.out("\nRepackaging all with " + installerPath + "...\n");
    }

    const InstallerNaming naming{run.dirs.outDir, run.selection, settings.sourceDate};
    InstallerSet set;
    set.stubPath = stubPath;
    set.managementFiles = customer->names;
    set.platformNotice = [](const std::string& platform) {
        return "\nRepackaging " + platform + " packages with files..\n";
    };
    // These lambdas capture naming and kind by reference. They stay valid because set is used only
    // inside this call's return expression.
    set.platformPath = [&naming](const std::string& platform, std::time_t when) {
        return managedInstallerName(naming, platform, when);
    };
    set.combinedPath = [&naming, &kind](std::time_t when) {
        return combinedManagedInstallerName(naming, kind, when);
    };
    set.platformLabel = [&kind](const std::string& platform) {
        return toUpper(platform) + " " + kind + " Installer: ";
    };
    set.combinedLabel = "COMBINED " + kind + " Installer:  ";
    // The package table comes from the lists just read or downloaded. The fetcher is passed by
    // pointer as the last field.
    const BuildContext build{
        settings,  run.selection,          run.dirs,   lists->packageTable, console,
        run.clock, run.fetcher.progress(), run.signer, run.records,         &run.fetcher};
    // Both branches take the same set of names and labels. A dry run prints them as a plan instead
    // of building.
    return settings.dryRun ? printInstallerPlan(build, run.fetcher, set)
                           : buildInstallers(build, set);
}
