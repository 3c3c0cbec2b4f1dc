// The repository checksum list: the lookup key, the choice of the deciding line (a line that
// ends with the key's whole path elements beats one that merely contains it), loading md5.txt
// once, and the warnings for packages the list does not name.
#include "repo/checksums.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/catalog_fixture.hpp"
#include "support/repo_testbed.hpp"

using testsupport::captureRun;
using testsupport::RepoTestBed;
using testsupport::TestServer;

namespace {

// Sets only filename and archStr, the two fields the key and the warnings use here.
std::shared_ptr<Package> package(const std::string& filename, const std::string& archStr) {
    auto pkg = std::make_shared<Package>();
    pkg->filename = filename;
    pkg->archStr = archStr;
    return pkg;
}

// Runs getListMd5 over table with standard output captured; keeps the lines it returns.
testsupport::Outcome loadList(RepoTestBed& bed, PackageTable& table,
                              std::vector<std::string>* lines = nullptr) {
    // captureRun gathers standard output and any fatal error into the outcome. An error from
    // getListMd5 is passed on, and the lines are stored only on success.
    return captureRun([&]() -> Status {
        auto loaded = getListMd5(bed.repo(), table);
        if (!loaded) return passOn(loaded);
        if (lines != nullptr) *lines = std::move(*loaded);
        return {};
    });
}

}  // namespace

// The key gets archStr and a slash in front only for the qorvn-scripts rpm names here. The .deb of
// the same package, a name ending in .rpm.sig and a .deb that starts with rpm- mark which names
// qualify, and the other packages keep the bare file name whatever the architecture.
TEST(ChecksumKey, UsesTheArchitectureDirectoryOnlyForQorvnScriptsRpms) {
    struct Case {
        std::string filename, archStr, key;
    } cases[] = {
        {"agent-core-14.3.0.1234-1.el8.x86_64.rpm", "x86_64",
         "agent-core-14.3.0.1234-1.el8.x86_64.rpm"},
        {"qorvn-scripts-1.0.0.1-1.noarch.rpm", "x86_64",
         "x86_64/qorvn-scripts-1.0.0.1-1.noarch.rpm"},
        {"qorvn-scripts-1.0.0.1-1.noarch.rpm", "aarch64",
         "aarch64/qorvn-scripts-1.0.0.1-1.noarch.rpm"},
        {"qorvn-scripts_1.0.0.1_all.deb", "amd64", "qorvn-scripts_1.0.0.1_all.deb"},
        {"my-qorvn-scripts.rpm.sig", "x86_64", "x86_64/my-qorvn-scripts.rpm.sig"},
        {"rpm-qorvn-scripts.deb", "amd64", "rpm-qorvn-scripts.deb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filename);
        EXPECT_EQ(md5LookupKey(*package(c.filename, c.archStr)), c.key);
    }
}

// find returns the index of the deciding line, or nothing. Among lines that end with the key at a
// path boundary the last wins, and only if none does so the last line containing the key wins.
TEST(ChecksumLookup, PrefersLinesEndingWithTheKeyAndFallsBackToContainment) {
    struct Case {
        std::string what;
        std::vector<std::string> lines;
        std::string key;
        std::optional<std::size_t> line;  // the deciding line
    } cases[] = {
        {"a longer name that ends like the key does not take its digest",
         {"d1  ./rhel8/x86_64/agent-1.0.0.1.rpm", "d2  ./rhel8/x86_64/xagent-1.0.0.1.rpm"},
         "agent-1.0.0.1.rpm",
         0},
        {"the same, with the longer name first",
         {"d2  ./rhel8/x86_64/xagent-1.0.0.1.rpm", "d1  ./rhel8/x86_64/agent-1.0.0.1.rpm"},
         "agent-1.0.0.1.rpm",
         1},
        {"among lines that end with the key the last wins",
         {"d1  ./rhel8/a.rpm", "d2  ./rhel9/a.rpm", "d3  ./rhel9/xa.rpm"},
         "a.rpm",
         1},
        {"without such a line the last containing line wins",
         {"d1  ./rhel8/a.rpm.sig", "d2  ./rhel8/xa.rpm", "d3  ./README"},
         "a.rpm",
         1},
        {"a trailing blank defeats the ending rule",
         {"d1  ./rhel8/a.rpm ", "d2  ./x/a.rpm.old"},
         "a.rpm",
         1},
        {"a line that is only the key is not a path ending",
         {"a.rpm", "d1  ./b/xa.rpm"},
         "a.rpm",
         1},
        {"a key with a directory matches whole elements",
         {"d1  ./rhel8/pool/main/qorvn-scripts/aarch64/q.rpm",
          "d2  ./rhel8/pool/main/qorvn-scripts/x86_64/q.rpm",
          "d3  ./rhel8/pool/main/qorvn-scripts/aarch64/q.rpm", "d4  ./rhel8/old_x86_64/q.rpm"},
         "x86_64/q.rpm",
         1},
        {"no line holds the key", {"d1  ./rhel8/b.rpm", ""}, "a.rpm", std::nullopt},
        {"an empty list", {}, "a.rpm", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChecksumLookup lookup(c.lines);
        EXPECT_EQ(lookup.find(c.key), c.line);
    }
}

// The digest is everything before the first space: a tab is not a separator, and a leading space
// gives an empty digest.
TEST(ChecksumLookup, TakesTheDigestBeforeTheFirstBlank) {
    EXPECT_EQ(digestOfLine("0123abcd  ./rhel8/a.rpm"), "0123abcd");
    EXPECT_EQ(digestOfLine("0123abcd"), "0123abcd");
    EXPECT_EQ(digestOfLine(" 0123abcd  ./rhel8/a.rpm"), "");
    EXPECT_EQ(digestOfLine("0123\tabcd ./a"), "0123\tabcd");
}

// Reading drops a carriage return before the line feed but keeps trailing spaces. It also keeps
// empty lines and a last line that has no line feed.
TEST(GetListMd5, LoadsTheLinesAsReadAndFillsTheDigests) {
    RepoTestBed bed;
    const std::string path = bed.releasePath("md5.txt");
    bed.server.setFile(
        path,
        "d1  ./rhel8/x86_64/agent-1.0.0.1.rpm\r\n"
        "d2  ./rhel8/x86_64/xagent-1.0.0.1.rpm\n"
        "\n"
        "d3  ./rhel8/pool/main/qorvn-scripts/x86_64/qorvn-scripts-1.0.0.1-1.noarch.rpm  \n"
        "d4  ./rhel8/pool/main/qorvn-scripts/aarch64/qorvn-scripts-1.0.0.1-1.noarch.rpm\n"
        " d5  ./rhel8/x86_64/blank-1.0.0.1.rpm\n"
        "d6  ./misc/LinuxInstaller");
    PackageTable table;
    auto& rhel8 = table["rhel8"];
    rhel8["agent"] = package("agent-1.0.0.1.rpm", "x86_64");
    rhel8["xagent"] = package("xagent-1.0.0.1.rpm", "x86_64");
    rhel8["qorvn-scripts"] = package("qorvn-scripts-1.0.0.1-1.noarch.rpm", "x86_64");
    // blank's line ends with its key but begins with a space, so its digest is empty and it is
    // warned about like gone, which the list lacks.
    rhel8["blank"] = package("blank-1.0.0.1.rpm", "x86_64");
    rhel8["gone"] = package("gone-1.0.0.1.rpm", "x86_64");
    bed.settings.level.quiet = true;  // the warnings print all the same

    std::vector<std::string> md5Lines;
    auto outcome = loadList(bed, table, &md5Lines);
    ASSERT_FALSE(outcome.fatal) << *outcome.fatal;

    EXPECT_EQ(
        md5Lines,
        (std::vector<std::string>{
            "d1  ./rhel8/x86_64/agent-1.0.0.1.rpm", "d2  ./rhel8/x86_64/xagent-1.0.0.1.rpm", "",
            "d3  ./rhel8/pool/main/qorvn-scripts/x86_64/qorvn-scripts-1.0.0.1-1.noarch.rpm  ",
            "d4  ./rhel8/pool/main/qorvn-scripts/aarch64/qorvn-scripts-1.0.0.1-1.noarch.rpm",
            " d5  ./rhel8/x86_64/blank-1.0.0.1.rpm", "d6  ./misc/LinuxInstaller"}));
    EXPECT_EQ(rhel8["agent"]->md5sum, "d1");
    EXPECT_EQ(rhel8["xagent"]->md5sum, "d2");
    EXPECT_EQ(rhel8["qorvn-scripts"]->md5sum, "d3")
        << "found by containment, trailing blanks and all";
    EXPECT_EQ(rhel8["blank"]->md5sum, "");
    EXPECT_EQ(rhel8["gone"]->md5sum, "");
    // Warnings come in table order, which is not fixed.
    const std::string blankWarning = "Warning: Unable to find MD5 for blank-1.0.0.1.rpm\n";
    const std::string goneWarning = "Warning: Unable to find MD5 for gone-1.0.0.1.rpm\n";
    EXPECT_TRUE(outcome.out == blankWarning + goneWarning ||
                outcome.out == goneWarning + blankWarning)
        << outcome.out;
    // Loading the list took exactly one download.
    EXPECT_EQ(bed.server.requestCount(path), 1);
}

// Debug mode prints one line for each digest found, and the key of an ubuntu22 .deb is its bare
// file name.
TEST(GetListMd5, PrintsTheFoundDigestsWhenDebugging) {
    RepoTestBed bed;
    bed.settings.level.debug = true;
    bed.server.setFile(bed.releasePath("md5.txt"),
                       "d1  ./ubuntu22/ub22_amd64/a_1.0.0.1_amd64.deb\n");
    PackageTable table;
    table["ubuntu22"]["a"] = package("a_1.0.0.1_amd64.deb", "amd64");
    auto outcome = loadList(bed, table);
    EXPECT_NE(outcome.out.find("Found md5 for a_1.0.0.1_amd64.deb : d1\n"), std::string::npos)
        << outcome.out;
}

TEST(GetListMd5, ReadsDamagedListsAsFarAsTheyGo) {
    const std::string good = "d1  ./ubuntu22/ub22_amd64/a_1.0.0.1_amd64.deb";
    struct Case {
        std::string what;
        std::string list;
        std::size_t lines;
        std::string digest;
    } cases[] = {
        {"CRLF ends", good + "\r\n\r\n", 2, "d1"},
        {"binary junk around the line",
         testsupport::randomBytes(3000, 3) + "\n" + good + "\n" + testsupport::randomBytes(3000, 4),
         0, "d1"},
        {"an over-long line stops the reading",
         good + "\n" + std::string(70000, 'f') + "\nd9  ./x/a_1.0.0.1_amd64.deb\n", 1, "d1"},
        {"a zero-line list", "", 0, ""},
    };
    // Each case gets a fresh server and table. A c.lines of zero skips the line count, since
    // random junk splits into an unknown number of lines. The 70000-byte line stops the reading,
    // so only the first line is kept and the later d9 line never competes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RepoTestBed bed;
        bed.server.setFile(bed.releasePath("md5.txt"), c.list);
        PackageTable table;
        table["ubuntu22"]["a"] = package("a_1.0.0.1_amd64.deb", "amd64");
        std::vector<std::string> md5Lines;
        auto outcome = loadList(bed, table, &md5Lines);
        ASSERT_FALSE(outcome.fatal) << *outcome.fatal;
        if (c.lines > 0) {
            EXPECT_EQ(md5Lines.size(), c.lines);
        }
        EXPECT_EQ(table["ubuntu22"]["a"]->md5sum, c.digest);
    }

    // A list of zero lines counts as not loaded: the next call fetches it again.
    RepoTestBed bed;
    const std::string path = bed.releasePath("md5.txt");
    bed.server.setFile(path, "");
    PackageTable table;
    loadList(bed, table);
    loadList(bed, table);
    EXPECT_EQ(bed.server.requestCount(path), 2);
}

TEST(GetListMd5, EndsTheRunWhenTheListCannotBeFetched) {
    RepoTestBed bed;
    // The server answers 503 every time, so the single attempt fails, and the fatal message gives
    // the attempt count.
    bed.settings.downloadRetryCount = 1;
    bed.server.failAlways(bed.releasePath("md5.txt"), 503);
    PackageTable table;
    std::vector<std::string> md5Lines;
    auto outcome = loadList(bed, table, &md5Lines);
    ASSERT_TRUE(outcome.fatal);
    EXPECT_NE(outcome.fatal->find("Failed to download file after 1 attempts"), std::string::npos)
        << *outcome.fatal;
    // A failed load leaves the caller's vector untouched.
    EXPECT_TRUE(md5Lines.empty());
}

TEST(GetListMd5, FindsEveryPackageOfALargeListQuickly) {
    // 100,000 lines and 20,000 packages, a few of them absent: a scan of every line for every
    // package takes half a minute and more; the lookup takes well under a second.
    RepoTestBed bed;
    std::string list;
    for (int i = 0; i < 100000; ++i) {
        const std::string n = std::to_string(i);
        list += "d" + n + "  ./rhel8/x86_64/p" + n + ".rpm\n";
    }
    bed.server.setFile(bed.releasePath("md5.txt"), list);
    PackageTable table;
    for (int i = 0; i < 20000; ++i) {
        const std::string name = std::to_string(i);
        // Every package whose i ends in 999 gets a name beyond p99999 and is absent, and the rest
        // name p(5i). So p1 is p5 with d5, p19998 is p99990 with d99990, and p999 is p1000999,
        // which the list lacks.
        const std::string file = std::to_string(i % 1000 == 999 ? 1000000 + i : i * 5);
        table["rhel8"]["p" + name] = package("p" + file + ".rpm", "x86_64");
    }
    const auto start = std::chrono::steady_clock::now();
    auto outcome = loadList(bed, table);
    const auto took = std::chrono::steady_clock::now() - start;
    // Ten seconds leaves room for slow machines while still ruling out a scan of every line for
    // every package.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(table["rhel8"]["p1"]->md5sum, "d5");
    EXPECT_EQ(table["rhel8"]["p19998"]->md5sum, "d99990");
    EXPECT_EQ(table["rhel8"]["p999"]->md5sum, "");
}

TEST(FillDigests, GivesEveryPackageTheDigestAndTheLinesOfGetListMd5) {
    // One list read both ways: the digests, the warnings and the debug lines agree, whichever
    // rule (path, key, containment) decides and wherever the deciding line lies.
    const std::string list =
        "p1  ./rhel8/x86_64/a-1.0.0.1.rpm\n"
        "k1  ./old/a-1.0.0.1.rpm\n"  // ends with the key, not with the path
        "p2  ./rhel8/x86_64/xa-1.0.0.1.rpm\n"
        "c1  ./rhel8/x86_64/b-1.0.0.1.rpm.sig\n"
        "c2  ./rhel8/x86_64/b-1.0.0.1.rpm.old\n"
        "k2  ./x/c-1.0.0.1.rpm\n"
        "k3  ./y/c-1.0.0.1.rpm\n"
        "s1  ./rhel8/pool/main/qorvn-scripts/x86_64/qorvn-scripts-1.0.0.1.noarch.rpm\n"
        "s2  ./rhel8/pool/main/qorvn-scripts/aarch64/qorvn-scripts-1.0.0.1.noarch.rpm\n"
        " blank  ./rhel8/x86_64/e-1.0.0.1.rpm\n"
        "f-1.0.0.1.rpm\n"
        "\n"
        "p3  ./rhel8/x86_64/g-1.0.0.1.rpm\n"
        "k4  ./h/g-1.0.0.1.rpm\n";
    // name, file name, path, architecture word
    const std::vector<std::array<std::string, 4>> packages{
        {"a", "a-1.0.0.1.rpm", "rhel8/x86_64/a-1.0.0.1.rpm", "x86_64"},
        {"xa", "xa-1.0.0.1.rpm", "", "x86_64"},
        {"b", "b-1.0.0.1.rpm", "rhel8/x86_64/b-1.0.0.1.rpm", "x86_64"},
        {"c", "c-1.0.0.1.rpm", "rhel9/x86_64/c-1.0.0.1.rpm", "x86_64"},
        {"q", "qorvn-scripts-1.0.0.1.noarch.rpm", "", "x86_64"},
        {"q2", "qorvn-scripts-1.0.0.1.noarch.rpm", "", "aarch64"},
        {"e", "e-1.0.0.1.rpm", "", "x86_64"},
        {"f", "f-1.0.0.1.rpm", "", "x86_64"},
        {"g", "g-1.0.0.1.rpm", "rhel8/x86_64/g-1.0.0.1.rpm", "x86_64"},
        {"gone", "gone-1.0.0.1.rpm", "rhel8/x86_64/gone-1.0.0.1.rpm", "x86_64"},
    };
    // A package with a url_path is decided first by a line ending with that path, so a takes p1
    // over the later k1 and g takes p3 over the later k4. Without a matching path, c falls back to
    // lines ending with its key, the last being k3, and b falls back to containment, the last
    // being c2. gone is filed under ubuntu22, so the table holds two platforms.
    auto makeTable = [&] {
        PackageTable table;
        for (const auto& [name, file, path, arch] : packages) {
            auto pkg = package(file, arch);
            pkg->url_path = path;
            table[name == "gone" ? "ubuntu22" : "rhel8"][name] = std::move(pkg);
        }
        return table;
    };
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debugging" : "not debugging");
        RepoTestBed bed;
        bed.settings.level.debug = debug;
        bed.server.setFile(bed.releasePath("md5.txt"), list);
        PackageTable kept = makeTable();
        const auto keptOutcome = loadList(bed, kept);
        PackageTable streamed = makeTable();
        // fillDigests fills a second, identical table from the same server, and its output must
        // match the getListMd5 run line for line.
        const auto streamedOutcome = captureRun([&] { return fillDigests(bed.repo(), streamed); });
        ASSERT_FALSE(streamedOutcome.fatal) << *streamedOutcome.fatal;
        EXPECT_EQ(streamedOutcome.out, keptOutcome.out);
        std::map<std::string, std::string> keptDigests;
        std::map<std::string, std::string> streamedDigests;
        // Digests are gathered by package name across platforms, which works because the names
        // here are unique over both platforms.
        for (const auto& [platform, table] : kept)
            for (const auto& [name, pkg] : table) keptDigests[name] = pkg->md5sum;
        for (const auto& [platform, table] : streamed)
            for (const auto& [name, pkg] : table) streamedDigests[name] = pkg->md5sum;
        EXPECT_EQ(streamedDigests, keptDigests);
        EXPECT_EQ(streamedDigests["a"], "p1");
        EXPECT_EQ(streamedDigests["c"], "k3");
        EXPECT_EQ(streamedDigests["b"], "c2");
        EXPECT_EQ(streamedDigests["g"], "p3");
        EXPECT_EQ(streamedDigests["e"], "");
        EXPECT_EQ(streamedDigests["q"], "s1");
        EXPECT_EQ(streamedDigests["q2"], "s2");
    }
}
