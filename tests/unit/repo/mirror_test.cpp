// The mirror of a release tree against a loopback server: what it copies and keeps, the order
// of publication when a file fails, the refusal of lists that lead out of the mirror, and what
// --delete removes.
#include "repo/mirror.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/repo_testbed.hpp"

namespace fs = std::filesystem;
using testsupport::RepoTestBed;
using testsupport::SampleRepo;
using testsupport::SampleRepoOptions;
using testsupport::ScratchDir;

namespace {

const std::string kCore = "rhel8/x86_64/agent-core-14.3.0.1234-1.el8.x86_64.rpm";
const std::string kCatalog = "{\"catalog\": \"as loaded\"}\n";

SampleRepoOptions twoPlatforms() {
    SampleRepoOptions options;
    options.platforms = {"rhel8", "ubuntu22"};
    options.packageCount = 2;
    return options;
}

MirrorRequest requestFor(const fs::path& dir, StaleFiles stale = StaleFiles::Kept) {
    MirrorRequest request;
    request.dir = dir.string();
    request.releasePath = "/QAB/1.4";
    request.catalogDocument = kCatalog;
    request.stale = stale;
    return request;
}

int packageGets(const RepoTestBed& bed) {
    int count = 0;
    for (const auto& request : bed.server.requests())
        if (request.path.find(".rpm") != std::string::npos ||
            request.path.find(".deb") != std::string::npos ||
            request.path.find("/misc/") != std::string::npos)
            ++count;
    return count;
}

}  // namespace

TEST(Mirror, CopiesTheSelectionAndFetchesOnlyWhatNoLongerMatchesOnTheNextRun) {
    RepoTestBed bed;
    bed.settings.level.quiet = true;
    SampleRepo repo(twoPlatforms());
    bed.serve(repo);
    ScratchDir scratch;
    const fs::path dir = scratch.path() / "mirror";

    auto first = mirror(bed.repo(), requestFor(dir));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->fetched, 7);  // two packages and a scripts package per platform, the stub
    EXPECT_EQ(first->kept, 0);
    const fs::path served = bed.root.path() / "linuxrepo/QAB/1.4";
    for (const std::string& path : {kCore, std::string("misc/LinuxInstaller"),
                                    std::string("latest.txt"), std::string("md5.txt")})
        EXPECT_EQ(testsupport::readFile(dir / "QAB/1.4" / path),
                  testsupport::readFile(served / path))
            << path;
    EXPECT_EQ(testsupport::readFile(dir / "QAB/releaseinfo.json"), kCatalog);
    EXPECT_FALSE(fs::exists(dir / "QAB/1.4/misc/LinuxInstaller.ARM64"));
    EXPECT_TRUE(fs::exists(dir / kMirrorLockName));

    std::ofstream(dir / "QAB/1.4" / kCore, std::ios::app) << "changed";
    const int before = packageGets(bed);
    auto second = mirror(bed.repo(), requestFor(dir));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->fetched, 1);
    EXPECT_EQ(second->kept, 6);
    EXPECT_EQ(packageGets(bed) - before, 1);
    EXPECT_EQ(testsupport::readFile(dir / "QAB/1.4" / kCore),
              testsupport::readFile(served / kCore));
}

TEST(Mirror, PublishesNoListWhenAFileFailsItsCheckAndLeavesNoTemporaryFile) {
    RepoTestBed bed;
    bed.settings.level.quiet = true;
    SampleRepo repo(twoPlatforms());
    repo.find(kCore)->listedDigest = std::string(32, '0');
    bed.serve(repo);
    ScratchDir scratch;
    const fs::path dir = scratch.path() / "mirror";

    auto run = mirror(bed.repo(), requestFor(dir));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(),
              "MD5 mismatch for package: agent-core-14.3.0.1234-1.el8.x86_64.rpm");
    EXPECT_FALSE(fs::exists(dir / "QAB/1.4/latest.txt"));
    EXPECT_FALSE(fs::exists(dir / "QAB/1.4/md5.txt"));
    EXPECT_FALSE(fs::exists(dir / "QAB/releaseinfo.json"));
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        EXPECT_EQ(entry.path().string().find(kMirrorPartSuffix), std::string::npos) << entry.path();
}

TEST(Mirror, RefusesListsAndReleasePathsThatLeadOutOfTheMirror) {
    ScratchDir scratch;
    const fs::path dir = scratch.path() / "mirror";
    {
        RepoTestBed bed;
        bed.settings.level.quiet = true;
        SampleRepo repo(twoPlatforms());
        repo.addIndexLine("rhel8/../../../../x86_64/evil-14.3.0.1234.x86_64.rpm");
        bed.serve(repo);
        auto run = mirror(bed.repo(), requestFor(dir));
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().message().rfind("Refused path in latest.txt: rhel8/../", 0), 0u)
            << run.error().message();
    }
    RepoTestBed bed;
    SampleRepo repo(twoPlatforms());
    bed.serve(repo);
    MirrorRequest request = requestFor(dir);
    request.releasePath = "/QAB/../../etc";
    auto run = mirror(bed.repo(), request);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "Refused path in the catalog: QAB/../../etc");
    EXPECT_FALSE(fs::exists(scratch.path() / "etc"));
}

TEST(Mirror, DeleteRemovesOnlyUnlistedRegularFilesOfTheRelease) {
    RepoTestBed bed;
    bed.settings.level.quiet = true;
    SampleRepo repo(twoPlatforms());
    bed.serve(repo);
    ScratchDir scratch;
    const fs::path dir = scratch.path() / "mirror";
    ASSERT_TRUE(mirror(bed.repo(), requestFor(dir)));
    const fs::path release = dir / "QAB/1.4";
    std::ofstream(release / "rhel8/x86_64/agent-core-14.2.0.1-1.el8.x86_64.rpm") << "old";
    std::ofstream(release / "rhel8/x86_64/.a.rpm.1.veqlpkg-part") << "left by a killed run";
    std::ofstream(scratch.path() / "target.rpm") << "outside";
    fs::create_symlink(scratch.path() / "target.rpm", release / "rhel8/x86_64/link.rpm");
    fs::create_directories(dir / "QAB/1.3");
    std::ofstream(dir / "QAB/1.3/other-release.rpm") << "another release";

    auto dry = requestFor(dir, StaleFiles::Removed);
    dry.dryRun = true;
    auto planned = mirror(bed.repo(), dry);
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->removed, 2);
    EXPECT_TRUE(fs::exists(release / "rhel8/x86_64/agent-core-14.2.0.1-1.el8.x86_64.rpm"));

    auto run = mirror(bed.repo(), requestFor(dir, StaleFiles::Removed));
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->removed, 2);
    EXPECT_FALSE(fs::exists(release / "rhel8/x86_64/agent-core-14.2.0.1-1.el8.x86_64.rpm"));
    EXPECT_FALSE(fs::exists(release / "rhel8/x86_64/.a.rpm.1.veqlpkg-part"));
    EXPECT_TRUE(fs::is_symlink(release / "rhel8/x86_64/link.rpm"));
    EXPECT_TRUE(fs::exists(scratch.path() / "target.rpm"));
    EXPECT_TRUE(fs::exists(dir / "QAB/1.3/other-release.rpm"));
    for (const char* kept : {"latest.txt", "md5.txt", "misc/LinuxInstaller", kCore.c_str()})
        EXPECT_TRUE(fs::exists(release / kept)) << kept;
}
