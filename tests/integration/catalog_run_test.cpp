// The catalog's load paths through the built program, with every download refused: the help
// text from the built-in catalog, the documentation update with the debug dump, and a catalog
// the reader refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "catalog/document.hpp"
#include "support/catalog_fixture.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"

using testsupport::entriesStartingWith;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

// A copy of the built-in catalog, to edit or write into the scratch directory.
std::string builtinText() { return std::string(builtinReleaseInfo()); }

// The built-in document with one text replaced (the text must occur).
std::string builtinWith(const std::string& from, const std::string& to) {
    std::string doc = builtinText();
    auto at = doc.find(from);
    // A `from` that does not occur fails the test here and leaves the document unchanged; only the
    // first occurrence is replaced.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) doc.replace(at, from.size(), to);
    return doc;
}

}  // namespace

class CatalogRun : public ::testing::Test {
  protected:
    ScratchDir scratch;
    testsupport::TestServer proxy;  // refuses every tunnel: no download can succeed
    testsupport::ProcessOptions options() {
        testsupport::ProcessOptions opts;
        opts.cwd = scratch.path();
        // The proxy is given in both spellings and the two no-proxy variables get std::nullopt, so
        // every download goes through the refusing proxy.
        opts.env = {{"HTTPS_PROXY", proxy.baseUrl()},
                    {"https_proxy", proxy.baseUrl()},
                    {"NO_PROXY", std::nullopt},
                    {"no_proxy", std::nullopt}};
        return opts;
    }
};

// With every download refused, -h still prints the whole help from the built-in catalog, but the
// run ends with status 1 and the download error; only the start of that error is compared.
TEST_F(CatalogRun, HelpWithoutRepositoryShowsTheBuiltInTablesAndFails) {
    auto r = testsupport::runTool({"-h"}, options());
    EXPECT_EQ(r.status, 1);
    std::string expected = readFile(std::string(VEQLPKG_SOURCE_DIR) + "/tests/data/help.txt");
    const std::string defaultUrl = "https://linuxrepo.veq.example/linuxrepo/veqlpkg/index.html";
    expected.replace(expected.find(defaultUrl), defaultUrl.size(), VEQLPKG_HELP_URL);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(
        r.err.rfind(
            "\rveqlpkg: \n\nUnable to download releaseinfo.json from Linux Repository.\nError: ",
            0),
        0u)
        << r.err;
    EXPECT_TRUE(entriesStartingWith(scratch.path(), "tmp-relinfo").empty());
}

// --inputdir reads in/releaseinfo.json, so the run needs no download and ends with status 0.
// --debug dumps releases and platforms, then waits at the Enter prompt and goes on when input
// ends. The section of page.md between the two headings is rewritten as an HTML table.
TEST_F(CatalogRun, DocumentationUpdateWithDebugDumpEndsAtEndOfInput) {
    writeFile(scratch / "in/releaseinfo.json", builtinText());
    writeFile(scratch / "page.md", "x\n## Products and Platforms\nold\n## Examples\n");
    auto r = testsupport::runTool(
        {"--debug", "--inputdir", "in", "--updatemkdocs", "page.md", "ls"}, options());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out.rfind("releases count 6Releases:\nName - VEQ14.3RU4\nRepo Path - QAB/1.0\n"
                    "Aliases Names - VEQ14.3RU4\nAliases Names - 14.3RU4\nAliases Names - RU4\n"
                    "Supported Platfroms - amazonlinux2, debian10, ",
                    0),
        0u)
        << r.out;
    EXPECT_NE(r.out.find("Platforms:\nName - amazonlinux2023\nAliases - amazonlinux2023, amzn2023, "
                         "al2023, \n\n"),
              std::string::npos);
    EXPECT_NE(
        r.out.find("Frozen Platforms:\nName - rhel6\nSupported Releases - RU4, RU5, RU6, RU8\n\n"),
        std::string::npos);
    EXPECT_NE(
        r.out.find(
            "\nName - ubuntu14\nSupported Releases - RU4\n\nPress the Enter key to continue...\n"
            "Updating Mkdocs filepage.md ..... \n"),
        std::string::npos);
    EXPECT_NE(readFile(scratch / "page.md").find("<table><tr><th>Release</th>"), std::string::npos);
    EXPECT_TRUE(entriesStartingWith(scratch.path(), "tmp-relinfo").empty());
    EXPECT_FALSE(std::filesystem::exists(scratch / "REZURazeduv"));
}

TEST_F(CatalogRun, BadCatalogEndsWithTheReaderErrorAndLeavesNoDirectory) {
    // Turning the string "QAB/1.4" into the number 1.4 makes the reader refuse the fifth release
    // (index 4); page.md must stay byte for byte as written and no temporary catalog directory may
    // remain.
    writeFile(scratch / "in/releaseinfo.json", builtinWith("\"QAB/1.4\"", "1.4"));
    writeFile(scratch / "page.md", "x\n## Products and Platforms\nold\n## Examples\n");
    auto r = testsupport::runTool({"--inputdir", "in", "--updatemkdocs", "page.md"}, options());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("releases[4].repo_path is a number"), std::string::npos) << r.err;
    EXPECT_TRUE(entriesStartingWith(scratch.path(), "tmp-relinfo").empty());
    EXPECT_EQ(readFile(scratch / "page.md"), "x\n## Products and Platforms\nold\n## Examples\n");
}
