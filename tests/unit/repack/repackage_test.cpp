#include "repack/repackage.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "catalog/resolve.hpp"

TEST(ManagedInstallerNames, CarryPlatformArchitectureProductAndMinute) {
    RunState state;
    state.archDirMap = makeArchDirMap();
    state.outDir = "/out";
    state.productName = "VEQ14.3RU9";
    state.credentialKind = "ZAVI";
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 14;
    local.tm_hour = 15;
    local.tm_min = 30;
    local.tm_sec = 59;
    local.tm_isdst = -1;
    const std::time_t when = std::mktime(&local);

    EXPECT_EQ(managedInstallerName(state, "rhel8", when),
              "/out/LinuxInstaller.rhel8.x86_64.veq14.3ru9.202612141530");
    EXPECT_EQ(managedInstallerName(state, "ubuntu22", when),
              "/out/LinuxInstaller.ubuntu22.amd64.veq14.3ru9.202612141530");
    EXPECT_EQ(combinedManagedInstallerName(state, when),
              "/out/LinuxInstaller.COMBINED_ZAVI.veq14.3ru9.202612141530");
    // One second later is the next minute.
    EXPECT_EQ(managedInstallerName(state, "rhel8", when + 1),
              "/out/LinuxInstaller.rhel8.x86_64.veq14.3ru9.202612141531");

    state.archFamily = "arm";
    state.credentialKind = "ZUV";
    EXPECT_EQ(managedInstallerName(state, "rhel9", when),
              "/out/LinuxInstaller.rhel9.aarch64.veq14.3ru9.202612141530");
    EXPECT_EQ(managedInstallerName(state, "ubuntu22", when),
              "/out/LinuxInstaller.ubuntu22.arm64.veq14.3ru9.202612141530");
    EXPECT_EQ(combinedManagedInstallerName(state, when),
              "/out/LinuxInstaller.COMBINED_ZUV.veq14.3ru9.202612141530");
}
