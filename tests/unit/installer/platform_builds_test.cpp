#include "installer/platform_builds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A table of platforms whose package names are given; each file name is "<platform>-<name>".
PackageTable withPackages(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& table) {
    PackageTable packageTable;
    for (const auto& [platform, names] : table) {
        for (const auto& name : names) {
            auto pkg = std::make_shared<Package>();
            pkg->name = name;
            pkg->filename = platform + "-" + name;
            packageTable[platform][name] = pkg;
        }
    }
    return packageTable;
}

// One installer as "<platform or *>: file file ...".
std::vector<std::string> describe(const std::vector<InstallerContents>& installers) {
    std::vector<std::string> lines;
    for (const auto& i : installers) {
        std::string line = i.combined ? "*:" : i.platform + ":";
        for (const auto& pkg : i.packages) line += " " + pkg->filename;
        lines.push_back(line);
    }
    return lines;
}

// The described installers with each one's files sorted, and the installers sorted.
std::vector<std::string> canonical(std::vector<std::string> lines) {
    for (auto& line : lines) {
        std::istringstream words(line);
        std::string head, word;
        words >> head;
        std::vector<std::string> files;
        while (words >> word) files.push_back(word);
        std::sort(files.begin(), files.end());
        line = head;
        for (const auto& f : files) line += " " + f;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace

TEST(GroupInstallers, SortedWalkGivesOneInstallerPerPlatformOrOneForAllInNameOrder) {
    // Enough entries that the hash walk's order is unlikely to be the sorted one.
    std::vector<std::pair<std::string, std::vector<std::string>>> table;
    std::vector<std::string> perPlatform;
    std::string combined = "*:";
    for (const char* platform : {"amazonlinux2", "debian11", "rhel8", "sles15", "ubuntu22"}) {
        std::vector<std::string> names{"zeta", "agent-core", "mid", "agent-tools", "qorvn"};
        table.emplace_back(platform, names);
        std::sort(names.begin(), names.end());
        std::string line = std::string(platform) + ":";
        for (const auto& n : names) line += " " + std::string(platform) + "-" + n;
        perPlatform.push_back(line);
        combined += line.substr(line.find(':') + 1);
    }
    const PackageTable packageTable = withPackages(table);
    Settings settings;
    EXPECT_EQ(describe(groupInstallers(packageTable, groupingOf(settings), WalkOrder::Sorted)),
              perPlatform);
    settings.uber = true;
    EXPECT_EQ(describe(groupInstallers(packageTable, groupingOf(settings), WalkOrder::Sorted)),
              std::vector<std::string>{combined});

    // The table's own walk holds the same installers with the same packages.
    settings.uber = false;
    EXPECT_EQ(
        canonical(describe(groupInstallers(packageTable, groupingOf(settings), WalkOrder::Table))),
        perPlatform);
}

TEST(GroupInstallers, WithNoPlatformLeftOnlyTheCombinedBuildHasAnInstaller) {
    const PackageTable empty;
    Settings settings;
    EXPECT_TRUE(groupInstallers(empty, groupingOf(settings), WalkOrder::Sorted).empty());
    settings.uber = true;
    EXPECT_EQ(describe(groupInstallers(empty, groupingOf(settings), WalkOrder::Table)),
              std::vector<std::string>{"*:"});
}
