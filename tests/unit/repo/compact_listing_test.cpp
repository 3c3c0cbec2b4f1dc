// The JSON listing's compact table: the packed digests, and the document and lines it gives,
// which must be those of the full package table byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "repo/checksums.hpp"
#include "repo/listing.hpp"
#include "repo/listing_document.hpp"
#include "support/catalog_fixture.hpp"
#include "support/process.hpp"
#include "support/repo_testbed.hpp"

using testsupport::captureRun;
using testsupport::RepoTestBed;
using testsupport::SampleRepo;

TEST(PackedDigests, GiveBackEveryTextTheyKeep) {
    for (const std::string& text : std::vector<std::string>{
             "", "0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789abcdef",
             "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0", "short",
             "0123456789abcdef0123456789abcdeg", std::string("\xff\x00z", 3)}) {
        SCOPED_TRACE(text);
        PackedDigest digest;
        digest.assign("fedcba9876543210fedcba9876543210");
        digest.assign(text);
        EXPECT_EQ(digest.text(), text);
    }
}

namespace {

// What a listing run gave: the lines on standard output, then the document or the error.
struct Listed {
    std::string out;
    std::string document;
};

// Lists the bed's repository through the table type's own reading, digests and document.
template <class Table, class Read>
Listed listWith(RepoTestBed& bed, Read read) {
    testsupport::ScratchDir dir;
    const std::string path = (dir.path() / "doc.json").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    const auto outcome = captureRun([&]() -> Status {
        Result<Table> table = read(bed.repo());
        if (!table) return passOn(table);
        if (Status filled = fillDigests(bed.repo(), *table); !filled) return filled;
        return writeListingDocument(bed.selection, *table, fd);
    });
    ::close(fd);
    return {outcome.out, outcome.fatal ? *outcome.fatal : testsupport::readFile(path)};
}

}  // namespace

// Repeated versions (the last line wins), qorvn-scripts keys, digests that are not 32
// lower-case hex digits, a package the checksum list lacks, and a file name that is not UTF-8,
// each with and without debugging.
TEST(CompactListing, WritesTheDocumentAndLinesOfTheFullPackageTable) {
    for (const bool badText : {false, true}) {
        for (const bool debug : {false, true}) {
            SCOPED_TRACE(std::string(badText ? "a bad text, " : "") +
                         (debug ? "debugging" : "not debugging"));
            testsupport::SampleRepoOptions options;
            options.platforms = {"rhel8", "ubuntu22"};
            options.packageCount = 8;
            options.versionCount = 3;
            SampleRepo repo(options);
            repo.find("rhel8/x86_64/agent-core-14.3.0.1234-1.el8.x86_64.rpm")->listedDigest =
                "0123456789ABCDEF0123456789ABCDEF";
            repo.find("ubuntu22/ub22_amd64/agent-tools_14.3.0.1234_amd64.deb")->listedDigest =
                "short";
            repo.find("rhel8/x86_64/agent-fim-14.3.0.1234-1.el8.x86_64.rpm")->checksummed = false;
            if (badText) repo.addIndexLine("rhel8/x86_64/zz-14.3.0.1234-1.el8.x86_64\xff.rpm");
            RepoTestBed bed;
            bed.settings.level.debug = debug;
            bed.serve(repo);
            const Listed full = listWith<PackageTable>(
                bed, [](const RepoContext& ctx) { return listPackages(ctx); });
            const Listed compact = listWith<ListingTable>(
                bed, [](const RepoContext& ctx) { return listPackagePaths(ctx); });
            EXPECT_EQ(compact.out, full.out);
            EXPECT_EQ(compact.document, full.document);
            EXPECT_NE(full.document.find(badText ? "not valid UTF-8" : "\"md5\": null"),
                      std::string::npos);
        }
    }
}
