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
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "catalog/document.hpp"
#include "cli/help.hpp"
#include "cli/mkdocs.hpp"
#include "net/fetcher.hpp"
#include "net/http_client.hpp"
#include "support/catalog_fixture.hpp"
#include "support/connect_proxy.hpp"
#include "support/process.hpp"
#include "support/repo_testbed.hpp"
#include "util/console.hpp"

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
    testsupport::RecordingClock clock;
    StdConsole console;
    CatalogRequest request;    // the repository choice and the arguments; the rest per load
    Release_Info releaseInfo;  // what the last load left

    void SetUp() override {
        std::filesystem::create_directories(work);
        std::filesystem::create_directories(input);
        cwd = std::make_unique<WorkingDir>(work);
    }
    void TearDown() override { cwd.reset(); }

    // Loads the catalog as given, through a fetcher of the environment's proxy settings.
    Result<CatalogLoad> loadOnly(const std::string& mkdocs, const std::string& inputDir,
                                 bool debug = false) {
        CatalogRequest asked = request;
        asked.debug = debug;
        asked.mkdocsFile = mkdocs;
        asked.inputDir = inputDir;
        HttpClient http(HttpSettings::fromEnvironment());
        const Fetcher fetcher(http, console, clock, FetchPolicy{});
        return loadReleaseInfo(asked, fetcher, console, clock);
    }

    // Loads the catalog and does what the load asks for, as the driver does: the page update
    // (exitStatus 0 when it succeeds), or the help text before a failed download's error.
    testsupport::Outcome load(const std::string& mkdocs, const std::string& inputDir,
                              Status* status = nullptr, bool debug = false) {
        bool updated = false;
        auto outcome = captureRun([&]() -> Status {
            auto loaded = loadOnly(mkdocs, inputDir, debug);
            if (!loaded) return passOn(loaded);
            releaseInfo = std::move(loaded->releaseInfo);
            switch (loaded->outcome) {
                case CatalogLoad::Outcome::UpdateMkdocs:
                    if (auto st = updateMkdocsFileAndExit(releaseInfo, mkdocs, console); !st)
                        return st;
                    updated = true;
                    return {};
                case CatalogLoad::Outcome::DownloadFailed: {
                    auto page = usage(releaseInfo);
                    if (!page) return passOn(page);
                    console.out(*page);
                    console.flush();
                    return fail(*loaded->failure);
                }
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
    std::vector<std::chrono::milliseconds> pauses() const { return clock.waits(); }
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
    EXPECT_EQ(pauses(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)});
    EXPECT_EQ(releaseInfo.Releases.size(), 6u);
    EXPECT_EQ(releaseInfo.ReleasesMap.size(), 6u);
    EXPECT_EQ(releaseInfo.ReleasesMap.at("VEQ14.3RU9").Repo_Path, "QAB/1.4");
    EXPECT_TRUE(leftovers().empty());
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
    EXPECT_TRUE(leftovers().empty());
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
    EXPECT_EQ(releaseInfo.Releases.size(), 6u);
    EXPECT_EQ(releaseInfo.Releases[2].Aliases.back(), "RU6");
}

// The load removes its own directory whatever it returns: nothing is left for the clean-up.
TEST_F(LoadReleaseInfo, BadDocumentsAreFatalAndLeaveNoDirectoryBehind) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {builtinWith("\"QAB/1.4\"", "1.4"), "releases[4].repo_path is a number, expected a string"},
        {builtinText().substr(0, 200), "invalid JSON"},
        {"<html>502 Bad Gateway</html>", "invalid JSON"},
    };
    for (const auto& [doc, mentions] : cases) {
        writeFile(input / "releaseinfo.json", doc);
        auto result = captureRun([&] { return loadOnly("", input.string()); });
        ASSERT_TRUE(result.fatal) << mentions;
        EXPECT_NE(result.fatal->find(mentions), std::string::npos) << *result.fatal;
        EXPECT_TRUE(leftovers().empty()) << mentions;
    }
}

TEST_F(LoadReleaseInfo, DuplicateReleaseNamesKeepBothEntriesAndMapTheLater) {
    writeFile(input / "releaseinfo.json",
              builtinWith("\"name\": \"VEQ14.3RU5\",\n            \"repo_path\": \"QAB/1.1\"",
                          "\"name\": \"VEQ14.3RU4\",\n            \"repo_path\": \"QAB/1.1\""));
    Status status;
    auto result = load("", input.string(), &status);
    ASSERT_TRUE(status);
    EXPECT_EQ(releaseInfo.Releases.size(), 6u);
    EXPECT_EQ(releaseInfo.ReleasesMap.size(), 5u);
    EXPECT_EQ(releaseInfo.ReleasesMap.at("VEQ14.3RU4").Repo_Path, "QAB/1.1");
}

TEST_F(LoadReleaseInfo, UnreadableSourceFailsInTheCopy) {
    std::filesystem::create_directories(input / "releaseinfo.json");
    auto result = load("", input.string());
    ASSERT_TRUE(result.fatal);
    EXPECT_EQ(result.fatal->rfind("Copy failed.. ", 0), 0u) << *result.fatal;
    // The copy's target lies in the load's own directory, gone once the load returned.
    const std::string detail = "\nUnable to copy " + (input / "releaseinfo.json").string() +
                               " to " + work.string() + "/tmp-relinfo";
    const auto at = result.fatal->rfind(detail);
    ASSERT_NE(at, std::string::npos) << *result.fatal;
    const std::string rest = result.fatal->substr(at + detail.size());
    EXPECT_TRUE(std::regex_match(rest, std::regex("[0-9]+/releaseinfo\\.json\\.")))
        << *result.fatal;
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(LoadReleaseInfo, DocumentationUpdateReadsTheSourceTreeCopyWithoutNotice) {
    writeFile(scratch / "src/veqlpkg/releaseinfo.json", builtinText());
    const std::string page = (scratch / "index.md").string();
    writeFile(page, "x\n## Products and Platforms\nold\n## Examples\n");
    auto result = load(page, "");
    ASSERT_TRUE(result.exitStatus) << (result.fatal ? *result.fatal : result.out);
    EXPECT_EQ(*result.exitStatus, 0);
    EXPECT_EQ(result.out, "Updating Mkdocs file" + page + " ..... \n");
    EXPECT_TRUE(pauses().empty());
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
    EXPECT_TRUE(pauses().empty());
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

    auto missingInput = captureRun([&] { return loadOnly(page, (scratch / "none").string()); });
    ASSERT_TRUE(missingInput.fatal);
    EXPECT_EQ(missingInput.fatal->rfind("Mkdocs update requested but", 0), 0u);

    writeFile(input / "releaseinfo.json",
              builtinWith("\"frozen_plaforms\"", "\"frozen_platforms\""));
    std::optional<CatalogLoad::Outcome> outcome;
    auto partial = captureRun([&]() -> Status {
        auto loaded = loadOnly(page, input.string());
        if (!loaded) return passOn(loaded);
        outcome = loaded->outcome;
        return {};
    });
    ASSERT_FALSE(partial.fatal);
    EXPECT_EQ(outcome, CatalogLoad::Outcome::Loaded) << "no page update";
    EXPECT_EQ(readFile(page), content);
    EXPECT_TRUE(leftovers().empty());
}

// A proxy that refuses every tunnel makes the catalog download fail without touching any
// outside host; the tunnels asked for tell which repository the load chose.
class LoadReleaseInfoDownload : public LoadReleaseInfo {
  protected:
    testsupport::ConnectProxy proxy{
        [](const std::string&) -> std::optional<int> { return std::nullopt; }};
    void SetUp() override {
        LoadReleaseInfo::SetUp();
        setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
        setenv("https_proxy", proxy.url().c_str(), 1);
        unsetenv("NO_PROXY");
        unsetenv("no_proxy");
    }
    void TearDown() override {
        unsetenv("HTTPS_PROXY");
        unsetenv("https_proxy");
        LoadReleaseInfo::TearDown();
    }
    static std::string tunnelTo(const char* host) { return std::string(host) + ":443"; }
};

TEST_F(LoadReleaseInfoDownload, FailedDownloadShowsHelpWithTheBuiltInCatalogThenEnds) {
    request.args = {"--platform", "rhel8", "ls", "--verifyrepo", "--devrepo"};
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
    EXPECT_EQ(releaseInfo.Releases.size(), 6u);
    // The first repository option among the arguments chose the verification repository.
    EXPECT_EQ(proxy.connectTargets(), std::vector<std::string>{tunnelTo(VEQLPKG_VERIFY_HOST)});
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(LoadReleaseInfoDownload, ArgumentScanMatchesWholeArgumentsOnly) {
    struct Case {
        std::vector<std::string> args;
        const char* host;
    };
    const std::vector<Case> cases = {
        {{"ls", "--devrepo"}, VEQLPKG_DEV_HOST},
        {{"--platform", "--devrepo", "--verifyrepo"}, VEQLPKG_DEV_HOST},
        {{"-devrepo", "--DEVREPO", "--devrepo=true"}, VEQLPKG_PROD_HOST},
        {{"-verifyrepo", "--verifyrepo"}, VEQLPKG_VERIFY_HOST},
    };
    for (const auto& c : cases) {
        request.args = c.args;
        const std::size_t before = proxy.connectTargets().size();
        testing::internal::CaptureStdout();
        auto loaded = loadOnly("", "");
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(loaded && loaded->outcome == CatalogLoad::Outcome::DownloadFailed);
        const auto targets = proxy.connectTargets();
        ASSERT_EQ(targets.size(), before + 1) << c.args.back();
        EXPECT_EQ(targets.back(), tunnelTo(c.host)) << c.args.back();
    }
    EXPECT_TRUE(leftovers().empty());
}

// The repository the options chose stays unless an argument chooses the development one.
TEST_F(LoadReleaseInfoDownload, ArgumentScanGoesOverTheOptionsChoice) {
    struct Case {
        RepoHost chosen;
        std::vector<std::string> args;
        const char* host;
    };
    const std::vector<Case> cases = {
        {RepoHost::Verification, {}, VEQLPKG_VERIFY_HOST},
        {RepoHost::Development, {"--verifyrepo"}, VEQLPKG_DEV_HOST},
        {RepoHost::Verification, {"--devrepo"}, VEQLPKG_DEV_HOST},
    };
    for (const auto& c : cases) {
        request.host = c.chosen;
        request.args = c.args;
        testing::internal::CaptureStdout();
        auto loaded = loadOnly("", "");
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(loaded && loaded->outcome == CatalogLoad::Outcome::DownloadFailed);
        EXPECT_EQ(proxy.connectTargets().back(), tunnelTo(c.host));
    }
}
