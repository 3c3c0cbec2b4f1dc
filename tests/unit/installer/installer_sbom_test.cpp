/*
 * Checks helpers behind the installer's SBOM. The first test checks how package type and
 * architecture are read from package file names, and how a manifest version becomes a release
 * name. The second checks that writeSbomFile replaces an existing document whole and leaves only
 * that file behind. It also checks that a failed write reports the temporary file's name.
 */
#include "installer/installer_sbom.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/process.hpp"

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::ScratchDir;

// Rpm names carry the architecture as the field before .rpm, deb names after the last underscore;
// names with no such field give an empty architecture, and a name not ending in .deb counts as
// Rpm.
TEST(InstallerSbom, ReadsTheTypeAndArchitectureFromPackageFileNames) {
    const struct {
        std::string fileName;
        PackageType type;
        std::string architecture;
    } cases[] = {
        {"agent-core-14.3.0.1234-1.el8.x86_64.rpm", PackageType::Rpm, "x86_64"},
        {"qorvn-scripts-1.0.0.1-1.noarch.rpm", PackageType::Rpm, "noarch"},
        {"agent-core_14.3.0.1234_amd64.deb", PackageType::Deb, "amd64"},
        {"qorvn-scripts_1.0.0.1_all.deb", PackageType::Deb, "all"},
        {"nodots", PackageType::Rpm, ""},
        {"one.rpm", PackageType::Rpm, ""},
        {"plain.deb", PackageType::Deb, ""},
        {".rpm", PackageType::Rpm, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileName);
        EXPECT_EQ(packageTypeOf(c.fileName), c.type);
        EXPECT_EQ(architectureOfFileName(c.fileName), c.architecture);
    }
    // The manifest version gets a VEQ prefix; an empty version stays empty.
    EXPECT_EQ(releaseOfManifestVersion("14.3RU9"), "VEQ14.3RU9");
    EXPECT_EQ(releaseOfManifestVersion(""), "");
}

TEST(InstallerSbom, WritesTheDocumentWholeOverAnOlderOneAndLeavesNoTemporaryFile) {
    ScratchDir dir;
    const fs::path path = dir / "LinuxInstaller.cdx.json";
    testsupport::writeFile(path, "an older document, longer than the new one\n");
    // The older document is read-only and longer than the new one, yet it is replaced completely.
    fs::permissions(path, fs::perms::owner_read);
    ASSERT_TRUE(writeSbomFile(path.string(), "{}\n"));
    EXPECT_EQ(readFile(path), "{}\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The new document has mode 0644 whatever mode the older one had.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Only the document is left in the directory: no temporary file remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A directory that cannot take the file: the error names the temporary file, nothing stays.
    const Status refused = writeSbomFile((dir / "missing" / "x.cdx.json").string(), "{}\n");
    ASSERT_FALSE(refused);
    // The error names the target path followed by a dot, which begins the temporary file's name.
    EXPECT_NE(refused.error().text.find("missing/x.cdx.json."), std::string::npos)
        << refused.error().text;
}
