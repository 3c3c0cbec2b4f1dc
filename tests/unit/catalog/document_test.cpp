// The catalog reader (keys matched ignoring letter case, wrong types and bad syntax refused)
// and the built-in copy of the catalog.
#include "catalog/document.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.hpp"

using testsupport::readFile;

namespace {

std::string builtinText() { return std::string(builtinReleaseInfo()); }

Release_Info mustRead(const std::string& json) {
    auto info = readReleaseInfo(json);
    EXPECT_TRUE(info) << (info ? "" : info.error().text);
    return info ? *info : Release_Info{};
}

}  // namespace

TEST(BuiltinCatalog, IsTheSourceTreeDocumentByteForByte) {
    const std::string stored =
        readFile(std::string(VEQLPKG_SOURCE_DIR) + "/src/catalog/builtin_releaseinfo.json");
    EXPECT_EQ(builtinText(), stored);
    EXPECT_EQ(builtinText().back(), '\n');
    EXPECT_NE(builtinText()[builtinText().size() - 2], '\n');
}

TEST(BuiltinCatalog, HoldsTheReleasesPlatformsAndFrozenPlatformsInOrder) {
    auto doc = nlohmann::ordered_json::parse(builtinText());
    std::vector<std::string> keys;
    for (const auto& item : doc.items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"_comment", "releases", "platforms", "frozen_plaforms"}));
    ASSERT_EQ(doc["_comment"].size(), 7u);
    for (const auto& line : doc["_comment"]) EXPECT_EQ(line.get<std::string>().size(), 79u);
    EXPECT_EQ(doc["_comment"][0].get<std::string>().rfind("Note:  This element", 0), 0u);

    Release_Info info = mustRead(builtinText());
    ASSERT_EQ(info.Releases.size(), 6u);
    ASSERT_EQ(info.Platforms.size(), 18u);
    ASSERT_EQ(info.Frozen_Platforms.size(), 4u);
    std::vector<std::string> names, paths;
    for (const auto& r : info.Releases) {
        names.push_back(r.Name);
        paths.push_back(r.Repo_Path);
        EXPECT_EQ(r.Aliases.front(), r.Name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"VEQ14.3RU4", "VEQ14.3RU5", "VEQ14.3RU6",
                                               "VEQ14.3RU8", "VEQ14.3RU9", "VEQ14.4"}));
    EXPECT_EQ(paths, (std::vector<std::string>{"QAB/1.0", "QAB/1.1", "QAB/1.2", "QAB/1.3",
                                               "QAB/1.4", "QAB/1.6"}));
    const auto& latest = info.Releases.back();
    EXPECT_EQ(latest.Aliases, (std::vector<std::string>{"VEQ14.4", "14.4"}));
    EXPECT_EQ(latest.Supported_Plat, info.Releases[4].Supported_Plat);
    EXPECT_EQ(latest.Supported_Plat.size(), 14u);
    EXPECT_EQ(latest.Skip_Arch, (std::vector<std::string>{
                                    "ppc64", "amzn2.aarch64", "deb10_arm64", "deb11_arm64",
                                    "el7.aarch64", "el10.aarch64", "suse15.aarch64", "ub16_arm64",
                                    "ub18_arm64", "ub20_arm64", "ub22_arm64", "ub24_arm64"}));
    EXPECT_EQ(info.Releases[0].Skip_Arch, (std::vector<std::string>{"ppc64", "arm64", "aarch64"}));
    EXPECT_EQ(info.Releases[3].Supported_Plat.front(), "amazonlinux2023");
    EXPECT_EQ(info.Platforms[7].Aliases,
              (std::vector<std::string>{"rhel8", "el8", "redhat8", "centos8", "rocky8"}));
    EXPECT_EQ(info.Frozen_Platforms.back().Name, "ubuntu14");
    EXPECT_EQ(info.Frozen_Platforms.back().Supported_Releases, "RU4");
    EXPECT_EQ(info.Frozen_Platforms.front().Supported_Releases, "RU4, RU5, RU6, RU8");
}

TEST(ReadReleaseInfo, MatchesKeysIgnoringLetterCaseAndSkipsUnknownOnes) {
    Release_Info info = mustRead(R"({
        "_comment": ["ignored"],
        "extra": {"releases": [{"name": "not me"}]},
        "Releases": [{"NAME": "R1", "Repo_Path": "QAB/1", "ALIASES": ["R1", "r"], "Supported_Platforms": ["p"],
                      "Skip_Arch": ["s"], "unknown": 5}],
        "PLATFORMS": [{"Name": "p", "Aliases": ["p", "q"]}],
        "Frozen_Plaforms": [{"name": "p", "Support_Releases": "R0"}]
    })");
    ASSERT_EQ(info.Releases.size(), 1u);
    const auto& r = info.Releases[0];
    EXPECT_EQ(r.Name, "R1");
    EXPECT_EQ(r.Repo_Path, "QAB/1");
    EXPECT_EQ(r.Aliases, (std::vector<std::string>{"R1", "r"}));
    EXPECT_EQ(r.Supported_Plat, (std::vector<std::string>{"p"}));
    EXPECT_EQ(r.Skip_Arch, (std::vector<std::string>{"s"}));
    ASSERT_EQ(info.Platforms.size(), 1u);
    EXPECT_EQ(info.Platforms[0].Aliases, (std::vector<std::string>{"p", "q"}));
    ASSERT_EQ(info.Frozen_Platforms.size(), 1u);
    EXPECT_EQ(info.Frozen_Platforms[0].Supported_Releases, "R0");
    EXPECT_TRUE(info.ReleasesMap.empty());
}

TEST(ReadReleaseInfo, LaterKeysForTheSameFieldWin) {
    Release_Info info =
        mustRead(R"({"releases": [{"name": "a", "Name": "b", "NAME": "c", "name": "d"}],
                                    "platforms": [{"name": "x"}], "PLATFORMS": [{"name": "y"}, {"name": "z"}]})");
    ASSERT_EQ(info.Releases.size(), 1u);
    EXPECT_EQ(info.Releases[0].Name, "d");
    ASSERT_EQ(info.Platforms.size(), 2u);
    EXPECT_EQ(info.Platforms[0].Name, "y");
}

TEST(ReadReleaseInfo, NullAndMissingLeaveFieldsEmpty) {
    Release_Info info = mustRead(
        R"({"releases": [{"name": null, "aliases": null, "repo_path": "p"}, null], "platforms": null,
            "frozen_plaforms": [{"name": "f", "support_releases": null}]})");
    ASSERT_EQ(info.Releases.size(), 2u);
    EXPECT_EQ(info.Releases[0].Name, "");
    EXPECT_TRUE(info.Releases[0].Aliases.empty());
    EXPECT_EQ(info.Releases[0].Repo_Path, "p");
    EXPECT_EQ(info.Releases[1].Repo_Path, "");
    EXPECT_TRUE(info.Platforms.empty());
    EXPECT_EQ(info.Frozen_Platforms[0].Supported_Releases, "");
    EXPECT_TRUE(mustRead("{}").Releases.empty());
    EXPECT_TRUE(mustRead(" null ").Releases.empty());
}

TEST(ReadReleaseInfo, TakesStandardEscapes) {
    Release_Info info = mustRead(R"({"releases": [{"name": "A\u00e9\"\\\/\n"}]})");
    ASSERT_EQ(info.Releases.size(), 1u);
    EXPECT_EQ(info.Releases[0].Name, "A\xc3\xa9\"\\/\n");
}

TEST(ReadReleaseInfo, WrongTypesAndBadSyntaxFailTheWholeRead) {
    struct Case {
        std::string json;
        std::string mentions;  // a part of the error text
    };
    const std::vector<Case> cases = {
        {R"({"releases": [{"name": 14}]})", "releases[0].name is a number, expected a string"},
        {R"({"releases": [{"aliases": "R1"}]})",
         "releases[0].aliases is a string, expected a list of strings"},
        {R"({"releases": [{"supported_platforms": [1, 2]}]})",
         "releases[0].supported_platforms[0] is a number"},
        {R"({"releases": {"name": "R"}})", "releases is an object, expected a list of objects"},
        {R"({"releases": [["R"]]})", "releases[0] is an array, expected an object"},
        {R"({"platforms": [{"name": "p", "aliases": [true]}]})",
         "platforms[0].aliases[0] is a boolean"},
        {R"({"frozen_plaforms": [{"support_releases": ["RU4"]}]})",
         "frozen_plaforms[0].support_releases is an array"},
        {R"({"Frozen_Plaforms": [{"name": 1.5}]})", "frozen_plaforms[0].name is a number"},
        {R"([])", "the document is an array"},
        {R"("text")", "the document is a string"},
        {R"({"releases": []} x)", "invalid JSON"},
        {R"({"releases": [)", "invalid JSON"},
        {"<html><body>Not Found</body></html>", "invalid JSON"},
        {"", "invalid JSON"},
        {"{\"releases\": [{\"name\": \"\xff\"}]}", "invalid JSON"},
    };
    for (const auto& c : cases) {
        auto info = readReleaseInfo(c.json);
        ASSERT_FALSE(info) << c.json;
        EXPECT_NE(info.error().text.find(c.mentions), std::string::npos)
            << c.json << " -> " << info.error().text;
    }
}
