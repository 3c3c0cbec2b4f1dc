/*
 * Checks the installer paths that managedInstallerName and combinedManagedInstallerName build
 * under the output directory. Each path holds the platform with the architecture word that
 * platform uses, or COMBINED_ and the credential kind, then the lower-cased product name and the
 * local minute of the given time. The second half changes selection after naming was built, so
 * those expectations rely on naming reading that selection when called.
 */
#include "repack/repackage.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

TEST(ManagedInstallerNames, CarryPlatformArchitectureProductAndMinute) {
    const std::string outDir = "/out";
    Selection selection;
    selection.productName = "VEQ14.3RU9";
    const std::optional<std::int64_t> sourceDate;
    const InstallerNaming naming{outDir, selection, sourceDate};
    std::string credentialKind = "ZAVI";
    std::tm local{};
    local.tm_year = 2026 - 1900;
    // tm_mon counts from zero, so 11 appears as 12 in the stamp, and tm_year counts from 1900.
    local.tm_mon = 11;
    local.tm_mday = 14;
    local.tm_hour = 15;
    local.tm_min = 30;
    local.tm_sec = 59;
    // A value of -1 lets mktime decide whether summer time applies, so the stamp reads back the
    // wall-clock minute set here.
    local.tm_isdst = -1;
    const std::time_t when = std::mktime(&local);

    EXPECT_EQ(managedInstallerName(naming, "rhel8", when),
              "/out/LinuxInstaller.rhel8.x86_64.veq14.3ru9.202612141530");
    EXPECT_EQ(managedInstallerName(naming, "ubuntu22", when),
              "/out/LinuxInstaller.ubuntu22.amd64.veq14.3ru9.202612141530");
    EXPECT_EQ(combinedManagedInstallerName(naming, credentialKind, when),
              "/out/LinuxInstaller.COMBINED_ZAVI.veq14.3ru9.202612141530");
    // One second later is the next minute.
    EXPECT_EQ(managedInstallerName(naming, "rhel8", when + 1),
              "/out/LinuxInstaller.rhel8.x86_64.veq14.3ru9.202612141531");

    selection.archFamily = "arm";
    credentialKind = "ZUV";
    EXPECT_EQ(managedInstallerName(naming, "rhel9", when),
              "/out/LinuxInstaller.rhel9.aarch64.veq14.3ru9.202612141530");
    EXPECT_EQ(managedInstallerName(naming, "ubuntu22", when),
              "/out/LinuxInstaller.ubuntu22.arm64.veq14.3ru9.202612141530");
    EXPECT_EQ(combinedManagedInstallerName(naming, credentialKind, when),
              "/out/LinuxInstaller.COMBINED_ZUV.veq14.3ru9.202612141530");
}
