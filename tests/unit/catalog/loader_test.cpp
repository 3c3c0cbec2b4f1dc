// Loading the catalog: the input-directory copy with its notice and pause, the documentation
// update's sources, the checks on what was read, and the download that falls back to the
// built-in copy for the help text.
#include "catalog/loader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalog/document.hpp"
#include "cli/help.hpp"
#include "cli/mkdocs.hpp"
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

std::string builtinText() { return std::string(builtinReleaseInfo()); }

// The built-in document with one text replaced (the text must occur).
std::string builtinWith(const std::string& from, const std::string& to) {
    std::string doc = builtinText();
    auto at = doc.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) doc.replace(at, from.size(), to);
    return doc;
}

}  // namespace

// Loading runs in a scratch working directory, with the pause recorded instead of taken.
class LoadReleaseInfo : public ::testing::Test {
  protected:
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
        state.sleepFor = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    }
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
                    if (status)
                        *status = loaded->failure ? Status(fail(*loaded->failure)) : Status();
                    return {};
            }
            return {};
        });
        if (updated) outcome.exitStatus = 0;
        return outcome;
    }
    std::vector<std::string> leftovers() const { return entriesStartingWith(work, "tmp-relinfo"); }
};

TEST_F(LoadReleaseInfo, ReadsTheInputDirectoryCopyAfterTheNoticeAndPause) {
    writeFile(input / "releaseinfo.json", builtinText());
    Status status;
    auto result = load("", input.string(), &status);
    ASSERT_FALSE(result.fatal) << *result.fatal;
    ASSERT_TRUE(status) << status.error().text;

    EXPECT_EQ(result.out.rfind(
                  "\n\nUsing Test input json file !!!!!\n" + work.string() + "/tmp-relinfo", 0),
              0u)
        << result.out;
    EXPECT_EQ(result.out.substr(result.out.size() - 20), "/releaseinfo.json\n\n\n");
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)});
    EXPECT_EQ(state.releaseInfo.Releases.size(), 6u);
    EXPECT_EQ(state.releaseInfo.ReleasesMap.size(), 6u);
    EXPECT_EQ(state.releaseInfo.ReleasesMap.at("VEQ14.3RU9").Repo_Path, "QAB/1.4");
    EXPECT_TRUE(state.tempDir.empty());
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(state.useDevRepo);
}

TEST_F(LoadReleaseInfo, RelativeInputDirectoryIsCleanedAgainstTheWorkingDirectory) {
    writeFile(input / "releaseinfo.json", builtinText());
    Status status;
    auto result = load("", "./../input/", &status);
    ASSERT_FALSE(result.fatal) << *result.fatal;
    EXPECT_TRUE(status);

    auto missing = load("", "./../nowhere/", &status);
    ASSERT_TRUE(missing.fatal);
    EXPECT_EQ(*missing.fatal,
              "--inputdir parameter is given but releaseinfo.json does not exist at "
              "../nowhere/releaseinfo.json");
}

TEST_F(LoadReleaseInfo, MisspeltFrozenKeyGivesTheCountsError) {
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
        RunState fresh;
        fresh.sleepFor = state.sleepFor;
        writeFile(input / "releaseinfo.json", doc);
        auto result = captureRun([&] { return loadReleaseInfo(fresh, false, "", input.string()); });
        ASSERT_TRUE(result.fatal) << mentions;
        EXPECT_NE(result.fatal->find(mentions), std::string::npos) << *result.fatal;
        // The fatal path's clean-up removes what tempDir names.
        ASSERT_FALSE(fresh.tempDir.empty());
        EXPECT_EQ(std::filesystem::path(fresh.tempDir).parent_path(), work);
        EXPECT_TRUE(std::filesystem::is_directory(fresh.tempDir));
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
    EXPECT_EQ(state.releaseInfo.ReleasesMap.size(), 5u);
    EXPECT_EQ(state.releaseInfo.ReleasesMap.at("VEQ14.3RU4").Repo_Path, "QAB/1.1");
}

TEST_F(LoadReleaseInfo, RefusesToRunOnceTheRunTemporaryDirectoryExists) {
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
    std::filesystem::create_directories(input / "releaseinfo.json");
    auto result = load("", input.string());
    ASSERT_TRUE(result.fatal);
    EXPECT_EQ(result.fatal->rfind("Copy failed.. ", 0), 0u) << *result.fatal;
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
    EXPECT_EQ(result.out, "Updating Mkdocs file" + page + " ..... \n");
    EXPECT_TRUE(pauses.empty());
    EXPECT_NE(readFile(page).find("<tr><td>VEQ14.4</td><td> 14.4</td></tr>"), std::string::npos);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(LoadReleaseInfo, DocumentationUpdatePrefersTheInputDirectory) {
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
    auto missingInput = captureRun(
        [&] { return loadReleaseInfo(fresh, false, page, (scratch / "none").string()); });
    ASSERT_TRUE(missingInput.fatal);
    EXPECT_EQ(missingInput.fatal->rfind("Mkdocs update requested but", 0), 0u);

    writeFile(input / "releaseinfo.json",
              builtinWith("\"frozen_plaforms\"", "\"frozen_platforms\""));
    RunState third;
    auto partial = captureRun([&] { return loadReleaseInfo(third, false, page, input.string()); });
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
    const std::vector<Case> cases = {
        {{"ls", "--devrepo"}, true, false},
        {{"--platform", "--devrepo", "--verifyrepo"}, true, false},
        {{"-devrepo", "--DEVREPO", "--devrepo=true"}, false, false},
        {{"-verifyrepo", "--verifyrepo"}, false, true},
    };
    for (const auto& c : cases) {
        RunState fresh;
        fresh.args = c.args;
        testing::internal::CaptureStdout();
        auto loaded = loadReleaseInfo(fresh, false, "", "");
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(loaded && loaded->outcome == CatalogLoad::Outcome::DownloadFailed);
        EXPECT_EQ(fresh.useDevRepo, c.dev) << c.args.back();
        EXPECT_EQ(fresh.useVerifyRepo, c.verify) << c.args.back();
    }
    EXPECT_TRUE(leftovers().empty());
}
