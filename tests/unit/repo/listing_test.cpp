// The package listing: the file-name rules, the selection of the index's lines into
// packageTable, and the printed tables and notices.
#include "repo/listing.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "repo/list.hpp"
#include "support/catalog_fixture.hpp"
#include "support/package_tables.hpp"
#include "support/process.hpp"
#include "support/repo_fixture.hpp"
#include "support/repo_testbed.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using testsupport::block;
using testsupport::captureRun;
using testsupport::RepoTestBed;
using testsupport::row;
using testsupport::SampleRepo;
using testsupport::SampleRepoOptions;
using testsupport::ScratchDir;
using testsupport::splitTables;
using testsupport::TestServer;

namespace {

// platform -> (package name -> url_path)
using ListedPaths = std::map<std::string, std::map<std::string, std::string>>;

// Reduces a table to platform, then name, then url_path, so listings can be compared without the
// other Package fields.
ListedPaths pathsOf(const PackageTable& table) {
    ListedPaths s;
    for (const auto& [platform, packages] : table)
        for (const auto& [name, pkg] : packages) s[platform][name] = pkg->url_path;
    return s;
}

// What a call printed and how it ended, and the package table the listing holds.
struct Listed {
    // outcome.fatal holds the error message when the run ended with one.
    testsupport::Outcome outcome;
    PackageTable table;
};

// Reads the listing (listPackages), with standard output captured.
Listed readListing(RepoTestBed& bed) {
    Listed listed;
    // A failed read is returned through passOn, so captureRun records it as fatal and listed.table
    // stays empty.
    listed.outcome = captureRun([&]() -> Status {
        auto table = listPackages(bed.repo());
        if (!table) return passOn(table);
        listed.table = std::move(*table);
        return {};
    });
    return listed;
}

// Runs the list command's tables, with standard output captured, and reads the listing they
// show.
Listed listTables(RepoTestBed& bed) {
    Listed listed;
    // list returns only a status, so the table is read by a second, separate listing. The two
    // agree only while the served index stays the same.
    listed.outcome = captureRun([&] { return list(bed.repo(), ListingForm::Tables); });
    listed.table = readListing(bed).table;
    return listed;
}

}  // namespace

TEST(PackageFileName, TakesTheLeadingNameRunAndTheFirstFourPartVersion) {
    struct Case {
        std::string file, name, version;
    } cases[] = {
        {"agent-core-14.3.0.1234-1.el8.x86_64.rpm", "agent-core", "14.3.0.1234"},
        {"agent-core_14.3.0.1234_amd64.deb", "agent-core", "14.3.0.1234"},
        {"a-b_c-1.2.3.4_amd64.deb", "a-b_c", "1.2.3.4"},
        {"name_-_-", "name", ""},
        {"abc.rpm.sig", "abc", ""},
        {"Agent-1.2.3.4.rpm", "", "1.2.3.4"},
        {"9lives.rpm", "", ""},
        {".hidden-1.2.3.4.rpm", "", "1.2.3.4"},
        {"x-1.2.3.rpm", "x", ""},
        {"x-1.2.3.4.5.rpm", "x", "1.2.3.4"},
        {"x-12345.6.7.89012", "x", "12345.6.7.89012"},
        {"x-1.2.3.x.4.5.6.7.rpm", "x", "4.5.6.7"},
        {"x-1..2.3.4.5", "x", "2.3.4.5"},
        {"x-1.2.3.4a", "x", "1.2.3.4"},
        {"ab\xff-1.2.3.4", "ab", "1.2.3.4"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        PackageFileName parts = splitPackageFileName(c.file);
        EXPECT_EQ(parts.name, c.name);
        EXPECT_EQ(parts.version, c.version);
    }
}

TEST(Listing, KeepsTheLinesOfSelectedPlatformsArchitecturesAndSkipRules) {
    // The selection is rhel8, rhel9 and ubuntu22 on x86. Lines from other platforms (rhel7, el8,
    // ubuntu14), the line with no directory, and wrong-architecture directories (aarch64, ppc64,
    // ub22_arm64) are all dropped. So are repodata and the blank lines, while the padded ubuntu22
    // line is kept with its blanks trimmed.
    RepoTestBed bed(TestServer::Mode::Http, {"rhel8", "rhel9", "ubuntu22"});
    bed.server.setFile(bed.releasePath("latest.txt"),
                       "rhel8/x86_64/agent-core-14.3.0.1100-1.el8.x86_64.rpm\n"
                       "rhel8/x86_64/agent-core-14.3.0.1234-1.el8.x86_64.rpm\n"
                       "rhel8/aarch64/agent-fim-14.3.0.1234-1.el8.aarch64.rpm\n"
                       "rhel8/x86_64/agent-tools-14.3.0.1234-1.el8.aarch64.rpm\n"
                       "rhel8/x86_64/abc.rpm.sig\n"
                       "rhel8/x86_64/repodata/repomd.xml\n"
                       "rhel8/x86_64/Zeta-1.2.3.4.x86_64.rpm\n"
                       "rhel8/x86_64/9lives.x86_64.rpm\n"
                       "rhel8/ppc64/agent-ppc-14.3.0.1234-1.el8.x86_64.rpm\n"
                       "rhel8/x86_64/agent-extra-long-package-name-2.0.0.1-1.el8.x86_64.rpm\n"
                       "rhel8/pool/main/qorvn-scripts/ppc64le/qorvn-scripts-1.0.0.1-1.noarch.rpm\n"
                       "rhel7/x86_64/agent-core-14.3.0.1234-1.el7.x86_64.rpm\n"
                       "rhel7/x86_64/agent-fim-14.3.0.1234-1.el7.x86_64.rpm\n"
                       "el8/x86_64/agent-core-14.3.0.1234-1.el8.x86_64.rpm\n"
                       "el8/x86_64/agent-fim-14.3.0.1234-1.el8.x86_64.rpm\n"
                       "ubuntu14/ub14_amd64/agent-core_14.3.0.1234_amd64.deb\n"
                       "ubuntu14/ub14_amd64/agent-fim_14.3.0.1234_amd64.deb\n"
                       "x86_64-agent.rpm\n"
                       "rhel9/pool/main/qorvn-scripts/x86_64/qorvn-scripts-1.0.0.1-1.noarch.rpm\n"
                       "rhel9/x86_64/agent-core-14.3.0.1234-1.el9.ppc64.rpm\n"
                       "ubuntu22/ub22_amd64/agent-core_14.3.0.1234_amd64.deb\n"
                       "\n"
                       "      \n"
                       "  ubuntu22/ub22_amd64/a-b_c-1.2.3.4_amd64.deb \t\n"
                       "ubuntu22/ub22_arm64/agent-fim_14.3.0.1234_arm64.deb\n");

    auto [outcome, table] = listTables(bed);
    ASSERT_FALSE(outcome.fatal) << *outcome.fatal;

    // For agent-core, the 1234 line comes after the 1100 line and wins. Zeta and 9lives both give
    // an empty name, so the later 9lives line is the one kept.
    const ListedPaths expected{
        {"rhel8",
         {{"agent-core", "rhel8/x86_64/agent-core-14.3.0.1234-1.el8.x86_64.rpm"},
          {"agent-tools", "rhel8/x86_64/agent-tools-14.3.0.1234-1.el8.aarch64.rpm"},
          {"abc", "rhel8/x86_64/abc.rpm.sig"},
          {"", "rhel8/x86_64/9lives.x86_64.rpm"},
          {"agent-extra-long-package-name",
           "rhel8/x86_64/agent-extra-long-package-name-2.0.0.1-1.el8.x86_64.rpm"},
          {"qorvn-scripts",
           "rhel8/pool/main/qorvn-scripts/ppc64le/qorvn-scripts-1.0.0.1-1.noarch.rpm"}}},
        {"ubuntu22",
         {{"agent-core", "ubuntu22/ub22_amd64/agent-core_14.3.0.1234_amd64.deb"},
          {"a-b_c", "ubuntu22/ub22_amd64/a-b_c-1.2.3.4_amd64.deb"}}},
    };
    EXPECT_EQ(pathsOf(table), expected);

    // archStr is x86_64 even though the file name says aarch64, so it does not come from the file
    // name. listPackages leaves md5sum empty and size at zero.
    const Package& tools = *table["rhel8"]["agent-tools"];
    EXPECT_EQ(tools.filename, "agent-tools-14.3.0.1234-1.el8.aarch64.rpm");
    EXPECT_EQ(tools.version, "14.3.0.1234");
    EXPECT_EQ(tools.archStr, "x86_64");
    EXPECT_EQ(tools.md5sum, "");
    EXPECT_EQ(tools.size, 0);

    // splitTables separates any text before the first table from a set of per-platform blocks, so
    // the blocks compare without depending on platform order.
    auto [before, blocks] = splitTables(outcome.out);
    EXPECT_EQ(before, "") << "x86 never prints a notice";
    const std::set<std::string> expectedBlocks{
        block("rhel8", {row("", "", "x86_64"), row("abc", "", "x86_64"),
                        row("agent-core", "14.3.0.1234", "x86_64"),
                        "\tagent-extra-long-package-name  2.0.0.1       x86_64           \n",
                        row("agent-tools", "14.3.0.1234", "x86_64"),
                        row("qorvn-scripts", "1.0.0.1", "x86_64")}),
        block("ubuntu22",
              {row("a-b_c", "1.2.3.4", "amd64"), row("agent-core", "14.3.0.1234", "amd64")}),
    };
    EXPECT_EQ(blocks, expectedBlocks);
}

TEST(Listing, ReadsDamagedOrOddIndexesWithoutFailing) {
    const std::string core = "ubuntu22/ub22_amd64/agent-core_14.3.0.1234_amd64.deb";
    const std::string fim = "ubuntu22/ub22_amd64/agent-fim_14.3.0.1234_amd64.deb";
    const std::string tools = "ubuntu22/ub22_amd64/agent-tools_14.3.0.1234_amd64.deb";
    // A package line padded with blanks to a given length (terminator not counted).
    auto padded = [](const std::string& line, std::size_t length) {
        // padded(fim, 65535) gives a line of 65,535 bytes, or 65,536 with its LF, which the
        // matching case shows is still read.
        return line + std::string(length - line.size(), ' ');
    };
    std::string junk = testsupport::randomBytes(50000, 7);
    struct Case {
        std::string what;
        std::string index;
        std::set<std::string> names;  // of ubuntu22; empty: the table is empty
    } cases[] = {
        {"LF ends", core + "\n" + fim + "\n", {"agent-core", "agent-fim"}},
        {"CRLF ends", core + "\r\n" + fim + "\r\n", {"agent-core", "agent-fim"}},
        {"an over-long line ends the reading",
         core + "\n" + fim + "\n" + std::string(70000, 'a') + "\n" + tools + "\n",
         {"agent-core", "agent-fim"}},
        {"a line of 65,536 bytes with its LF is read",
         core + "\n" + padded(fim, 65535) + "\n" + tools + "\n",
         {"agent-core", "agent-fim", "agent-tools"}},
        {"a line of 65,537 bytes with its LF is not",
         core + "\n" + fim + "\n" + padded(tools, 65536) + "\n" +
             "ubuntu22/ub22_amd64/agent-av_1.2.3.4_amd64.deb\n",
         {"agent-core", "agent-fim"}},
        {"binary junk between package lines",
         core + "\n" + junk + "\n" + fim + "\n",
         {"agent-core", "agent-fim"}},
        {"duplicate names: the last line wins",
         core + "\n" + fim + "\nubuntu22/ub22_amd64/agent-core_14.3.0.9999_amd64.deb\n",
         {"agent-core", "agent-fim"}},
        {"a lone package of a platform is dropped", core + "\n", {}},
        {"no package lines at all",
         "misc/LinuxInstaller\nREADME.txt\nubuntu22/dists/Release\n",
         {}},
        {"an empty index", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RepoTestBed bed;
        bed.server.setFile(bed.releasePath("latest.txt"), c.index);
        auto [outcome, table] = listTables(bed);
        ASSERT_FALSE(outcome.fatal) << *outcome.fatal;
        std::set<std::string> names;
        for (const auto& [name, pkg] : table["ubuntu22"]) names.insert(name);
        // table["ubuntu22"] above may have just created an empty entry. Erasing it must leave the
        // table empty, which shows no other platform was kept and nothing was printed.
        if (c.names.empty()) {
            table.erase("ubuntu22");
            EXPECT_TRUE(table.empty());
            EXPECT_EQ(outcome.out, "") << "nothing is printed for an empty table";
        } else {
            EXPECT_EQ(names, c.names);
        }
    }
    // The last line of a duplicate name decides its record.
    RepoTestBed bed;
    // The name set cannot tell which agent-core line won, so the version is checked: 9999 comes
    // only from the last line.
    bed.server.setFile(
        bed.releasePath("latest.txt"),
        core + "\n" + fim + "\nubuntu22/ub22_amd64/agent-core_14.3.0.9999_amd64.deb\n");
    Listed listed = readListing(bed);
    EXPECT_EQ(listed.table["ubuntu22"]["agent-core"]->version, "14.3.0.9999");
}

TEST(Listing, PrintsNoticesAndDropsSkippedPlatformsForArm) {
    SampleRepo repo;
    RepoTestBed bed(TestServer::Mode::Https, {"rhel7", "rhel8", "ubuntu22"});
    // The notices show the architecture per platform: aarch64 for rhel7 and arm64 for ubuntu22.
    bed.selection.archFamily = "arm";
    bed.serve(repo);

    auto [outcome, table] = listTables(bed);
    ASSERT_FALSE(outcome.fatal) << *outcome.fatal;

    // rhel7 and ubuntu22 keep only their qorvn-scripts package, so they are dropped.
    EXPECT_EQ(table.size(), 1u);
    auto [before, blocks] = splitTables(outcome.out);
    // Each notice has a blank line before it and two newlines after it, and all notices come
    // before any table.
    EXPECT_EQ(before,
              "\nNotice !!!!!!   Platform: rhel7, for requested architecture 'aarch64' is NOT "
              "available/supported in product release VEQ14.3RU9.\n\n"
              "\nNotice !!!!!!   Platform: ubuntu22, for requested architecture 'arm64' is NOT "
              "available/supported in product release VEQ14.3RU9.\n\n");
    EXPECT_EQ(
        blocks,
        (std::set<std::string>{block("rhel8", {row("agent-core", "14.3.0.1234", "aarch64"),
                                               row("agent-fim", "14.3.0.1234", "aarch64"),
                                               row("agent-tools", "14.3.0.1234", "aarch64"),
                                               row("qorvn-scripts", "1.0.0.1", "aarch64")})}));
    // The qorvn-scripts record kept is the one under the aarch64 pool directory.
    EXPECT_EQ(table["rhel8"]["qorvn-scripts"]->url_path,
              "rhel8/pool/main/qorvn-scripts/aarch64/qorvn-scripts-1.0.0.1-1.noarch.rpm");
}

TEST(Listing, EchoesTheLinesWhenDebuggingAndPrintsNothingWithoutPrinting) {
    RepoTestBed bed(TestServer::Mode::Http, {"ubuntu22"});
    bed.settings.level.debug = true;
    // CR LF ends, an empty line, a blank-only line and a non-package line test how the echo treats
    // each kind.
    bed.server.setFile(bed.releasePath("latest.txt"),
                       "ubuntu22/ub22_amd64/agent-core_1.2.3.4_amd64.deb\r\n\r\n  \r\n"
                       "README.txt\n"
                       "ubuntu22/ub22_amd64/agent-fim_1.2.3.4_amd64.deb\n");
    auto [outcome, table] = readListing(bed);
    ASSERT_FALSE(outcome.fatal) << *outcome.fatal;
    // (downloadFile prints its own debug lines before.)
    const auto echo = outcome.out.find("\nlatest.txt contents: \n");
    ASSERT_NE(echo, std::string::npos) << outcome.out;
    // The echo turns CR LF into LF and leaves out the empty line, but keeps the blank-only line
    // and README.txt. After the echo, only the two package lines get a skipArch debug line each.
    EXPECT_EQ(outcome.out.substr(echo),
              "\nlatest.txt contents: \n"
              "ubuntu22/ub22_amd64/agent-core_1.2.3.4_amd64.deb\n"
              "  \n"
              "README.txt\n"
              "ubuntu22/ub22_amd64/agent-fim_1.2.3.4_amd64.deb\n"
              "skipArch: (Download)  ubuntu22/ub22_amd64/agent-core_1.2.3.4_amd64.deb\n"
              "skipArch: (Download)  ubuntu22/ub22_amd64/agent-fim_1.2.3.4_amd64.deb\n");
    EXPECT_EQ(table["ubuntu22"].size(), 2u);
}

TEST(Listing, TheTablesWalkThePlatformsInThePackageTablesOrderWithItsRows) {
    // The tables are read into a smaller table of their own; what they print, the debug lines
    // included, stays what the package table of the same index prints.
    SampleRepo repo;
    RepoTestBed bed(TestServer::Mode::Http, {"all"});
    bed.serve(repo);
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debugging" : "not debugging");
        bed.settings.level.debug = debug;
        auto [outcome, table] = listTables(bed);
        ASSERT_FALSE(outcome.fatal) << *outcome.fatal;
        ASSERT_GT(table.size(), 5u);
        std::string expected;
        // Builds the expected tables from the listing itself. Platforms come in map order, each
        // with a header, followed by rows sorted by package name.
        for (const auto& [platform, packages] : table) {
            std::map<std::string, std::string> rows;
            for (const auto& [name, pkg] : packages)
                rows[name] = row(pkg->name, pkg->version, pkg->archStr);
            expected += "\nPlatform: " + platform + "\n\n" + testsupport::kTableHead;
            for (const auto& [name, text] : rows) expected += text;
        }
        expected += "\n";
        const std::string listed = readListing(bed).outcome.out;
        // list's output must be exactly a bare listing's output, debug lines included, followed by
        // the tables and a final newline.
        EXPECT_EQ(outcome.out, listed + expected);
    }
}

TEST(Listing, ReadsAnEmptyIndexAsAnEmptyTableAndEndsTheRunWhenItIsMissing) {
    RepoTestBed bed;
    // With no retries, the missing index fails on its first failed download.
    bed.settings.downloadRetryCount = 0;
    // Each listing is a fresh table: an empty index gives an empty one.
    bed.server.setFile(bed.releasePath("latest.txt"), "");
    Listed listed = readListing(bed);
    ASSERT_FALSE(listed.outcome.fatal) << *listed.outcome.fatal;
    EXPECT_TRUE(listed.table.empty());

    // Once the index is gone, list ends the run with a fatal error, and the message carries the
    // 404 status.
    bed.server.removeFile(bed.releasePath("latest.txt"));
    auto outcome = captureRun([&] { return list(bed.repo(), ListingForm::Tables); });
    ASSERT_TRUE(outcome.fatal);
    EXPECT_NE(outcome.fatal->find("404"), std::string::npos) << *outcome.fatal;
}

TEST(Listing, JudgesEveryDirectoryAlikePastTheOnesItRemembers) {
    // Two thousand directories no platform is called, first, then lines of every selected
    // platform among more of them: the listing keeps what it keeps without them.
    SampleRepoOptions options;
    options.platforms = {"rhel8", "ubuntu22"};
    SampleRepo plain(options);
    RepoTestBed bed;
    bed.serve(plain);
    const Listed expected = readListing(bed);
    ASSERT_FALSE(expected.outcome.fatal) << *expected.outcome.fatal;

    std::string index;
    // Two thousand distinct directories that are not platforms come before any real line.
    for (int i = 0; i < 2000; ++i)
        index += "junk" + std::to_string(i) + "/x86_64/agent-core-1.0.0.1-1.x86_64.rpm\n";
    for (const std::string& line : testsupport::splitLines(plain.indexText()))
        index += line + "\nmore" + std::to_string(index.size()) + "/x86_64/a-1.0.0.1.x86_64.rpm\n";
    SampleRepo noisy(options);
    noisy.setIndexText(index);
    bed.serve(noisy);
    const Listed listed = readListing(bed);
    ASSERT_FALSE(listed.outcome.fatal) << *listed.outcome.fatal;
    // The noisy index must give exactly the plain listing's paths. The next check makes sure that
    // this is not two empty tables agreeing.
    EXPECT_EQ(pathsOf(listed.table), pathsOf(expected.table));
    EXPECT_FALSE(listed.table.empty());
}
