#include "catalog/resolve.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/catalog_fixture.hpp"

using testsupport::builtinState;
using testsupport::captureRun;

TEST(VerifyProduct, ResolvesAliasesIgnoringLetterCase) {
    const RunState state = builtinState();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"absent", "VEQ14.4"},     {"ABSENT", "UNKNOWN"},        {"ru9", "VEQ14.3RU9"},
        {"14.3ru9", "VEQ14.3RU9"}, {"veq14.3RU9", "VEQ14.3RU9"}, {"14.3", "UNKNOWN"},
        {"14.4", "VEQ14.4"},       {"Ru4", "VEQ14.3RU4"},        {"", "UNKNOWN"},
        {" ru9", "UNKNOWN"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(verifyProduct(state, text), expected) << text;
}

TEST(VerifyProduct, FirstReleaseInCatalogOrderWinsASharedAlias) {
    RunState state;
    state.releaseInfo.Releases = {{"A", "p", {}, {"A", "shared"}, {}},
                                  {"B", "p", {}, {"B", "SHARED"}, {}}};
    EXPECT_EQ(verifyProduct(state, "Shared"), "A");
    EXPECT_EQ(verifyProduct(state, "absent"), "B");
}

TEST(VerifyPlatform, ResolvesListsAgainstTheChosenRelease) {
    struct Case {
        std::string product;
        std::string text;
        std::vector<std::string> expected;
        std::string error;  // empty: success
    };
    const std::vector<Case> cases = {
        {"VEQ14.3RU9", "rhel8", {"rhel8"}, ""},
        {"VEQ14.3RU9", "el8 RHEL8 centos8", {"rhel8"}, ""},
        {"VEQ14.3RU9", "ub22 el7 AL2023", {"ubuntu22", "rhel7", "amazonlinux2023"}, ""},
        {"VEQ14.3RU9", "ALL", {"all"}, ""},
        {"VEQ14.3RU9", "rhel7 all nonsense", {"all"}, ""},
        {"VEQ14.3RU9", "bogus all", {}, "Invalid Platform: \"bogus\""},
        {"VEQ14.3RU9", "rhel7  rhel8", {}, "Invalid Platform: \"\""},
        {"VEQ14.3RU9", "rhel7 ", {}, "Invalid Platform: \"\""},
        {"VEQ14.3RU9", "", {}, "Invalid Platform: \"\""},
        {"VEQ14.3RU9", "rhel7,rhel8", {}, "Invalid Platform: \"rhel7,rhel8\""},
        {"VEQ14.3RU9", "rhel7\trhel8", {}, "Invalid Platform: \"rhel7\\trhel8\""},
        {"VEQ14.3RU9", "ub14", {}, "Invalid Platform: \"ub14\" for VEQ14.3RU9"},
        {"VEQ14.3RU9", "rhel8 Rhel6", {}, "Invalid Platform: \"Rhel6\" for VEQ14.3RU9"},
        {"VEQ14.3RU8", "rhel6", {"rhel6"}, ""},
        {"VEQ14.3RU4", "ub14 deb9", {"ubuntu14", "debian9"}, ""},
    };
    for (const auto& c : cases) {
        RunState state = builtinState();
        state.productName = c.product;
        auto result = verifyPlatform(state, c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << c.text << ": " << result.error().text;
            EXPECT_EQ(*result, c.expected) << c.text;
        } else {
            ASSERT_FALSE(result) << c.text;
            EXPECT_EQ(result.error().text, c.error) << c.text;
        }
    }
}

TEST(VerifyPlatform, DuringTheListingRejectsPlatformsOutsideTheSelection) {
    RunState state = builtinState();
    state.productName = "VEQ14.3RU9";
    state.platforms = {"rhel8"};
    EXPECT_TRUE(verifyPlatform(state, "el8"));
    auto other = verifyPlatform(state, "ubuntu22");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text, "Invalid Platform: \"ubuntu22\" for VEQ14.3RU9");
}

TEST(PlatOk, ChecksSupportThenSelection) {
    struct Case {
        std::vector<std::string> selection;
        std::string name;
        bool expected;
    };
    const std::vector<Case> cases = {
        {{}, "rhel8", true},         {{}, "RHEL8", true},         {{}, "el8", false},
        {{}, "rhel6", false},        {{"rhel8"}, "rhel8", true},  {{"rhel8"}, "RHEL8", false},
        {{"rhel7"}, "rhel8", false}, {{"all"}, "ubuntu24", true}, {{"all"}, "ubuntu14", false},
    };
    for (const auto& c : cases) {
        RunState state = builtinState();
        state.productName = "VEQ14.3RU9";
        state.platforms = c.selection;
        EXPECT_EQ(platOk(state, c.name).value(), c.expected) << c.name;
    }
}

TEST(Resolve, UnknownChosenReleaseIsAnError) {
    RunState state = builtinState();
    state.productName = "VEQ99";
    state.platforms = {"rhel8"};
    const std::string message = "Invalid Product Name. Release Map building error...";
    const std::vector<Error> errors = {platOk(state, "rhel8").error(), skipArch(state, "x").error(),
                                       printUnsupportedPlats(state).error()};
    for (const Error& err : errors) EXPECT_EQ(err.text, message);
}

TEST(SkipArch, MatchesFragmentsAnywhereInThePath) {
    RunState state = builtinState();
    state.productName = "VEQ14.3RU9";
    EXPECT_TRUE(skipArch(state, "rhel7/el7.aarch64/pkg.rpm").value());
    EXPECT_TRUE(skipArch(state, "x/ppc64le/y").value());
    EXPECT_FALSE(skipArch(state, "rhel8/el8.aarch64/pkg.rpm").value());
    EXPECT_FALSE(skipArch(state, "rhel7/EL7.AARCH64/pkg.rpm").value());
    state.productName = "VEQ14.3RU8";
    EXPECT_TRUE(skipArch(state, "rhel8/el8.aarch64/pkg.rpm").value());
    EXPECT_TRUE(skipArch(state, "ubuntu22/ub22_arm64/pkg.deb").value());
}

TEST(SkipArch, EmptyFragmentSkipsEverythingAndDebugReportsTheDecision) {
    RunState state;
    state.releaseInfo.ReleasesMap["R"] = ReleaseStruct{"R", "p", {}, {}, {"zzz"}};
    state.productName = "R";
    state.debug = true;
    auto kept = captureRun([&] { EXPECT_FALSE(skipArch(state, "a/b").value()); });
    EXPECT_EQ(kept.out, "skipArch: (Download)  a/b\n");
    state.releaseInfo.ReleasesMap["R"].Skip_Arch = {""};
    auto skipped = captureRun([&] { EXPECT_TRUE(skipArch(state, "a/b").value()); });
    EXPECT_EQ(skipped.out, "skipArch (Skipping):  a/b\n");
}

TEST(SetArchString, PicksRpmOrDebianWordsByNameAndFamily) {
    struct Case {
        std::string family;
        std::string name;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"arm", "amazonlinux2", "aarch64"}, {"arm", "sles15", "aarch64"},
        {"arm", "ubuntu22", "arm64"},       {"x86", "rhel9", "x86_64"},
        {"x86", "centos7", "amd64"},        {"arm", "el8", "arm64"},
        {"ARM", "rhel9", "x86_64"},         {"", "debian10", "amd64"},
        {"x86", "RHEL9", "amd64"},
    };
    for (const auto& c : cases) {
        RunState state;
        state.archFamily = c.family;
        EXPECT_EQ(setArchString(state, c.name), c.expected) << c.family << " " << c.name;
    }
}

TEST(PrintUnsupportedPlats, NoticesSkippedArchitectureDirectories) {
    auto notice = [](const std::string& plat, const std::string& word, const std::string& release) {
        return "\nNotice !!!!!!   Platform: " + plat + ", for requested architecture '" + word +
               "' is NOT available/supported in product release " + release + ".\n\n";
    };
    struct Case {
        std::string family;
        std::string product;
        std::vector<std::string> platforms;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"arm", "VEQ14.3RU9", {"rhel7", "rhel8"}, notice("rhel7", "aarch64", "VEQ14.3RU9")},
        {"arm", "VEQ14.3RU9", {"all", "rhel7"}, ""},
        {"arm", "VEQ14.3RU9", {"rhel8", "ALL", "rhel7"}, ""},
        {"arm",
         "VEQ14.4",
         {"ubuntu22", "debian10", "rhel10"},
         notice("ubuntu22", "arm64", "VEQ14.4") + notice("debian10", "arm64", "VEQ14.4")},
        {"arm", "VEQ14.3RU8", {"rhel7", "ubuntu22"}, ""},
        {"x86", "VEQ14.3RU9", {"rhel7", "ubuntu22", "debian10"}, ""},
    };
    for (const auto& c : cases) {
        RunState state = builtinState();
        state.archFamily = c.family;
        state.productName = c.product;
        state.platforms = c.platforms;
        auto result = captureRun([&] { return printUnsupportedPlats(state); });
        EXPECT_FALSE(result.fatal);
        EXPECT_EQ(result.out, c.expected) << c.product;
    }
}

TEST(PrintUnsupportedPlats, RepeatsTheNoticeForEachMatchingSkipEntry) {
    RunState state = builtinState();
    state.archFamily = "arm";
    state.productName = "VEQ14.3RU9";
    state.releaseInfo.ReleasesMap["VEQ14.3RU9"].Skip_Arch = {"el7.aarch64", "ppc64", "el7.aarch64"};
    state.platforms = {"rhel7"};
    auto result = captureRun([&] { return printUnsupportedPlats(state); });
    const std::string one =
        "\nNotice !!!!!!   Platform: rhel7, for requested architecture 'aarch64' is NOT "
        "available/supported in "
        "product release VEQ14.3RU9.\n\n";
    EXPECT_EQ(result.out, one + one);
}
