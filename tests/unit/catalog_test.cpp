/*
 * Tests how the release catalog is read and loaded. A fixed built-in document is compiled in.
 * readReleaseInfo parses JSON with keys matched in any letter case and strict value types.
 * loadReleaseInfo copies releaseinfo.json from an input directory or the source tree into a
 * "tmp-relinfo" directory under the working directory, reads it, and fills state.releaseInfo with
 * its ReleasesMap; without such a copy it downloads, and a failed download reports DownloadFailed.
 * The LoadReleaseInfo fixture runs in a scratch working directory and records pauses, and its
 * download subclass points HTTPS at a refusing proxy. CatalogRun repeats the key paths through the
 * built program.
 */
#include "catalog/document.hpp"
#include "catalog/loader.hpp"
#include "cli/help.hpp"
#include "cli/mkdocs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/catalog_fixture.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"

using testsupport::captureRun;
using testsupport::entriesStartingWith;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::WorkingDir;
using testsupport::writeFile;

namespace {

// The built-in document is copied into a std::string so tests can search and edit it.
std::string builtinText() { return std::string(builtinReleaseInfo()); }

// The built-in document with one text replaced (the text must occur).
std::string builtinWith(const std::string& from, const std::string& to) {
    std::string doc = builtinText();
    // Only the first occurrence is replaced. A missing text is recorded as a failure, and the
    // document comes back unchanged.
    auto at = doc.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) doc.replace(at, from.size(), to);
    return doc;
}

Release_Info mustRead(const std::string& json) {
    // A failed read is recorded, and an empty Release_Info is returned so the test can keep
    // checking.
    auto info = readReleaseInfo(json);
    EXPECT_TRUE(info) << (info ? "" : info.error().text);
    return info ? *info : Release_Info{};
}

}  // namespace

// The compiled-in text must equal the source file exactly and end with exactly one newline: the
// last character is a newline, and the one before it is not.
TEST(BuiltinCatalog, IsTheSourceTreeDocumentByteForByte) {
    const std::string stored =
        readFile(std::string(VEQLPKG_SOURCE_DIR) + "/src/catalog/builtin_releaseinfo.json");
    EXPECT_EQ(builtinText(), stored);
    EXPECT_EQ(builtinText().back(), '\n');
    EXPECT_NE(builtinText()[builtinText().size() - 2], '\n');
}

TEST(BuiltinCatalog, HoldsTheReleasesPlatformsAndFrozenPlatformsInOrder) {
    // ordered_json keeps the document's key order, including the key spelled "frozen_plaforms".
    // The loader relies on that spelling.
    auto doc = nlohmann::ordered_json::parse(builtinText());
    std::vector<std::string> keys;
    for (const auto& item : doc.items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"_comment", "releases", "platforms", "frozen_plaforms"}));
    ASSERT_EQ(doc["_comment"].size(), 7u);
    // Each of the seven comment lines is exactly 79 characters long.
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
        // Each release lists its own name as its first alias.
        EXPECT_EQ(r.Aliases.front(), r.Name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"VEQ14.3RU4", "VEQ14.3RU5", "VEQ14.3RU6",
                                               "VEQ14.3RU8", "VEQ14.3RU9", "VEQ14.4"}));
    EXPECT_EQ(paths, (std::vector<std::string>{"QAB/1.0", "QAB/1.1", "QAB/1.2", "QAB/1.3",
                                               "QAB/1.4", "QAB/1.6"}));
    const auto& latest = info.Releases.back();
    EXPECT_EQ(latest.Aliases, (std::vector<std::string>{"VEQ14.4", "14.4"}));
    // The latest release shares VEQ14.3RU9's 14-entry platform list.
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

// "Releases", "NAME" and "PLATFORMS" load like their lower-case forms. A "releases" nested under
// the unknown "extra" key is ignored, and so is "unknown" inside a release. "Support_Releases"
// fills Supported_Releases.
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
    // readReleaseInfo fills only the lists. ReleasesMap is built later, during loading.
    EXPECT_TRUE(info.ReleasesMap.empty());
}

// Keys are taken in document order, and a later one replaces the earlier value wholesale. The name
// ends as "d", and "PLATFORMS" replaces the single "x" entry with two entries rather than adding
// to it.
TEST(ReadReleaseInfo, LaterKeysForTheSameFieldWin) {
    Release_Info info =
        mustRead(R"({"releases": [{"name": "a", "Name": "b", "NAME": "c", "name": "d"}],
                                    "platforms": [{"name": "x"}], "PLATFORMS": [{"name": "y"}, {"name": "z"}]})");
    ASSERT_EQ(info.Releases.size(), 1u);
    EXPECT_EQ(info.Releases[0].Name, "d");
    ASSERT_EQ(info.Platforms.size(), 2u);
    EXPECT_EQ(info.Platforms[0].Name, "y");
}

// A null field stays empty, a null list element becomes an empty release, and a null or empty
// document yields an empty catalog.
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
    // Each error names the path with its index and the found and expected types. Paths use the
    // lower-case key even when the document wrote "Frozen_Plaforms". Trailing text, truncation,
    // HTML, an empty string and a byte that is not valid UTF-8 all count as invalid JSON.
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

// Loading runs in a scratch working directory, with the pause recorded instead of taken.
class LoadReleaseInfo : public ::testing::Test {
  protected:
    // Each fixture member matters here. work becomes the working directory, so the copy's
    // "tmp-relinfo" directory lands there. input holds the releaseinfo.json given by --inputdir.
    // cwd restores the previous directory when reset. pauses receives the delays the loader asks
    // for.
    ScratchDir scratch;
    std::filesystem::path work = scratch / "work";
    std::filesystem::path input = scratch / "input";
    std::unique_ptr<WorkingDir> cwd;
    RunState state;
    std::vector<std::chrono::milliseconds> pauses;

    void SetUp() override {
        std::filesystem::create_directories(work);
        std::filesystem::create_directories(input);
        cwd = std::make_unique<WorkingDir>(work);
        // sleepFor is replaced, so the 2-second pause is recorded instead of waited out.
        state.sleepFor = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    }
    // The working directory is restored before scratch removes the directories.
    void TearDown() override { cwd.reset(); }

    // Loads the catalog and does what the load asks for, as the driver does: the page update
    // (exitStatus 0 when it succeeds), or the help text before a failed download's error.
    testsupport::Outcome load(const std::string& mkdocs, const std::string& inputDir,
                              Status* status = nullptr, bool debug = false) {
        bool updated = false;
        auto outcome = captureRun([&]() -> Status {
            auto loaded = loadReleaseInfo(state, debug, mkdocs, inputDir);
            if (!loaded) return fail(loaded.error());
            switch (loaded->outcome) {
                case CatalogLoad::Outcome::UpdateMkdocs:
                    if (auto st = updateMkdocsFileAndExit(state, mkdocs); !st) return st;
                    updated = true;
                    return {};
                case CatalogLoad::Outcome::DownloadFailed:
                    if (auto shown = usage(state); !shown) return shown;
                    return fail(*loaded->failure);
                case CatalogLoad::Outcome::Loaded:
                    // A Loaded outcome can still carry a failure, such as the counts error. It is
                    // handed back through status instead of ending the run.
                    if (status) *status = loaded->failure ? Status(fail(*loaded->failure)) : Status();
                    return {};
            }
            return {};
        });
        if (updated) outcome.exitStatus = 0;
        return outcome;
    }
    // Any entry left here means the temporary copy directory was not removed.
    std::vector<std::string> leftovers() const { return entriesStartingWith(work, "tmp-relinfo"); }
};

TEST_F(LoadReleaseInfo, ReadsTheInputDirectoryCopyAfterTheNoticeAndPause) {
    writeFile(input / "releaseinfo.json", builtinText());
    Status status;
    auto result = load("", input.string(), &status);
    ASSERT_FALSE(result.fatal) << *result.fatal;
    ASSERT_TRUE(status) << status.error().text;

    // The notice is followed by the copy's path under work/tmp-relinfo…, which proves the file was
    // read from the copy, not from input. The last 20 characters are "/releaseinfo.json" plus
    // three newlines.
    EXPECT_EQ(result.out.rfind(
                  "\n\nUsing Test input json file !!!!!\n" + work.string() + "/tmp-relinfo", 0),
              0u)
        << result.out;
    EXPECT_EQ(result.out.substr(result.out.size() - 20), "/releaseinfo.json\n\n\n");
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)});
    EXPECT_EQ(state.releaseInfo.Releases.size(), 6u);
    EXPECT_EQ(state.releaseInfo.ReleasesMap.size(), 6u);
    EXPECT_EQ(state.releaseInfo.ReleasesMap.at("VEQ14.3RU9").Repo_Path, "QAB/1.4");
    // After a successful read, tempDir is cleared and its directory removed.
    EXPECT_TRUE(state.tempDir.empty());
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(state.useDevRepo);
}

TEST_F(LoadReleaseInfo, RelativeInputDirectoryIsCleanedAgainstTheWorkingDirectory) {
    writeFile(input / "releaseinfo.json", builtinText());
    Status status;
    // "./../input/" is taken relative to work, so it reaches the input directory.
    auto result = load("", "./../input/", &status);
    ASSERT_FALSE(result.fatal) << *result.fatal;
    EXPECT_TRUE(status);

    auto missing = load("", "./../nowhere/", &status);
    ASSERT_TRUE(missing.fatal);
    // The message shows the cleaned path: the leading "./" and the trailing slash are gone.
    EXPECT_EQ(*missing.fatal,
              "--inputdir parameter is given but releaseinfo.json does not exist at "
              "../nowhere/releaseinfo.json");
}

TEST_F(LoadReleaseInfo, MisspeltFrozenKeyGivesTheCountsError) {
    // With the frozen key misspelt another way, that list stays empty. The load still returns
    // Loaded, but the counts check fails, and the error reports 6, 18 and 0.
    writeFile(input / "releaseinfo.json",
              builtinWith("\"frozen_plaforms\"", "\"frozen_platforms\""));
    Status status;
    auto result = load("", input.string(), &status);
    ASSERT_FALSE(result.fatal) << *result.fatal;
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text,
              "Invalid release information in json file.. Releases - 6, Platforms - 18, Frozen "
              "Platforms - 0");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(LoadReleaseInfo, KeysInOtherLetterCaseLoadLikeTheNormalOnes) {
    std::string doc = builtinWith("\"releases\"", "\"Releases\"");
    // The lengths 9 and 10 are those of "\"aliases\"" and "\"_comment\"" with their quotes, so
    // only the first three aliases keys and the comment key are renamed.
    for (int i = 0; i < 3; ++i) doc.replace(doc.find("\"aliases\""), 9, "\"Aliases\"");
    doc.replace(doc.find("\"_comment\""), 10, "\"Unknown_Key\"");
    writeFile(input / "releaseinfo.json", doc);
    Status status;
    auto result = load("", input.string(), &status);
    ASSERT_FALSE(result.fatal) << *result.fatal;
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_EQ(state.releaseInfo.Releases.size(), 6u);
    EXPECT_EQ(state.releaseInfo.Releases[2].Aliases.back(), "RU6");
}

TEST_F(LoadReleaseInfo, BadDocumentsAreFatalAndLeaveTheDirectoryToTheCleanUp) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {builtinWith("\"QAB/1.4\"", "1.4"), "releases[4].repo_path is a number, expected a string"},
        {builtinText().substr(0, 200), "invalid JSON"},
        {"<html>502 Bad Gateway</html>", "invalid JSON"},
    };
    for (const auto& [doc, mentions] : cases) {
        // A fresh RunState for each case is needed because a fatal read leaves tempDir set, and a
        // set tempDir refuses a later load (see RefusesToRunOnceTheRunTemporaryDirectoryExists).
        RunState fresh;
        // The recorded sleep is copied so these loads do not really pause.
        fresh.sleepFor = state.sleepFor;
        writeFile(input / "releaseinfo.json", doc);
        auto result = captureRun([&] { return loadReleaseInfo(fresh, false, "", input.string()); });
        ASSERT_TRUE(result.fatal) << mentions;
        EXPECT_NE(result.fatal->find(mentions), std::string::npos) << *result.fatal;
        // The fatal path's clean-up removes what tempDir names.
        ASSERT_FALSE(fresh.tempDir.empty());
        EXPECT_EQ(std::filesystem::path(fresh.tempDir).parent_path(), work);
        EXPECT_TRUE(std::filesystem::is_directory(fresh.tempDir));
        // The directory is removed here because the program's fatal-path clean-up does not run
        // inside the test.
        std::filesystem::remove_all(fresh.tempDir);
    }
}

TEST_F(LoadReleaseInfo, DuplicateReleaseNamesKeepBothEntriesAndMapTheLater) {
    writeFile(input / "releaseinfo.json",
              builtinWith("\"name\": \"VEQ14.3RU5\",\n            \"repo_path\": \"QAB/1.1\"",
                          "\"name\": \"VEQ14.3RU4\",\n            \"repo_path\": \"QAB/1.1\""));
    Status status;
    auto result = load("", input.string(), &status);
    ASSERT_TRUE(status);
    EXPECT_EQ(state.releaseInfo.Releases.size(), 6u);
    // Both entries stay in Releases, but the map keys on the name, so the later entry (QAB/1.1)
    // replaces the earlier one.
    EXPECT_EQ(state.releaseInfo.ReleasesMap.size(), 5u);
    EXPECT_EQ(state.releaseInfo.ReleasesMap.at("VEQ14.3RU4").Repo_Path, "QAB/1.1");
}

TEST_F(LoadReleaseInfo, RefusesToRunOnceTheRunTemporaryDirectoryExists) {
    // A tempDir set before loading breaks the precondition. Loading fails with this message before
    // anything is copied.
    state.tempDir = (scratch / "out/tmp123").string();
    auto result = load("", input.string());
    ASSERT_TRUE(result.fatal);
    EXPECT_EQ(*result.fatal,
              "tempDir paramameter is already in use, code flow altered!!! loadReleaseInfo() must "
              "be call early in "
              "main()");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(LoadReleaseInfo, UnreadableSourceFailsInTheCopy) {
    // A directory sitting where the file should be makes the copy fail.
    std::filesystem::create_directories(input / "releaseinfo.json");
    auto result = load("", input.string());
    ASSERT_TRUE(result.fatal);
    EXPECT_EQ(result.fatal->rfind("Copy failed.. ", 0), 0u) << *result.fatal;
    // The failure message names the temporary directory, which state.tempDir still holds after the
    // failure.
    const std::string tail = "\nUnable to copy " + (input / "releaseinfo.json").string() + " to " +
                             state.tempDir + "/releaseinfo.json.";
    EXPECT_EQ(result.fatal->substr(result.fatal->size() - tail.size()), tail);
}

TEST_F(LoadReleaseInfo, DocumentationUpdateReadsTheSourceTreeCopyWithoutNotice) {
    writeFile(scratch / "src/veqlpkg/releaseinfo.json", builtinText());
    const std::string page = (scratch / "index.md").string();
    writeFile(page, "x\n## Products and Platforms\nold\n## Examples\n");
    auto result = load(page, "");
    ASSERT_TRUE(result.exitStatus) << (result.fatal ? *result.fatal : result.out);
    EXPECT_EQ(*result.exitStatus, 0);
    // "Updating Mkdocs file" is followed directly by the page path, with no space. No notice is
    // printed and no pause is recorded.
    EXPECT_EQ(result.out, "Updating Mkdocs file" + page + " ..... \n");
    EXPECT_TRUE(pauses.empty());
    EXPECT_NE(readFile(page).find("<tr><td>VEQ14.4</td><td> 14.4</td></tr>"), std::string::npos);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(LoadReleaseInfo, DocumentationUpdatePrefersTheInputDirectory) {
    // The source-tree copy is not JSON, so the page can only be written if the input directory is
    // used instead.
    writeFile(scratch / "src/veqlpkg/releaseinfo.json", "not json");
    writeFile(input / "releaseinfo.json",
              builtinWith("[\"VEQ14.4\", \"14.4\"]", "[\"VEQ14.4\", \"v144\"]"));
    const std::string page = (scratch / "index.md").string();
    writeFile(page, "x\n## Products and Platforms\nold\n## Examples\n");
    auto result = load(page, input.string());
    ASSERT_TRUE(result.exitStatus) << (result.fatal ? *result.fatal : result.out);
    EXPECT_EQ(result.out.find("Using Test input"), std::string::npos);
    EXPECT_TRUE(pauses.empty());
    EXPECT_NE(readFile(page).find("<td> v144</td>"), std::string::npos);
}

TEST_F(LoadReleaseInfo, DocumentationUpdateNeedsACompleteCatalog) {
    const std::string page = (scratch / "index.md").string();
    const std::string content = "x\n## Products and Platforms\nold\n## Examples\n";
    writeFile(page, content);
    auto missing = load(page, "");
    ASSERT_TRUE(missing.fatal);
    EXPECT_EQ(*missing.fatal,
              "Mkdocs update requested but releaseinfo.json does not exist at "
              "../src/veqlpkg/releaseinfo.json");

    RunState fresh;
    // With --updatemkdocs set, a missing input file gets the Mkdocs message rather than the
    // --inputdir one.
    auto missingInput =
        captureRun([&] { return loadReleaseInfo(fresh, false, page, (scratch / "none").string()); });
    ASSERT_TRUE(missingInput.fatal);
    EXPECT_EQ(missingInput.fatal->rfind("Mkdocs update requested but", 0), 0u);

    writeFile(input / "releaseinfo.json",
              builtinWith("\"frozen_plaforms\"", "\"frozen_platforms\""));
    RunState third;
    auto partial = captureRun([&] { return loadReleaseInfo(third, false, page, input.string()); });
    // An incomplete catalog neither ends the run nor counts as fatal. The page is left exactly as
    // it was, because no update is requested.
    ASSERT_FALSE(partial.exitStatus);
    ASSERT_FALSE(partial.fatal);
    EXPECT_EQ(readFile(page), content);
}

// A proxy that refuses every tunnel makes the catalog download fail without touching any
// outside host.
class LoadReleaseInfoDownload : public LoadReleaseInfo {
  protected:
    testsupport::TestServer proxy;
    void SetUp() override {
        LoadReleaseInfo::SetUp();
        // Both spellings are set and both no-proxy variables removed, so the catalog download
        // always goes through the refusing proxy.
        setenv("HTTPS_PROXY", proxy.baseUrl().c_str(), 1);
        setenv("https_proxy", proxy.baseUrl().c_str(), 1);
        unsetenv("NO_PROXY");
        unsetenv("no_proxy");
    }
    void TearDown() override {
        unsetenv("HTTPS_PROXY");
        unsetenv("https_proxy");
        LoadReleaseInfo::TearDown();
    }
};

TEST_F(LoadReleaseInfoDownload, FailedDownloadShowsHelpWithTheBuiltInCatalogThenEnds) {
    // "--verifyrepo" comes before "--devrepo", so only useVerifyRepo ends set.
    state.args = {"--platform", "rhel8", "ls", "--verifyrepo", "--devrepo"};
    auto result = load("", "");
    ASSERT_TRUE(result.fatal);
    EXPECT_EQ(result.fatal->rfind(
                  "\n\nUnable to download releaseinfo.json from Linux Repository.\nError: ", 0),
              0u)
        << *result.fatal;
    EXPECT_GT(result.fatal->size(),
              std::string("\n\nUnable to download releaseinfo.json from Linux Repository.\nError: ")
                  .size());
    // The help text is printed before the error, and it lists releases from the built-in catalog,
    // which stays in state.releaseInfo.
    EXPECT_EQ(result.out.rfind("veqlpkg (Halvorn Sentinax Linux Packager)\n", 0), 0u);
    EXPECT_NE(result.out.find("        - VEQ14.4         (aka  \"14.4\")"), std::string::npos);
    EXPECT_EQ(state.releaseInfo.Releases.size(), 6u);
    EXPECT_TRUE(state.useVerifyRepo);
    EXPECT_FALSE(state.useDevRepo);
    EXPECT_TRUE(state.tempDir.empty());
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(LoadReleaseInfoDownload, ArgumentScanMatchesWholeArgumentsOnly) {
    struct Case {
        std::vector<std::string> args;
        bool dev;
        bool verify;
    };
    // Only whole, exact arguments count: single-dash, upper-case and "=true" forms are ignored.
    // When both flags appear, the first one found is the one set.
    const std::vector<Case> cases = {
        {{"ls", "--devrepo"}, true, false},
        {{"--platform", "--devrepo", "--verifyrepo"}, true, false},
        {{"-devrepo", "--DEVREPO", "--devrepo=true"}, false, false},
        {{"-verifyrepo", "--verifyrepo"}, false, true},
    };
    for (const auto& c : cases) {
        RunState fresh;
        fresh.args = c.args;
        // The help text printed on failure is captured here only to keep the test output quiet.
        testing::internal::CaptureStdout();
        auto loaded = loadReleaseInfo(fresh, false, "", "");
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(loaded && loaded->outcome == CatalogLoad::Outcome::DownloadFailed);
        EXPECT_EQ(fresh.useDevRepo, c.dev) << c.args.back();
        EXPECT_EQ(fresh.useVerifyRepo, c.verify) << c.args.back();
    }
    EXPECT_TRUE(leftovers().empty());
}

// The same paths through the built program.
class CatalogRun : public ::testing::Test {
  protected:
    ScratchDir scratch;
    testsupport::TestServer proxy;  // refuses every tunnel: no download can succeed
    testsupport::ProcessOptions options() {
        testsupport::ProcessOptions opts;
        opts.cwd = scratch.path();
        // std::nullopt removes the variable from the child's environment.
        opts.env = {{"HTTPS_PROXY", proxy.baseUrl()},
                    {"https_proxy", proxy.baseUrl()},
                    {"NO_PROXY", std::nullopt},
                    {"no_proxy", std::nullopt}};
        return opts;
    }
};

TEST_F(CatalogRun, HelpWithoutRepositoryShowsTheBuiltInTablesAndFails) {
    auto r = testsupport::runTool({"-h"}, options());
    EXPECT_EQ(r.status, 1);
    // The stored help text carries a default address, which is replaced by VEQLPKG_HELP_URL to
    // match the build.
    std::string expected = readFile(std::string(VEQLPKG_SOURCE_DIR) + "/tests/data/help.txt");
    const std::string defaultUrl = "https://linuxrepo.veq.example/linuxrepo/veqlpkg/index.html";
    expected.replace(expected.find(defaultUrl), defaultUrl.size(), VEQLPKG_HELP_URL);
    EXPECT_EQ(r.out, expected);
    // On stderr the fatal message follows a carriage return and the "veqlpkg: " prefix.
    EXPECT_EQ(
        r.err.rfind(
            "\rveqlpkg: \n\nUnable to download releaseinfo.json from Linux Repository.\nError: ",
            0),
        0u)
        << r.err;
    EXPECT_TRUE(entriesStartingWith(scratch.path(), "tmp-relinfo").empty());
}

TEST_F(CatalogRun, DocumentationUpdateWithDebugDumpEndsAtEndOfInput) {
    writeFile(scratch / "in/releaseinfo.json", builtinText());
    writeFile(scratch / "page.md", "x\n## Products and Platforms\nold\n## Examples\n");
    // Standard input is at end, so the "Press the Enter key" prompt after the debug dump returns
    // at once and the update goes ahead.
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
    // A catalog that fails to read ends the program with status 1 and the reader's error. The
    // program's own clean-up removes the tmp-relinfo directory, and the page stays unchanged.
    writeFile(scratch / "in/releaseinfo.json", builtinWith("\"QAB/1.4\"", "1.4"));
    writeFile(scratch / "page.md", "x\n## Products and Platforms\nold\n## Examples\n");
    auto r = testsupport::runTool({"--inputdir", "in", "--updatemkdocs", "page.md"}, options());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("releases[4].repo_path is a number"), std::string::npos) << r.err;
    EXPECT_TRUE(entriesStartingWith(scratch.path(), "tmp-relinfo").empty());
    EXPECT_EQ(readFile(scratch / "page.md"), "x\n## Products and Platforms\nold\n## Examples\n");
}
