#include "cli/help.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/catalog_fixture.hpp"
#include "support/process.hpp"

using testsupport::builtinState;
using testsupport::captureRun;

namespace {

const std::string kDefaultHelpUrl = "https://linuxrepo.veq.example/linuxrepo/veqlpkg/index.html";

std::string expectedFile(const std::string& name) {
    return testsupport::readFile(std::string(VEQLPKG_SOURCE_DIR) + "/tests/data/" + name);
}

}  // namespace

TEST(Help, PrintsTheWholePageWithTheBuiltInSummary) {
    RunState state = builtinState();
    auto result = captureRun([&] { return usage(state); });
    ASSERT_FALSE(result.fatal) << *result.fatal;

    std::string expected = expectedFile("help.txt");
    expected.replace(expected.find(kDefaultHelpUrl), kDefaultHelpUrl.size(), VEQLPKG_HELP_URL);
    EXPECT_EQ(result.out, expected);
}

TEST(Help, HtmlSummaryMatchesTheCheckedInTables) {
    RunState state = builtinState();
    EXPECT_EQ(productsAndPlatformsString(state, true), expectedFile("summary.html"));
}

TEST(Help, SummaryOfAnEmptyCatalogIsEmpty) {
    RunState state;
    EXPECT_EQ(productsAndPlatformsString(state, false), "");
    EXPECT_EQ(productsAndPlatformsString(state, true), "");
}

TEST(Help, RowsPadNamesAndAliasesWithoutCutting) {
    RunState state;
    state.releaseInfo.Releases = {{"AVeryLongReleaseName20",
                                   "QAB/9",
                                   {"p-with-a-name-over-16"},
                                   {"AVeryLongReleaseName20", "x"},
                                   {}}};
    state.releaseInfo.Platforms = {
        {"p-with-a-name-over-16",
         {"p-with-a-name-over-16", "a-very-long-alias-name", "another-long-alias"}}};
    EXPECT_EQ(availableReleases(state, false),
              "\n        - AVeryLongReleaseName20(aka  \"x\")                              ");
    EXPECT_EQ(availablePlatformsForLatestRelease(state, false),
              "\n        - p-with-a-name-over-16(aka  \"a-very-long-alias-name\", "
              "\"another-long-alias\")");
}

TEST(Help, AliasTextCountsCharactersNotBytes) {
    RunState state;
    state.releaseInfo.Platforms = {{"plat", {"plat", "ü"}}};
    // " \"ü\")" is five characters (six bytes), padded to 35 characters.
    EXPECT_EQ(formatPlatStr(state, "plat", false),
              "\n        - plat            (aka  \"ü\")" + std::string(30, ' '));
    EXPECT_EQ(formatPlatStr(state, "plat", true), "<tr><td>plat</td><td> ü</td>");
}

TEST(Help, EntriesWithoutFurtherAliasesShowAnEmptyAliasText) {
    RunState state;
    state.releaseInfo.Releases = {{"R1", "QAB/1", {"solo"}, {}, {}}};
    state.releaseInfo.Platforms = {{"solo", {"solo"}}};
    EXPECT_EQ(
        availableReleases(state, true),
        "\n<table><tr><th>Release</th><th>Aliases</th><tr><tr><td>R1</td><td></td></tr>\n</table>");
    EXPECT_EQ(formatPlatStr(state, "solo", false),
              "\n        - solo            (aka )" + std::string(34, ' '));
}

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
        for (bool html : {false, true}) {
            RunState state;
            state.releaseInfo.Releases = {{"R", "QAB/1", c.latestPlatforms, {"R", "r"}, {}}};
            state.releaseInfo.Frozen_Platforms = c.frozen;
            state.releaseInfo.Platforms = c.platforms;
            auto result = captureRun([&] { return productsAndPlatformsString(state, html); });
            ASSERT_TRUE(result.fatal) << c.what;
            EXPECT_EQ(*result.fatal, c.fatal) << c.what;
        }
    }
}

TEST(Help, OnlyTheLatestReleaseAndFrozenPlatformsAreChecked) {
    RunState state;
    state.releaseInfo.Releases = {{"Old", "QAB/1", {"ghost"}, {"Old", "o"}, {}},
                                  {"New", "QAB/2", {"rhel8"}, {"New", "n"}, {}}};
    state.releaseInfo.Platforms = {{"rhel8", {"rhel8", "el8"}}, {"broken", {"other"}}};
    auto result = captureRun([&] { return productsAndPlatformsString(state, false); });
    EXPECT_FALSE(result.fatal);
}
