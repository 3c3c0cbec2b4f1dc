// The installer stub: fetched into the temporary directory, then checked against the first
// line of the checksum list that names it.
#include "repo/stub_download.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "repo/checksums.hpp"
#include "support/catalog_fixture.hpp"
#include "support/repo_testbed.hpp"

namespace fs = std::filesystem;
using testsupport::captureRun;
using testsupport::md5Hex;
using testsupport::readFile;
using testsupport::RepoTestBed;
using testsupport::SampleRepo;

// Each case installs its own checksum list, serves it from a new bed, downloads the stub for the
// case's family, and checks the printed line, the fatal message and the fetched file.
TEST(StubDownload, ChecksTheStubAgainstTheFirstQualifyingLine) {
    SampleRepo repo;
    // Digests of the two stubs in the sample repo, and one that matches neither.
    const std::string x86 = SampleRepo::digestOf(*repo.find("misc/LinuxInstaller"));
    const std::string arm = SampleRepo::digestOf(*repo.find("misc/LinuxInstaller.ARM64"));
    const std::string wrong = md5Hex("not the stub");
    struct Case {
        std::string what;
        std::string family;
        std::string list;
        std::string fatal;  // empty: the stub is accepted
    } cases[] = {
        {"the ARM64 line before the plain one is passed over", "x86",
         wrong + "  ./misc/LinuxInstaller.ARM64\n" + x86 + "  ./misc/LinuxInstaller\n", ""},
        {"the ARM64 line after the plain one is passed over", "x86",
         x86 + "  ./misc/LinuxInstaller\n" + wrong + "  ./misc/LinuxInstaller.ARM64\n", ""},
        {"arm looks up the ARM64 stub", "arm",
         x86 + "  ./misc/LinuxInstaller\n" + arm + "  ./misc/LinuxInstaller.ARM64\n", ""},
        {"the first of two qualifying lines decides (right)", "x86",
         x86 + "  ./misc/LinuxInstaller\n" + wrong + "  ./misc/LinuxInstaller\n", ""},
        {"the first of two qualifying lines decides (wrong)", "x86",
         wrong + "  ./misc/LinuxInstaller\n" + x86 + "  ./misc/LinuxInstaller\n",
         "MD5 mismatch for stub : LOCAL"},
        {"later pieces do not matter", "x86", x86 + "  ./misc/LinuxInstaller  .sig\n", ""},
        {"a single blank before the dot does not qualify", "x86", x86 + " ./misc/LinuxInstaller\n",
         "MD5 not found on Repo for : /misc/LinuxInstaller"},
        {"a trailing blank does not qualify", "x86", x86 + "  ./misc/LinuxInstaller \n",
         "MD5 not found on Repo for : /misc/LinuxInstaller"},
        {"an empty digest on the first qualifying line", "x86",
         "  ./misc/LinuxInstaller\n" + x86 + "  ./misc/LinuxInstaller\n",
         "MD5 not found on Repo for : /misc/LinuxInstaller"},
        {"a stub of another path", "x86", x86 + "  ./old/misc/LinuxInstaller\n",
         "MD5 not found on Repo for : /misc/LinuxInstaller"},
        {"no line for the ARM64 stub", "arm", arm + "  ./misc/LinuxInstaller\n",
         "MD5 not found on Repo for : /misc/LinuxInstaller.ARM64"},
        {"CRLF ends", "arm", arm + "  ./misc/LinuxInstaller.ARM64\r\n", ""},
    };
    // A new bed per case, so each checksum text is served and loaded by itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        repo.setChecksumText(c.list);
        RepoTestBed bed;
        bed.selection.archFamily = c.family;
        bed.settings.level.quiet = true;  // the address line prints all the same
        bed.serve(repo);
        // The list as a run loads it (line ends and all), with no package to look up.
        PackageTable noPackages;
        // Loading the list through getListMd5 with an empty package table gives the lines just as
        // a run would, CRLF ends included, which is what the CRLF case depends on.
        auto md5Lines = getListMd5(bed.repo(), noPackages);
        ASSERT_TRUE(md5Lines) << md5Lines.error().message();
        // The stub is written into the bed's temp directory; LOCAL in an expected message stands
        // for this path.
        const std::string local = (fs::path(bed.dirs.tempDir) / "LinuxInstaller").string();
        auto outcome = captureRun([&] { return downloadStub(bed.repo(), *md5Lines, local); });
        // Family arm fetches the .ARM64 stub, and the other family tested here fetches the plain
        // one.
        const std::string stub =
            c.family == "arm" ? "/misc/LinuxInstaller.ARM64" : "/misc/LinuxInstaller";
        EXPECT_EQ(outcome.out,
                  "Downloading Stub from Repo: " + bed.selection.repoUrl + stub + "\n");
        if (c.fatal.empty()) {
            EXPECT_FALSE(outcome.fatal) << *outcome.fatal;
        } else {
            std::string expected = c.fatal;
            // Replaces LOCAL, whose length is 5, with the real local path.
            if (auto at = expected.find("LOCAL"); at != std::string::npos)
                expected.replace(at, 5, local);
            EXPECT_EQ(outcome.fatal, expected);
        }
        // The stub is fetched before it is checked, and stays for the clean-up either way.
        EXPECT_EQ(md5Hex(readFile(local)), c.family == "arm" ? arm : x86);
    }
}

// The stub returns 404 and retries are off, so the failed fetch ends the run.
TEST(StubDownload, EndsTheRunWhenTheStubCannotBeFetched) {
    SampleRepo repo;
    repo.remove("misc/LinuxInstaller");
    RepoTestBed bed;
    // Zero retries make the first 404 final.
    bed.settings.downloadRetryCount = 0;
    bed.serve(repo);
    // No line names the stub either: the failed fetch is what the run ends with.
    const std::vector<std::string> md5Lines;
    auto outcome = captureRun([&] {
        return downloadStub(bed.repo(), md5Lines,
                            (fs::path(bed.dirs.tempDir) / "LinuxInstaller").string());
    });
    EXPECT_EQ(outcome.fatal, "Response failed with status: 404 Not Found\n");
    // The run ends at the failed fetch without ever requesting md5.txt.
    EXPECT_EQ(bed.server.requestCount(bed.releasePath("md5.txt")), 0);
}
