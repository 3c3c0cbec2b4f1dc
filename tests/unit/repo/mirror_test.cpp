// The mirror of a release tree against a loopback server: what it copies and keeps, the order
// of publication when a file fails, the refusal of lists that lead out of the mirror, what
// --delete removes, and when the lists are signed.
#include "repo/mirror.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/repo_testbed.hpp"
#include "util/signer.hpp"

namespace fs = std::filesystem;
using testsupport::RepoTestBed;
using testsupport::SampleRepo;
using testsupport::SampleRepoOptions;
using testsupport::ScratchDir;

namespace {

// Path relative to the release directory: it is the key passed to SampleRepo::find and also the
// location under QAB/1.4 in the mirror, while error messages name only its file name.
const std::string kCore = "rhel8/x86_64/agent-core-14.3.0.1234-1.el8.x86_64.rpm";
// The catalog text handed to mirror; the first test checks that QAB/releaseinfo.json holds exactly
// these bytes, so the catalog is written as given.
const std::string kCatalog = "{\"catalog\": \"as loaded\"}\n";

// Two platforms with two packages each; with each platform's scripts package and the one stub, a
// full run fetches 2 × (2 + 1) + 1 = 7 files.
SampleRepoOptions twoPlatforms() {
    SampleRepoOptions options;
    options.platforms = {"rhel8", "ubuntu22"};
    options.packageCount = 2;
    return options;
}

// With releasePath "/QAB/1.4", the files land under dir/QAB/1.4 and the catalog lands one level up
// as dir/QAB/releaseinfo.json. StaleFiles::Kept is the default; the delete test passes Removed.
MirrorRequest requestFor(const fs::path& dir, StaleFiles stale = StaleFiles::Kept) {
    MirrorRequest request;
    request.dir = dir.string();
    request.releasePath = "/QAB/1.4";
    request.catalogDocument = kCatalog;
    request.stale = stale;
    return request;
}

// Counts requests for packages (.rpm, .deb) and the stub (/misc/) but not latest.txt or md5.txt.
// The server's log grows across runs, so callers compare two counts rather than read one.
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

// The first run fetches all 7 files. After one local copy is changed, the second run fetches only
// that file and keeps the other 6.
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
    // The lock file stays in the mirror root after a successful run.
    EXPECT_TRUE(fs::exists(dir / kMirrorLockName));

    // Appending to the local copy makes its bytes differ from the listed digest, so the next run
    // has to fetch it again.
    std::ofstream(dir / "QAB/1.4" / kCore, std::ios::app) << "changed";
    const int before = packageGets(bed);
    auto second = mirror(bed.repo(), requestFor(dir));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->fetched, 1);
    // 6 kept = the 7 files of the first run minus the one that no longer matches.
    EXPECT_EQ(second->kept, 6);
    // Exactly one new package or stub request reached the server, so the kept files were checked
    // locally and not downloaded again.
    EXPECT_EQ(packageGets(bed) - before, 1);
    EXPECT_EQ(testsupport::readFile(dir / "QAB/1.4" / kCore),
              testsupport::readFile(served / kCore));
}

// One bad package makes the whole run fail. None of the three lists is published, and no temporary
// file is left in the mirror tree.
TEST(Mirror, PublishesNoListWhenAFileFailsItsCheckAndLeavesNoTemporaryFile) {
    RepoTestBed bed;
    bed.settings.level.quiet = true;
    SampleRepo repo(twoPlatforms());
    // Replaces the digest that md5.txt gives for kCore with one the served bytes cannot match, so
    // the check after download fails.
    repo.find(kCore)->listedDigest = std::string(32, '0');
    bed.serve(repo);
    ScratchDir scratch;
    const fs::path dir = scratch.path() / "mirror";

    auto run = mirror(bed.repo(), requestFor(dir));
    ASSERT_FALSE(run);
    // The package message names only the file name. Compare this with the stub message in the last
    // test, which gives a full local path.
    EXPECT_EQ(run.error().message(),
              "MD5 mismatch for package: agent-core-14.3.0.1234-1.el8.x86_64.rpm");
    EXPECT_FALSE(fs::exists(dir / "QAB/1.4/latest.txt"));
    EXPECT_FALSE(fs::exists(dir / "QAB/1.4/md5.txt"));
    EXPECT_FALSE(fs::exists(dir / "QAB/releaseinfo.json"));
    // Walks the whole mirror tree so that a leftover temporary file in any subdirectory is found.
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        EXPECT_EQ(entry.path().string().find(kMirrorPartSuffix), std::string::npos) << entry.path();
}

// Two refusals that share one mirror directory: a line in latest.txt that climbs out with "..",
// and a release path that does the same.
TEST(Mirror, RefusesListsAndReleasePathsThatLeadOutOfTheMirror) {
    ScratchDir scratch;
    const fs::path dir = scratch.path() / "mirror";
    {
        // The first bed and repo are destroyed at the end of this block, before the second bed
        // serves.
        RepoTestBed bed;
        bed.settings.level.quiet = true;
        SampleRepo repo(twoPlatforms());
        repo.addIndexLine("rhel8/../../../../x86_64/evil-14.3.0.1234.x86_64.rpm");
        bed.serve(repo);
        auto run = mirror(bed.repo(), requestFor(dir));
        ASSERT_FALSE(run);
        // rfind(prefix, 0) == 0 tests that the message starts with the prefix; the rest of the
        // refused line is not fixed here.
        EXPECT_EQ(run.error().message().rfind("Refused path in latest.txt: rhel8/../", 0), 0u)
            << run.error().message();
    }
    RepoTestBed bed;
    SampleRepo repo(twoPlatforms());
    bed.serve(repo);
    MirrorRequest request = requestFor(dir);
    // Taken from dir, this path would resolve to scratch/mirror/QAB/../../etc = scratch/etc, which
    // is outside the mirror.
    request.releasePath = "/QAB/../../etc";
    auto run = mirror(bed.repo(), request);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "Refused path in the catalog: QAB/../../etc");
    // Checks that nothing was created where the refused path leads.
    EXPECT_FALSE(fs::exists(scratch.path() / "etc"));
}

// Sets up four kinds of unlisted entries: an old package, a temporary leftover, a symlink to a
// file outside the mirror, and a file of another release. Only the first two are regular files of
// this release, so the expected count is 2.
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
    // A leftover file from an interrupted run; it is counted among the two removals.
    std::ofstream(release / "rhel8/x86_64/.a.rpm.1.veqlpkg-part") << "left by a killed run";
    std::ofstream(scratch.path() / "target.rpm") << "outside";
    // A symlink inside the release directory that points outside the mirror. It is not a regular
    // file, so it survives, and so does its target.
    fs::create_symlink(scratch.path() / "target.rpm", release / "rhel8/x86_64/link.rpm");
    // QAB/1.3 is a sibling release that this request does not cover, so --delete must not touch
    // it.
    fs::create_directories(dir / "QAB/1.3");
    std::ofstream(dir / "QAB/1.3/other-release.rpm") << "another release";

    auto dry = requestFor(dir, StaleFiles::Removed);
    dry.dryRun = true;
    // A dry run reports what it would remove but leaves the tree as it is.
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
    // Files named by the published lists, and the lists themselves, are never removed.
    for (const char* kept : {"latest.txt", "md5.txt", "misc/LinuxInstaller", kCore.c_str()})
        EXPECT_TRUE(fs::exists(release / kept)) << kept;
}

namespace {

// Signs with a fixed text and records, for each file it signs, whether any list or the
// catalog had already gone up in the mirror at that moment; fails when told to.
class RecordingSigner final : public Signer {
  public:
    // dir is the mirror root that sign checks for lists published too early; fails makes every
    // sign call return an error.
    RecordingSigner(fs::path dir, bool fails) : dir_(std::move(dir)), fails_(fails) {}
    // Records the path, then checks whether any list already exists at its published place, and
    // only after that fails or writes a signature. The signature text embeds the signed bytes, so
    // the test can compare it with the published file.
    Status sign(const std::string& dataPath, const std::string& signaturePath) const override {
        signedFiles.push_back(dataPath);
        // If any of the three published names already exists when a file is signed, the mirror
        // published before signing finished.
        for (const char* list : {"QAB/1.4/md5.txt", "QAB/1.4/latest.txt", "QAB/releaseinfo.json"})
            if (fs::exists(dir_ / list)) publishedBeforeSigning = true;
        // The test that uses fails expects this exact text, including the path it was given and
        // the key.
        if (fails_) return fail("signing " + dataPath + " with key " + key_ + ": no secret key");
        testsupport::writeFile(signaturePath, "signature of " + testsupport::readFile(dataPath));
        return {};
    }
    const std::string& key() const override { return key_; }

    // mutable because sign is const and has to record into these fields.
    mutable std::vector<std::string> signedFiles;
    mutable bool publishedBeforeSigning = false;

  private:
    fs::path dir_;
    bool fails_;
    std::string key_ = "mirror@example.org";
};

}  // namespace

// Every list and the catalog is signed before any of them appears. Each .gpg file then holds the
// signature of the bytes that were actually published beside it.
TEST(Mirror, SignsTheListsAndTheCatalogBeforeAnyGoesUpAndPublishesEachSignatureWithItsFile) {
    RepoTestBed bed;
    bed.settings.level.quiet = true;
    SampleRepo repo(twoPlatforms());
    bed.serve(repo);
    ScratchDir scratch;
    const fs::path dir = scratch.path() / "mirror";
    RecordingSigner signer(dir, false);
    MirrorRequest request = requestFor(dir);
    request.signer = &signer;

    auto run = mirror(bed.repo(), request);
    ASSERT_TRUE(run) << run.error().message();
    // 3 = md5.txt, latest.txt and releaseinfo.json; packages are not signed.
    EXPECT_EQ(signer.signedFiles.size(), 3u);
    EXPECT_FALSE(signer.publishedBeforeSigning);
    for (const char* name : {"QAB/1.4/md5.txt", "QAB/1.4/latest.txt", "QAB/releaseinfo.json"})
        EXPECT_EQ(testsupport::readFile(dir / (std::string(name) + ".gpg")),
                  "signature of " + testsupport::readFile(dir / name))
            << name;
    // Signing adds only the .gpg files; no SHA256SUMS list appears.
    EXPECT_FALSE(fs::exists(dir / "QAB/1.4/SHA256SUMS"));
}

// The expected message names md5.txt at its place in the mirror, so md5.txt is the first file
// signed. Nothing is published after the failure.
TEST(Mirror, AFailedSignatureNamesTheListAndTheKeyAndPublishesNothing) {
    RepoTestBed bed;
    bed.settings.level.quiet = true;
    SampleRepo repo(twoPlatforms());
    bed.serve(repo);
    ScratchDir scratch;
    const fs::path dir = scratch.path() / "mirror";
    RecordingSigner signer(dir, true);
    MirrorRequest request = requestFor(dir);
    request.signer = &signer;

    auto run = mirror(bed.repo(), request);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "signing " + (dir / "QAB/1.4/md5.txt").string() +
                                         " with key mirror@example.org: no secret key");
    // The signature of the failed list is checked too, not only the lists.
    for (const char* name :
         {"QAB/1.4/md5.txt", "QAB/1.4/latest.txt", "QAB/releaseinfo.json", "QAB/1.4/md5.txt.gpg"})
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        EXPECT_EQ(entry.path().string().find(kMirrorPartSuffix), std::string::npos) << entry.path();
}

// A republished release whose stub fails leaves both the old package bytes and the old md5.txt in
// place. So the mirror stays consistent with the lists it has already published, until a later run
// succeeds.
TEST(Mirror, AFailedRunLeavesTheFilesItWouldReplaceAsThePublishedListsNameThem) {
    RepoTestBed bed;
    bed.settings.level.quiet = true;
    SampleRepo repo(twoPlatforms());
    bed.serve(repo);
    ScratchDir scratch;
    const fs::path dir = scratch.path() / "mirror";
    ASSERT_TRUE(mirror(bed.repo(), requestFor(dir)));
    const std::string core = testsupport::readFile(dir / "QAB/1.4" / kCore);
    const std::string md5 = testsupport::readFile(dir / "QAB/1.4/md5.txt");

    // The release published again: a package with other bytes under its name, and a stub (the
    // last file fetched) that fails its check.
    SampleRepo again(twoPlatforms());
    // Changes the generated bytes of kCore while keeping its name, so the next run has to replace
    // it.
    again.find(kCore)->seed += 7;
    // The stub's check fails only after kCore's new bytes are fetched. This lets the test see
    // whether they were moved into place too early.
    again.find("misc/LinuxInstaller")->listedDigest = std::string(32, '0');
    bed.serve(again);
    auto run = mirror(bed.repo(), requestFor(dir));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(),
              "MD5 mismatch for stub : " + (dir / "QAB/1.4/misc/LinuxInstaller").string());
    EXPECT_TRUE(testsupport::readFile(dir / "QAB/1.4" / kCore) == core) << "replaced too early";
    EXPECT_EQ(testsupport::readFile(dir / "QAB/1.4/md5.txt"), md5);
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        EXPECT_EQ(entry.path().string().find(kMirrorPartSuffix), std::string::npos) << entry.path();

    // Once the release is whole again, the new bytes go up with the lists.
    again.find("misc/LinuxInstaller")->listedDigest.reset();
    bed.serve(again);
    ASSERT_TRUE(mirror(bed.repo(), requestFor(dir)));
    EXPECT_FALSE(testsupport::readFile(dir / "QAB/1.4" / kCore) == core) << "never replaced";
    // After the successful run, the mirror's md5.txt matches the served one under
    // linuxrepo/QAB/1.4.
    EXPECT_EQ(testsupport::readFile(dir / "QAB/1.4/md5.txt"),
              testsupport::readFile(bed.root.path() / "linuxrepo/QAB/1.4/md5.txt"));
}
