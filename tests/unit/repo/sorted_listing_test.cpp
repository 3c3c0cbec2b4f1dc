// The JSON listing sorted through scratch files: the document and lines of the listing held in
// memory, no scratch file left, and a full disk for the scratch files told as an error.
#include "repo/sorted_listing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "repo/list.hpp"
#include "repo/listing.hpp"
#include "support/catalog_fixture.hpp"
#include "support/process.hpp"
#include "support/repo_testbed.hpp"
#include "support/small_disk.hpp"

using testsupport::captureRun;
using testsupport::RepoTestBed;
using testsupport::SampleRepo;
using testsupport::SampleRepoOptions;

namespace {

// Limits that spill: every package a run of its own merged two at a time, and a few packages
// a run merged three at a time.
constexpr SortLimits kRunPerPackage{1, 2};
// Both limit sets are tried in each comparison test below, and each must make the listing spill; a
// default-constructed SortLimits ({}) gives the in-memory baseline they are compared against.
constexpr SortLimits kSmallRuns{512, 3};

// What a JSON listing run gave: its lines on standard output, sorted, and the document or the
// error.
struct Listed {
    // Sorted, so the comparison does not depend on the order in which a spilled run and an
    // in-memory run print their lines.
    std::vector<std::string> lines;
    // The file written through the descriptor, or, when the run ended fatally, the fatal message
    // put in its place.
    std::string document;
};

// Opens a new document file in a local scratch directory and runs the JSON listing with the given
// limits, writing to that descriptor. It then collects standard output and reads the file back
// before the scratch directory goes out of scope.
Listed listJson(RepoTestBed& bed, SortLimits limits) {
    testsupport::ScratchDir dir;
    const std::string path = (dir.path() / "doc.json").string();
    // O_TRUNC and O_CREAT give an empty file on every call, and O_CLOEXEC keeps the descriptor
    // from being inherited across exec.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void. A failed open is reported, and the run still goes on with -1.
    EXPECT_GE(fd, 0);
    const auto outcome =
        captureRun([&] { return list(bed.repo(), ListingForm::Json, fd, limits); });
    ::close(fd);
    Listed listed{testsupport::splitLines(outcome.out), testsupport::readFile(path)};
    std::sort(listed.lines.begin(), listed.lines.end());
    // On failure the error text takes the document's place. A failing spilled run therefore equals
    // the held run only when both fail with the same message, and a document written beside an
    // error is itself a failure.
    if (outcome.fatal) {
        EXPECT_EQ(listed.document, "") << "a document beside the error " << *outcome.fatal;
        listed.document = *outcome.fatal;
    }
    return listed;
}

// Collects the entry names of one directory level as a set, so directory order does not matter.
// The tests use it to check that no scratch file is left in the temporary directory.
std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Used as the digest in several added checksum lines. One package's listedDigest below differs
// from it only in letter case.
const std::string kDigest = "0123456789abcdef0123456789abcdef";

// The sample repositories of the comparison, each made from the default one.
struct RepoCase {
    // Label shown through SCOPED_TRACE for every check made under this case.
    const char* what;
    // Applied to a default SampleRepoOptions before the repo is built.
    std::function<void(SampleRepoOptions&)> options;
    // Applied to the built repo, and may be empty; callers test it before calling.
    std::function<void(SampleRepo&)> adjust;
};

// Each case runs in both comparison tests. Its changes are things a merge of sorted runs must
// settle exactly as the in-memory sort does.
const RepoCase kRepoCases[] = {
    {"three versions of each package, oldest first, on three platforms",
     [](SampleRepoOptions& o) {
         o.platforms = {"rhel8", "ubuntu22", "sles15"};
         o.packageCount = 12;
         o.versionCount = 3;
     },
     {}},
    {"versions out of order (the last line wins), a package listed under another directory "
     "too, digests found by path, by key, by containment and not at all",
     [](SampleRepoOptions& o) {
         o.platforms = {"rhel8", "ubuntu22"};
         o.packageCount = 8;
     },
     [](SampleRepo& repo) {
         // Index lines added in no version order; per the case label, the last line for a package
         // is the one kept, and spilled runs must keep the same one.
         repo.addIndexLine("rhel8/x86_64/agent-core-14.9.0.1-1.el8.x86_64.rpm");
         repo.addIndexLine("rhel8/x86_64/agent-core-14.1.0.1-1.el8.x86_64.rpm");
         repo.addIndexLine("ubuntu22/ub22_amd64/agent-tools_15.0.0.1_amd64.deb");
         repo.addIndexLine("ubuntu22/ub22_amd64/agent-tools_13.0.0.1_amd64.deb");
         repo.addIndexLine("rhel8/x86_64/agent-tools-14.3.0.1234-1.el8.x86_64.rpm");
         // The same rpm file name appears under ./rhel8 and ./elsewhere with different digests,
         // and a deb file name appears under ./mirror. Together with the lines below, these reach
         // each way of finding a digest that the case label names.
         repo.addChecksumLine(kDigest + "  ./rhel8/x86_64/agent-core-14.1.0.1-1.el8.x86_64.rpm");
         repo.addChecksumLine(
             "ffffffffffffffffffffffffffffffff  ./elsewhere/"
             "agent-core-14.1.0.1-1.el8.x86_64.rpm");
         repo.addChecksumLine(kDigest + "  ./mirror/agent-tools_13.0.0.1_amd64.deb");
         // fim loses its own checksum line. The only line close to it names its path with .old
         // appended.
         repo.find("rhel8/x86_64/agent-fim-14.3.0.1234-1.el8.x86_64.rpm")->checksummed = false;
         repo.addChecksumLine(kDigest +
                              "  ./rhel8/x86_64/agent-fim-14.3.0.1234-1.el8.x86_64.rpm.old");
         // av is not checksummed, and nothing is added for it.
         repo.find("ubuntu22/ub22_amd64/agent-av_14.3.0.1234_amd64.deb")->checksummed = false;
         // The listed digests are an upper-case spelling here and a too-short value for ubuntu22's
         // agent-core below.
         repo.find("rhel8/x86_64/agent-edr-14.3.0.1234-1.el8.x86_64.rpm")->listedDigest =
             "0123456789ABCDEF0123456789ABCDEF";
         repo.find("ubuntu22/ub22_amd64/agent-core_14.3.0.1234_amd64.deb")->listedDigest = "short";
     }},
    {"a selected platform with a single package, which is left out",
     [](SampleRepoOptions& o) {
         o.platforms = {"rhel8", "ubuntu22"};
         o.packageCount = 5;
     },
     [](SampleRepo& repo) {
         // sles15 is selected by the bed but is not in this repo's platforms, so this line is its
         // only package.
         repo.addIndexLine("sles15/x86_64/lonely-14.3.0.1-1.sles15.x86_64.rpm");
     }},
    {"a file name that is not UTF-8",
     [](SampleRepoOptions& o) {
         o.platforms = {"rhel8", "ubuntu22"};
         o.packageCount = 5;
     },
     [](SampleRepo& repo) {
         // The \xff byte makes the file name invalid UTF-8, and the JSON document must still come
         // out the same whether the listing spills or not.
         repo.addIndexLine("rhel8/x86_64/zz-14.3.0.1234-1.el8.x86_64\xff.rpm");
     }},
};

}  // namespace

// For each case, with debugging off and then on, the listing is made once with default limits. It
// is then made with each spilling limit set, and the documents, sorted lines and leftover temp
// files must match.
TEST(SortedListing, WritesTheDocumentAndLinesOfTheListingHeldInMemory) {
    for (const RepoCase& c : kRepoCases) {
        for (const bool debug : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (debug ? ", debugging" : ""));
            SampleRepoOptions options;
            c.options(options);
            SampleRepo repo(options);
            if (c.adjust) c.adjust(repo);
            // The bed selects all three platforms whatever the sample repo holds, which the lonely
            // sles15 case relies on.
            RepoTestBed bed(testsupport::TestServer::Mode::Http, {"rhel8", "ubuntu22", "sles15"});
            bed.settings.level.debug = debug;
            bed.serve(repo);

            const Listed held = listJson(bed, {});
            for (const SortLimits limits : {kRunPerPackage, kSmallRuns}) {
                SCOPED_TRACE(limits.memoryBytes);
                bool spills = false;
                (void)captureRun([&]() -> Status {
                    auto sorted = listPackagePaths(bed.repo(), limits);
                    if (!sorted) return passOn(sorted);
                    spills = sorted->sorted != nullptr;
                    return {};
                });
                EXPECT_TRUE(spills) << "the listing was held in memory";
                const Listed spilled = listJson(bed, limits);
                EXPECT_EQ(spilled.document, held.document);
                EXPECT_EQ(spilled.lines, held.lines);
                // Only latest.txt and md5.txt may remain in the temp directory after the spilled
                // run, so every scratch file it made must have been removed.
                EXPECT_EQ(namesIn(bed.dirs.tempDir),
                          (std::set<std::string>{"latest.txt", "md5.txt"}));
            }
        }
    }
}

// The same comparison for the Tables form, printed to standard output, with listPackageVersions
// confirming the spill.
TEST(SortedListing, PrintsTheTablesOfTheListingHeldInMemory) {
    for (const RepoCase& c : kRepoCases) {
        SCOPED_TRACE(c.what);
        SampleRepoOptions options;
        c.options(options);
        SampleRepo repo(options);
        if (c.adjust) c.adjust(repo);
        RepoTestBed bed(testsupport::TestServer::Mode::Http, {"rhel8", "ubuntu22", "sles15"});
        bed.serve(repo);
        const auto tables = [&](SortLimits limits) {
            // -1 as the descriptor, since the Tables form prints to standard output, which
            // captureRun collects.
            return captureRun([&] { return list(bed.repo(), ListingForm::Tables, -1, limits); });
        };
        const auto held = tables({});
        // The held run is the baseline, so the test stops here if it fails.
        ASSERT_TRUE(held.ok()) << *held.fatal;
        for (const SortLimits limits : {kRunPerPackage, kSmallRuns}) {
            SCOPED_TRACE(limits.memoryBytes);
            bool spills = false;
            (void)captureRun([&]() -> Status {
                auto sorted = listPackageVersions(bed.repo(), limits);
                if (!sorted) return passOn(sorted);
                spills = sorted->sorted != nullptr;
                return {};
            });
            EXPECT_TRUE(spills) << "the tables were held in memory";
            const auto spilled = tables(limits);
            EXPECT_TRUE(spilled.ok()) << *spilled.fatal;
            EXPECT_EQ(spilled.out, held.out);
            // Only latest.txt is expected here; the Tables run leaves no md5.txt.
            EXPECT_EQ(namesIn(bed.dirs.tempDir), (std::set<std::string>{"latest.txt"}));
        }
    }
}

// The temp directory is put on a tiny tmpfs so that writing the spill runs hits ENOSPC. The test
// is skipped where mounting is not possible.
TEST(SortedListing, AFullDiskForTheScratchFilesIsAnErrorAndNoDocument) {
    if (!testsupport::canMountSmallDisks())
        GTEST_SKIP() << "a full disk needs a small tmpfs, mounted as root in a mount namespace";
    SampleRepoOptions options;
    options.platforms = {"rhel8", "ubuntu22"};
    // 300 packages on two platforms, with limits {4096, 4}, give many runs whose total size is
    // meant to exceed the room.
    options.packageCount = 300;
    SampleRepo repo(options);
    RepoTestBed bed;
    bed.serve(repo);
    // Room for the index, not for the runs of its packages beside it.
    const std::size_t room = repo.indexText().size() * 5 / 4;
    // The document lives under bed.out, off the small disk, so its emptiness shows the listing
    // itself wrote nothing.
    const std::string documentPath = (bed.out.path() / "doc.json").string();
    const auto told = testsupport::onSmallDisk(bed.temp.path(), room, [&]() -> std::string {
        const int fd = ::open(documentPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return "cannot open the document";
        const Status listed = list(bed.repo(), ListingForm::Json, fd, {4096, 4});
        ::close(fd);
        // Either the failure's message or a marker text that the prefix check below cannot match.
        return listed ? "listed without an error" : listed.error().message();
    });
    ASSERT_TRUE(told.has_value());
    // The error must come from a write to a scratch file whose name starts with spill. in the temp
    // directory, and it must contain the ENOSPC text.
    const std::string prefix = "write " + (bed.temp.path() / "spill.").string();
    EXPECT_EQ(told->substr(0, prefix.size()), prefix) << *told;
    EXPECT_NE(told->find(": no space left on device"), std::string::npos) << *told;
    EXPECT_EQ(testsupport::readFile(documentPath), "");
}
