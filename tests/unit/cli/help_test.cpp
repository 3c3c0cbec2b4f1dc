/*
 * Checks the help text and the product and platform summary built from a release catalog. The
 * tests compare the whole usage page with a stored text file and the HTML summary with stored
 * tables. They also check the padding of release and platform rows and the exact fatal messages
 * given when platforms break the alias rules. Each test takes the fixture's built-in catalog or
 * builds a Release_Info by hand, calls a help function and compares strings exactly. Calls
 * expected to stop with a fatal message are wrapped in captureRun, whose result carries that
 * message for comparison.
 */
#include "cli/help.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/catalog_fixture.hpp"
#include "support/process.hpp"

using testsupport::builtinCatalog;
using testsupport::captureRun;

namespace {

// The help link as written in the stored help.txt. The test swaps it for the build's
// VEQLPKG_HELP_URL, so the stored file does not depend on how the build was configured.
const std::string kDefaultHelpUrl = "https://linuxrepo.veq.example/linuxrepo/veqlpkg/index.html";

// Reads a stored expectation under tests/data of the source tree, so the file is found whatever
// directory the tests run from.
std::string expectedFile(const std::string& name) {
    return testsupport::readFile(std::string(VEQLPKG_SOURCE_DIR) + "/tests/data/" + name);
}

}  // namespace

TEST(Help, PrintsTheWholePageWithTheBuiltInSummary) {
    auto page = usage(builtinCatalog());
    // ASSERT ends the test here when usage fails, because dereferencing page below would have no
    // value to read.
    ASSERT_TRUE(page) << page.error().message();

    std::string expected = expectedFile("help.txt");
    // If help.txt no longer holds the default link, find returns npos and replace throws
    // std::out_of_range, which fails the test instead of comparing a wrong page.
    expected.replace(expected.find(kDefaultHelpUrl), kDefaultHelpUrl.size(), VEQLPKG_HELP_URL);
    EXPECT_EQ(*page, expected);
}

TEST(Help, HtmlSummaryMatchesTheCheckedInTables) {
    EXPECT_EQ(productsAndPlatformsString(builtinCatalog(), SummaryForm::Html),
              expectedFile("summary.html"));
}

// An empty catalog gives an empty string in both forms, with no headings and no empty table.
TEST(Help, SummaryOfAnEmptyCatalogIsEmpty) {
    const Release_Info empty;
    EXPECT_EQ(productsAndPlatformsString(empty, SummaryForm::Text), "");
    EXPECT_EQ(productsAndPlatformsString(empty, SummaryForm::Html), "");
}

// Names are padded to 16 characters and the alias text to 35, and nothing is ever cut. The
// 21-character platform name is printed whole with no padding, and its alias text, longer than 35,
// gets no trailing spaces. The release's short alias text ' "x")' is five characters, so it is
// padded with 30 spaces. Each alias list starts with the entry's own name, and only the aliases
// after it are shown.
TEST(Help, RowsPadNamesAndAliasesWithoutCutting) {
    Release_Info catalog;
    catalog.Releases = {{"AVeryLongReleaseName20",
                         "QAB/9",
                         {"p-with-a-name-over-16"},
                         {"AVeryLongReleaseName20", "x"},
                         {}}};
    catalog.Platforms = {
        {"p-with-a-name-over-16",
         {"p-with-a-name-over-16", "a-very-long-alias-name", "another-long-alias"}}};
    EXPECT_EQ(availableReleases(catalog, SummaryForm::Text),
              "\n        - AVeryLongReleaseName20(aka  \"x\")                              ");
    // The platforms listed come from the only release, whose one platform is looked up in
    // Platforms for its aliases.
    EXPECT_EQ(availablePlatformsForLatestRelease(catalog, SummaryForm::Text),
              "\n        - p-with-a-name-over-16(aka  \"a-very-long-alias-name\", "
              "\"another-long-alias\")");
}

TEST(Help, AliasTextCountsCharactersNotBytes) {
    Release_Info catalog;
    catalog.Platforms = {{"plat", {"plat", "ü"}}};
    // " \"ü\")" is five characters (six bytes), padded to 35 characters.
    EXPECT_EQ(formatPlatStr(catalog, "plat", SummaryForm::Text),
              "\n        - plat            (aka  \"ü\")" + std::string(30, ' '));
    // The HTML form drops the quotes and the closing parenthesis and keeps only the space before
    // each alias.
    EXPECT_EQ(formatPlatStr(catalog, "plat", SummaryForm::Html), "<tr><td>plat</td><td> ü</td>");
}

TEST(Help, EntriesWithoutFurtherAliasesShowAnEmptyAliasText) {
    Release_Info catalog;
    catalog.Releases = {{"R1", "QAB/1", {"solo"}, {}, {}}};
    catalog.Platforms = {{"solo", {"solo"}}};
    // A release with an empty alias list gets an empty Aliases cell.
    EXPECT_EQ(
        availableReleases(catalog, SummaryForm::Html),
        "\n<table><tr><th>Release</th><th>Aliases</th><tr><tr><td>R1</td><td></td></tr>\n</table>");
    // A platform whose only alias is its own name gets the bare ')' as alias text: one character
    // plus 34 spaces makes the 35-character field.
    EXPECT_EQ(formatPlatStr(catalog, "solo", SummaryForm::Text),
              "\n        - solo            (aka )" + std::string(34, ' '));
}

// Each case has one release whose platform list is checked against Platforms, plus an optional
// frozen list. Every case must stop with the exact fatal message in both the text and the HTML
// form, so neither form skips the check.
TEST(Help, SummaryRefusesPlatformsThatBreakTheAliasRules) {
    struct Case {
        const char* what;
        std::vector<std::string> latestPlatforms;
        std::vector<Frozen_PlatformStruct> frozen;
        std::vector<PlatformStruct> platforms;
        std::string fatal;
    };
    const std::string noAlias = "Invalid Release info. Platform Name ";
    const std::string firstAlias =
        "Invalid json !!!. First Aliase name platforms[x].aliases[0] must be the same as "
        "platforms[x].name for "
        "Platform entry ";
    // Names match case-sensitively: 'RHEL8' does not find 'rhel8'. A frozen platform needs an
    // entry too. The first alias must equal the entry's name, and an empty alias list fails that
    // same rule. When both the release and the frozen list are wrong, the release's platform is
    // reported. Of two entries with one name, only the first is checked.
    const std::vector<Case> cases = {
        {"name in another letter case",
         {"RHEL8"},
         {},
         {{"rhel8", {"rhel8", "el8"}}},
         noAlias + "RHEL8 in Release does not have alias"},
        {"frozen platform without entry",
         {"rhel8"},
         {{"rhel5", "RU1"}},
         {{"rhel8", {"rhel8", "el8"}}},
         noAlias + "rhel5 in Release does not have alias"},
        {"first alias differs", {"rhel8"}, {}, {{"rhel8", {"el8", "rhel8"}}}, firstAlias + "rhel8"},
        {"no aliases at all", {"rhel8"}, {}, {{"rhel8", {}}}, firstAlias + "rhel8"},
        {"latest release checked before frozen list",
         {"nope"},
         {{"rhel5", "RU1"}},
         {{"rhel8", {"rhel8"}}},
         noAlias + "nope in Release does not have alias"},
        {"first entry of a name decides",
         {"rhel8"},
         {},
         {{"rhel8", {"x"}}, {"rhel8", {"rhel8"}}},
         firstAlias + "rhel8"},
    };
    for (const auto& c : cases) {
        for (SummaryForm form : {SummaryForm::Text, SummaryForm::Html}) {
            Release_Info catalog;
            // The release's alias list starts with its own name, 'R', so only the platform rules
            // decide each outcome.
            catalog.Releases = {{"R", "QAB/1", c.latestPlatforms, {"R", "r"}, {}}};
            catalog.Frozen_Platforms = c.frozen;
            catalog.Platforms = c.platforms;
            auto result = captureRun([&] { return productsAndPlatformsString(catalog, form); });
            ASSERT_TRUE(result.fatal) << c.what;
            EXPECT_EQ(*result.fatal, c.fatal) << c.what;
        }
    }
}

// 'Old' names the unknown platform 'ghost', and 'broken' has a wrong first alias, yet no fatal
// follows. Only the last listed release, 'New', and the frozen list are checked, and an entry no
// one refers to is never checked.
TEST(Help, OnlyTheLatestReleaseAndFrozenPlatformsAreChecked) {
    Release_Info catalog;
    catalog.Releases = {{"Old", "QAB/1", {"ghost"}, {"Old", "o"}, {}},
                        {"New", "QAB/2", {"rhel8"}, {"New", "n"}, {}}};
    catalog.Platforms = {{"rhel8", {"rhel8", "el8"}}, {"broken", {"other"}}};
    auto result =
        captureRun([&] { return productsAndPlatformsString(catalog, SummaryForm::Text); });
    EXPECT_FALSE(result.fatal);
}
