/*
 * Checks how packages are grouped into installers and how a build signs its checksum list. The
 * grouping tests build a package table with withPackages and run groupInstallers under the Sorted
 * or Table walk. They compare the result as text lines from describe, passing them through
 * canonical when the walk order is not fixed. The signing tests share the SignedBuild fixture,
 * which lays out two platform packages, a stub and the management files in a scratch tree. It then
 * runs buildInstallers with a RecordingSigner that notes what it was handed and can be told to
 * fail.
 */
#include "installer/platform_builds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "installer/installer.hpp"
#include "support/process.hpp"
#include "util/clock.hpp"
#include "util/console.hpp"
#include "util/signer.hpp"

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
        // A combined installer is written as "*:" whatever its platform field holds, so the uber
        // case compares equal to a single line starting with "*:".
        std::string line = i.combined ? "*:" : i.platform + ":";
        // Files are appended in the order the installer holds them, so a plain comparison also
        // checks package order.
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
        // The first word is the "<platform>:" or "*:" head and stays in front; only the file names
        // after it are sorted, so "b: y x" becomes "b: x y".
        words >> head;
        std::vector<std::string> files;
        while (words >> word) files.push_back(word);
        std::sort(files.begin(), files.end());
        line = head;
        for (const auto& f : files) line += " " + f;
    }
    // Sorting the lines too makes two results equal whenever they hold the same installers with
    // the same files, whatever order the walk produced.
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace

TEST(GroupInstallers, SortedWalkGivesOneInstallerPerPlatformOrOneForAllInNameOrder) {
    // Enough entries that the hash walk's order is unlikely to be the sorted one.
    std::vector<std::pair<std::string, std::vector<std::string>>> table;
    std::vector<std::string> perPlatform;
    std::string combined = "*:";
    // The platforms are listed already in name order, so perPlatform comes out in the order a
    // sorted walk should give.
    for (const char* platform : {"amazonlinux2", "debian11", "rhel8", "sles15", "ubuntu22"}) {
        std::vector<std::string> names{"zeta", "agent-core", "mid", "agent-tools", "qorvn"};
        table.emplace_back(platform, names);
        // The table gets the names unsorted while the expected lines use the sorted copy, so a
        // sorted walk must order the packages itself.
        std::sort(names.begin(), names.end());
        std::string line = std::string(platform) + ":";
        for (const auto& n : names) line += " " + std::string(platform) + "-" + n;
        perPlatform.push_back(line);
        // The substring after the colon keeps its leading space, so combined reads "*:
        // amazonlinux2-agent-core ...", with each platform's sorted files following the previous
        // platform's.
        combined += line.substr(line.find(':') + 1);
    }
    const PackageTable packageTable = withPackages(table);
    Settings settings;
    // Without uber the sorted walk gives one installer per platform, five lines in all.
    EXPECT_EQ(describe(groupInstallers(packageTable, groupingOf(settings), WalkOrder::Sorted)),
              perPlatform);
    settings.uber = true;
    // With uber the same table yields a single combined installer holding all twenty-five files.
    EXPECT_EQ(describe(groupInstallers(packageTable, groupingOf(settings), WalkOrder::Sorted)),
              std::vector<std::string>{combined});

    // The table's own walk holds the same installers with the same packages.
    settings.uber = false;
    // The table's own walk order is not fixed, so only the canonical form is compared.
    EXPECT_EQ(
        canonical(describe(groupInstallers(packageTable, groupingOf(settings), WalkOrder::Table))),
        perPlatform);
}

TEST(GroupInstallers, WithNoPlatformLeftOnlyTheCombinedBuildHasAnInstaller) {
    const PackageTable empty;
    Settings settings;
    // An empty table gives no per-platform installer at all.
    EXPECT_TRUE(groupInstallers(empty, groupingOf(settings), WalkOrder::Sorted).empty());
    settings.uber = true;
    // The combined build still gives one installer, with no files, even from an empty table.
    EXPECT_EQ(describe(groupInstallers(empty, groupingOf(settings), WalkOrder::Table)),
              std::vector<std::string>{"*:"});
}

namespace {

// Records the calls it gets and the list as it was when signed; fails when told to.
class RecordingSigner final : public Signer {
  public:
    explicit RecordingSigner(bool fails) : fails_(fails) {}
    // calls and signedList are mutable because sign is const; the data file is read before the
    // failure branch, so the test sees what was offered for signing even when signing fails.
    Status sign(const std::string& dataPath, const std::string& signaturePath) const override {
        ++calls;
        signedList = testsupport::readFile(dataPath);
        // On failure no signature file is written, and the error names both the data path and the
        // key.
        if (fails_) return fail("signing " + dataPath + " with key " + key_ + ": no secret key");
        testsupport::writeFile(signaturePath, "signature");
        return {};
    }
    const std::string& key() const override { return key_; }

    mutable int calls = 0;
    mutable std::string signedList;

  private:
    bool fails_;
    std::string key_ = "builds@example.org";
};

// Two platforms with a package each, a stub and the management files, built into out/.
class SignedBuild : public ::testing::Test {
  protected:
    void SetUp() override {
        dirs.workDir = (root / "work").string();
        dirs.outDir = (root / "out").string();
        // The temporary directory lies inside out/, so the stub and package files are staged under
        // the output tree.
        dirs.tempDir = (root / "out" / "tmp1").string();
        std::filesystem::create_directories(dirs.workDir);
        std::filesystem::create_directories(dirs.tempDir);
        selection.productName = "VEQ14.3RU9";
        testsupport::writeFile(std::filesystem::path(dirs.tempDir) / "LinuxInstaller", "stub");
        for (const char* platform : {"rhel8", "ubuntu22"}) {
            auto pkg = std::make_shared<Package>();
            pkg->name = "agent";
            pkg->filename = std::string("agent-") + platform + ".rpm";
            // Each file's content is its platform name, so the two packages differ and get
            // different md5 sums.
            testsupport::writeFile(std::filesystem::path(dirs.tempDir) / pkg->filename, platform);
            pkg->md5sum =
                testsupport::md5sumOf(std::filesystem::path(dirs.tempDir) / pkg->filename);
            packageTable[platform]["agent"] = pkg;
        }
        // With sha256 set the build writes out/SHA256SUMS, which the tests read back.
        settings.sha256 = true;
        set.stubPath = dirs.tempDir + "/LinuxInstaller";
        set.managementFiles = *createManifestFiles(dirs.tempDir, selection.productName);
        set.platformNotice = [](const std::string&) { return std::string(); };
        // Each platform's installer goes to out/LinuxInstaller.<platform>, the paths the failure
        // test checks for; the time argument is ignored.
        set.platformPath = [this](const std::string& platform, std::time_t) {
            return dirs.outDir + "/LinuxInstaller." + platform;
        };
        set.combinedPath = [this](std::time_t) { return dirs.outDir + "/LinuxInstaller.all"; };
        set.platformLabel = [](const std::string&) { return std::string("Installer: "); };
    }

    Status build(const Signer& signer) {
        const std::filesystem::path start = std::filesystem::current_path();
        // buildInstallers runs with workDir as the current directory, and the earlier directory is
        // restored before returning so later tests start from the same place.
        std::filesystem::current_path(dirs.workDir);
        const BuildContext context{settings, selection,     dirs,    packageTable,
                                   console,  systemClock(), nullptr, &signer};
        Status built = buildInstallers(context, set);
        std::filesystem::current_path(start);
        return built;
    }

    testsupport::ScratchDir root;
    Settings settings;
    Selection selection;
    RunDirs dirs;
    PackageTable packageTable;
    BufferConsole console;
    InstallerSet set;
};

}  // namespace

TEST_F(SignedBuild, SignsTheChecksumListOnceEveryInstallerIsInIt) {
    const RecordingSigner signer(false);
    ASSERT_TRUE(build(signer));
    // One call shows the list is signed once, after both installers are in it, not once per
    // installer.
    EXPECT_EQ(signer.calls, 1);
    EXPECT_EQ(testsupport::splitLines(signer.signedList).size(), 2u);
    // The list as it was signed equals the final file, so nothing was added to it after signing.
    EXPECT_EQ(signer.signedList, testsupport::readFile(dirs.outDir + "/SHA256SUMS"));
    EXPECT_EQ(testsupport::readFile(dirs.outDir + "/SHA256SUMS.gpg"), "signature");
}

TEST_F(SignedBuild, AFailedSignatureComesAfterTheInstallersAndLeavesNoOlderSignature) {
    // A signature left from an earlier build must not survive a failed signing, since it would no
    // longer match the new list.
    testsupport::writeFile(dirs.outDir + "/SHA256SUMS.gpg", "an older signature");
    const RecordingSigner signer(true);
    const Status built = build(signer);
    ASSERT_FALSE(built);
    // The signer's error text reaches the returned status with the key in it.
    EXPECT_NE(built.error().text.find("with key builds@example.org: no secret key"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dirs.outDir + "/SHA256SUMS.gpg"));
    // The installers and the two-line list are still written, showing signing comes after them.
    EXPECT_TRUE(std::filesystem::exists(dirs.outDir + "/LinuxInstaller.rhel8"));
    EXPECT_TRUE(std::filesystem::exists(dirs.outDir + "/LinuxInstaller.ubuntu22"));
    EXPECT_EQ(testsupport::splitLines(testsupport::readFile(dirs.outDir + "/SHA256SUMS")).size(),
              2u);
}
