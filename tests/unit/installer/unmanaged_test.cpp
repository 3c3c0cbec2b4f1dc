/*
 * Tests the installer file names built from an output directory, a product name, an architecture
 * family, a platform and a time. Each name joins a fixed prefix, the platform, the architecture
 * word that platform uses, the product in lower case and the local time to the minute; the
 * combined name leaves out platform and architecture.
 */
#include "installer/unmanaged.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

TEST(InstallerNames, JoinPlatformArchitectureProductAndLocalMinute) {
    const std::string outDir = "/srv/out";
    Selection selection;
    selection.productName = "VEQ14.3RU9";
    const std::optional<std::int64_t> sourceDate;
    const InstallerNaming naming{outDir, selection, sourceDate};
    // mktime reads tm as local time, and tm_isdst -1 lets it decide on daylight saving, so the
    // name shows 1530 in any zone. tm_mon counts from 0, so 11 is month 12, and the seconds are
    // dropped.
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 14;
    tm.tm_hour = 15;
    tm.tm_min = 30;
    tm.tm_sec = 59;
    tm.tm_isdst = -1;
    const std::time_t when = std::mktime(&tm);
    // One family maps to different words by platform: x86 is x86_64 on rhel and amd64 on ubuntu,
    // and arm is aarch64 on rhel and arm64 on ubuntu.
    const struct {
        std::string family;
        std::string platform;
        std::string name;
    } cases[] = {
        {"x86", "rhel8", "LinuxInstaller_unmanaged.rhel8.x86_64.veq14.3ru9.202612141530"},
        {"x86", "ubuntu22", "LinuxInstaller_unmanaged.ubuntu22.amd64.veq14.3ru9.202612141530"},
        {"arm", "ubuntu22", "LinuxInstaller_unmanaged.ubuntu22.arm64.veq14.3ru9.202612141530"},
        {"arm", "rhel9", "LinuxInstaller_unmanaged.rhel9.aarch64.veq14.3ru9.202612141530"},
    };
    for (const auto& c : cases) {
        selection.archFamily = c.family;
        EXPECT_EQ(unmanagedInstallerName(naming, c.platform, when), "/srv/out/" + c.name);
    }
    EXPECT_EQ(combinedInstallerName(naming, when),
              "/srv/out/LinuxInstaller.COMBINED_unmanaged.veq14.3ru9.202612141530");
}
