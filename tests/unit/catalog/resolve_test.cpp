/*
 * Tests how user text is resolved against the catalog. verifyProduct maps a release alias to its
 * name, and verifyPlatform turns a space-separated platform list into canonical names supported by
 * the chosen release. platOk judges a platform directory name against support and the selection.
 * skipArch decides from the release's Skip_Arch fragments whether a package path is skipped.
 * setArchString picks the architecture word, and printUnsupportedPlats prints a notice for each
 * selected platform whose architecture directory is skipped. Every function that takes a release
 * name fails with the same "Invalid Product Name" error when the name is not in ReleasesMap.
 */
#include "catalog/resolve.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/catalog_fixture.hpp"
#include "util/console.hpp"

using testsupport::builtinCatalog;
using testsupport::captureRun;

// Aliases match in any letter case, but only whole aliases: "14.3" is unknown and " ru9" is not
// trimmed. The literal text "absent" stands for the last release, while "ABSENT" matches nothing,
// so that word is compared with its exact case.
TEST(VerifyProduct, ResolvesAliasesIgnoringLetterCase) {
    const Release_Info catalog = builtinCatalog();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"absent", "VEQ14.4"},     {"ABSENT", "UNKNOWN"},        {"ru9", "VEQ14.3RU9"},
        {"14.3ru9", "VEQ14.3RU9"}, {"veq14.3RU9", "VEQ14.3RU9"}, {"14.3", "UNKNOWN"},
        {"14.4", "VEQ14.4"},       {"Ru4", "VEQ14.3RU4"},        {"", "UNKNOWN"},
        {" ru9", "UNKNOWN"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(verifyProduct(catalog, text), expected) << text;
}

TEST(VerifyProduct, FirstReleaseInCatalogOrderWinsASharedAlias) {
    Release_Info catalog;
    // Both releases carry the same alias in different case, and ReleasesMap is empty, so the
    // lookup walks Releases in order. The first match wins, and "absent" still picks the last
    // entry, "B".
    catalog.Releases = {{"A", "p", {}, {"A", "shared"}, {}}, {"B", "p", {}, {"B", "SHARED"}, {}}};
    EXPECT_EQ(verifyProduct(catalog, "Shared"), "A");
    EXPECT_EQ(verifyProduct(catalog, "absent"), "B");
}

// Items are resolved left to right, and duplicates that resolve to one name collapse: "el8 RHEL8
// centos8" gives one "rhel8". "all" in any case replaces the whole list and ends the scan. That is
// why "rhel7 all nonsense" succeeds while "bogus all" fails on "bogus".
TEST(VerifyPlatform, ResolvesListsAgainstTheChosenRelease) {
    struct Case {
        std::string product;
        std::string text;
        std::vector<std::string> expected;
        std::string error;  // empty: success
    };
    // Only single spaces separate items. A double or trailing space yields an empty item, and
    // commas and tabs stay inside the item. A known platform that the release does not support
    // gets the " for <release>" suffix, and unknown text gets none.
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
        // A fresh builtinCatalog for each case keeps any case from seeing another's changes.
        auto result = verifyPlatform(builtinCatalog(), c.product, c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << c.text << ": " << result.error().text;
            EXPECT_EQ(*result, c.expected) << c.text;
        } else {
            ASSERT_FALSE(result) << c.text;
            EXPECT_EQ(result.error().text, c.error) << c.text;
        }
    }
}

// The listing takes a platform directory only when the name resolves for the release and the
// selection includes it: the selection is platOk's part of that decision.
TEST(VerifyPlatform, DuringTheListingRejectsPlatformsOutsideTheSelection) {
    const Release_Info catalog = builtinCatalog();
    Selection selection;
    selection.productName = "VEQ14.3RU9";
    selection.platforms = {"rhel8"};
    // Both checks must pass. verifyPlatform resolves the name for the release, and platOk adds the
    // selection.
    auto taken = [&](const std::string& name) {
        return verifyPlatform(catalog, selection.productName, name).has_value() &&
               platOk(catalog, selection, name).value();
    };
    // "el8" resolves as an alias, but the listing passes directory names, so only "rhel8" itself
    // is taken.
    EXPECT_TRUE(verifyPlatform(catalog, selection.productName, "el8"));
    EXPECT_TRUE(taken("rhel8"));
    // ubuntu22 is supported by VEQ14.3RU9 but not selected. ubuntu14 is not supported by that
    // release at all.
    EXPECT_FALSE(taken("ubuntu22"));
    EXPECT_FALSE(taken("ubuntu14"));
}

// The support check ignores letter case, so "RHEL8" passes with an empty selection. The selection
// check is exact, so "RHEL8" fails against {"rhel8"}. Aliases such as "el8" are not accepted. An
// empty selection or {"all"} admits any supported platform, but not an unsupported one such as
// ubuntu14.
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
    const Release_Info catalog = builtinCatalog();
    for (const auto& c : cases) {
        Selection selection;
        selection.productName = "VEQ14.3RU9";
        selection.platforms = c.selection;
        EXPECT_EQ(platOk(catalog, selection, c.name).value(), c.expected) << c.name;
    }
}

// "VEQ99" is absent from ReleasesMap, so each function fails before doing its own work. The
// console stays empty because printUnsupportedPlats prints nothing before failing.
TEST(Resolve, UnknownChosenReleaseIsAnError) {
    const Release_Info catalog = builtinCatalog();
    Selection selection;
    selection.productName = "VEQ99";
    selection.platforms = {"rhel8"};
    BufferConsole console;
    const std::string message = "Invalid Product Name. Release Map building error...";
    const std::vector<Error> errors = {
        platOk(catalog, selection, "rhel8").error(),
        skipArch(catalog, selection.productName, "x").error(),
        printUnsupportedPlats(catalog, selection, console).error(),
        verifyPlatform(catalog, selection.productName, "rhel8").error()};
    for (const Error& err : errors) EXPECT_EQ(err.text, message);
    EXPECT_EQ(console.out(), "");
}

// A fragment matches as a case-sensitive substring anywhere in the path. VEQ14.3RU9 skips
// "el7.aarch64" and "ppc64" paths but not "el8.aarch64", and "EL7.AARCH64" is kept. VEQ14.3RU8's
// list catches both the el8 aarch64 and the ub22 arm64 directories.
TEST(SkipArch, MatchesFragmentsAnywhereInThePath) {
    const Release_Info catalog = builtinCatalog();
    EXPECT_TRUE(skipArch(catalog, "VEQ14.3RU9", "rhel7/el7.aarch64/pkg.rpm").value());
    EXPECT_TRUE(skipArch(catalog, "VEQ14.3RU9", "x/ppc64le/y").value());
    EXPECT_FALSE(skipArch(catalog, "VEQ14.3RU9", "rhel8/el8.aarch64/pkg.rpm").value());
    EXPECT_FALSE(skipArch(catalog, "VEQ14.3RU9", "rhel7/EL7.AARCH64/pkg.rpm").value());
    EXPECT_TRUE(skipArch(catalog, "VEQ14.3RU8", "rhel8/el8.aarch64/pkg.rpm").value());
    EXPECT_TRUE(skipArch(catalog, "VEQ14.3RU8", "ubuntu22/ub22_arm64/pkg.deb").value());
}

TEST(SkipArch, EmptyFragmentSkipsEverythingAndDebugReportsTheDecision) {
    Release_Info catalog;
    catalog.ReleasesMap["R"] = ReleaseStruct{"R", "p", {}, {}, {"zzz"}};
    BufferConsole trace;
    // "zzz" occurs nowhere in "a/b", so the path is downloaded and the trace says "(Download)".
    // The two trace lines put the colon in different places.
    EXPECT_FALSE(skipArch(catalog, "R", "a/b", &trace).value());
    EXPECT_EQ(trace.out(), "skipArch: (Download)  a/b\n");
    // Every path contains the empty string, so a single empty fragment skips everything.
    catalog.ReleasesMap["R"].Skip_Arch = {""};
    BufferConsole skipped;
    EXPECT_TRUE(skipArch(catalog, "R", "a/b", &skipped).value());
    EXPECT_EQ(skipped.out(), "skipArch (Skipping):  a/b\n");
    // Without a trace console the decision is not told.
    auto quiet = captureRun([&] { EXPECT_TRUE(skipArch(catalog, "R", "a/b").value()); });
    EXPECT_EQ(quiet.out, "");
}

// Only the exact family "arm" selects ARM words, so "ARM" and an empty family get x86 words. Names
// recognized as RPM-style (amazonlinux2, sles15, rhel9) get "aarch64" or "x86_64". The other names
// here, including "centos7", "el8" and upper-case "RHEL9", get the Debian words "arm64" or
// "amd64".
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
    for (const auto& c : cases)
        EXPECT_EQ(setArchString(c.family, c.name), c.expected) << c.family << " " << c.name;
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
    // One notice is printed per selected platform, in selection order. "all" anywhere in the
    // selection, in any case, suppresses every notice. The x86 family and the VEQ14.3RU8 cases
    // print nothing.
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
    const Release_Info catalog = builtinCatalog();
    for (const auto& c : cases) {
        // The Selection is built positionally: an empty first field, then the product, the
        // platform list and the family.
        const Selection selection{"", c.product, c.platforms, c.family};
        BufferConsole console;
        auto result = printUnsupportedPlats(catalog, selection, console);
        EXPECT_TRUE(result) << c.product;
        EXPECT_EQ(console.out(), c.expected) << c.product;
        EXPECT_EQ(console.err(), "") << c.product;
    }
}

// The notice is printed once for each matching Skip_Arch entry. The duplicated "el7.aarch64"
// therefore yields it twice, and "ppc64" does not match a rhel7 ARM directory.
TEST(PrintUnsupportedPlats, RepeatsTheNoticeForEachMatchingSkipEntry) {
    Release_Info catalog = builtinCatalog();
    catalog.ReleasesMap["VEQ14.3RU9"].Skip_Arch = {"el7.aarch64", "ppc64", "el7.aarch64"};
    const Selection selection{"", "VEQ14.3RU9", {"rhel7"}, kArchArm};
    BufferConsole console;
    ASSERT_TRUE(printUnsupportedPlats(catalog, selection, console));
    const std::string one =
        "\nNotice !!!!!!   Platform: rhel7, for requested architecture 'aarch64' is NOT "
        "available/supported in "
        "product release VEQ14.3RU9.\n\n";
    EXPECT_EQ(console.out(), one + one);
}
