// The download phase: every listed package fetched once into the temporary directory and
// checked against the checksum list, the per-platform tables and the summary, retries, and
// one connection for the whole phase.
#include "repo/package_download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "net/download.hpp"
#include "repo/stub_download.hpp"
#include "support/catalog_fixture.hpp"
#include "support/repo_testbed.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::captureRun;
using testsupport::md5Hex;
using testsupport::readFile;
using testsupport::RepoFile;
using testsupport::RepoTestBed;
using testsupport::SampleRepo;
using testsupport::SampleRepoOptions;
using testsupport::TestServer;

namespace {

const std::string kSharedDeb = "qorvn-scripts_1.0.0.1_all.deb";

SampleRepoOptions threePlatforms() {
    SampleRepoOptions options;
    options.platforms = {"rhel8", "ubuntu22", "debian11"};
    return options;
}

std::string pad(std::string s, std::size_t width) {
    if (s.size() < width) s.resize(width, ' ');
    return s;
}

// The download output taken apart: platform -> (head lines, rows in any order), and the rest.
struct Printed {
    std::map<std::string, std::pair<std::string, std::multiset<std::string>>> platforms;
    std::string summary;  // what follows the last table
};

Printed parse(const std::string& out) {
    Printed printed;
    const std::string marker = "\nDownloading ";
    std::size_t pos = out.find(marker);
    EXPECT_EQ(pos, out.empty() ? std::string::npos : 0u) << out;
    while (pos != std::string::npos) {
        const std::size_t next = out.find(marker, pos + 1);
        const std::string part =
            out.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        const std::size_t nameEnd = part.find(" packages ..\n\n");
        const std::string platform = part.substr(marker.size(), nameEnd - marker.size());
        std::size_t lineStart = nameEnd + std::string(" packages ..\n\n").size();
        std::string head;
        std::multiset<std::string> rows;
        for (int n = 0; lineStart < part.size(); ++n) {
            std::size_t lineEnd = part.find('\n', lineStart);
            std::string line = part.substr(lineStart, lineEnd - lineStart + 1);
            lineStart = lineEnd + 1;
            if (n < 2) {
                head += line;
            } else if (line == "\n") {
                printed.summary = part.substr(lineStart - 1);
                break;
            } else {
                rows.insert(line);
            }
        }
        printed.platforms[platform] = {head, rows};
        pos = next;
    }
    return printed;
}

std::string packageFile(const std::string& platform, const std::string& name) {
    return fs::path(
               testsupport::packagePath(threePlatforms(), platform, name,
                                        testsupport::isRpmPlatform(platform) ? "x86_64" : "amd64"))
        .filename()
        .string();
}

}  // namespace

TEST(PackageDownload, FetchesEveryFileOnceChecksItAndReportsPerPlatform) {
    SampleRepo repo(threePlatforms());
    RepoTestBed bed(TestServer::Mode::Http, {"rhel8", "ubuntu22", "debian11"});
    bed.serve(repo);

    auto outcome = captureRun([&] { return download(bed.state); });
    ASSERT_FALSE(outcome.fatal) << *outcome.fatal;

    // Every package lies in the temporary directory with the repository's bytes. The two deb
    // platforms list the same file names, so the platform walked second fetches nothing.
    std::set<std::string> fetched;
    for (const auto& [platform, packages] : bed.state.packageTable) {
        EXPECT_EQ(packages.size(), 4u) << platform;
        for (const auto& [name, pkg] : packages) {
            fetched.insert(pkg->filename);
            EXPECT_EQ(md5Hex(readFile(fs::path(bed.state.tempDir) / pkg->filename)), pkg->md5sum);
            EXPECT_EQ(bed.server.requestCount(bed.releasePath(pkg->url_path)),
                      pkg->size > 0 ? 1 : 0)
                << pkg->url_path;
        }
    }
    EXPECT_EQ(fetched.size(), 8u);

    const std::string head =
        "\tPackage                                  Size        \n"
        "\t---------------------------------------- ------------\n";
    auto row = [](const std::string& file, const std::string& size) {
        return "\t" + pad(file, 40) + " " + pad(size, 12) + "\n";
    };
    Printed printed = parse(outcome.out);
    ASSERT_EQ(printed.platforms.size(), 3u) << outcome.out;
    std::multiset<std::string> rhel8Rows;
    for (const char* name : {"agent-core", "agent-tools", "agent-fim"})
        rhel8Rows.insert(row(packageFile("rhel8", name), "  4.00 KB"));
    rhel8Rows.insert(row("qorvn-scripts-1.0.0.1-1.noarch.rpm", "  4.00 KB"));
    EXPECT_EQ(printed.platforms["rhel8"], std::make_pair(head, rhel8Rows));

    std::multiset<std::string> debRows;
    for (const char* name : {"agent-core", "agent-tools", "agent-fim"}) {
        debRows.insert(row(packageFile("ubuntu22", name), "  4.00 KB"));
        debRows.insert(row(packageFile("ubuntu22", name), "     0 B"));
    }
    debRows.insert(row(kSharedDeb, "  4.00 KB"));
    debRows.insert(row(kSharedDeb, "     0 B"));
    std::multiset<std::string> firstRows = printed.platforms["ubuntu22"].second;
    const std::multiset<std::string>& secondRows = printed.platforms["debian11"].second;
    firstRows.insert(secondRows.begin(), secondRows.end());
    EXPECT_EQ(firstRows, debRows);
    EXPECT_EQ(printed.platforms["ubuntu22"].first, head);
    EXPECT_EQ(printed.platforms["debian11"].first, head);
    EXPECT_EQ(printed.summary, "\n\nDownloaded 8 packages ( 32.00 KB )\n");
}

TEST(PackageDownload, PrintsTheVerboseFormAndNothingWhenQuiet) {
    SampleRepoOptions options;
    options.platforms = {"ubuntu22"};
    options.packageSize = 1536;
    SampleRepo repo(options);
    repo.find(testsupport::packagePath(options, "ubuntu22", "agent-fim", "amd64"))->content = "";

    {
        RepoTestBed bed(TestServer::Mode::Http, {"ubuntu22"});
        bed.state.verbose = true;
        bed.serve(repo);
        auto outcome = captureRun([&] { return download(bed.state); });
        ASSERT_FALSE(outcome.fatal) << *outcome.fatal;
        auto row = [&](const std::string& name, const std::string& size) {
            const Package& pkg = *bed.state.packageTable["ubuntu22"][name];
            return " " + pad(pkg.filename, 40) + " " + pad(size, 12) + " " + pad(pkg.md5sum, 32) +
                   "\n";
        };
        Printed printed = parse(outcome.out);
        EXPECT_EQ(
            printed.platforms["ubuntu22"],
            std::make_pair(std::string(" Package                                  Size         MD5 "
                                       "                            \n") +
                               std::string(40, '-') + " " + std::string(12, '-') + " " +
                               std::string(32, '-') + "\n",
                           std::multiset<std::string>{
                               row("agent-core", "  1.50 KB"), row("agent-tools", "  1.50 KB"),
                               row("agent-fim", "     0 B"), row("qorvn-scripts", "  1.50 KB")}));
        // The empty file is fetched and checked (against the digest of nothing) but not counted.
        EXPECT_EQ(bed.state.packageTable["ubuntu22"]["agent-fim"]->md5sum, md5Hex(""));
        EXPECT_EQ(printed.summary, "\n\nDownloaded 3 packages ( 4.50 KB )\n");
    }
    {
        RepoTestBed bed(TestServer::Mode::Http, {"ubuntu22"});
        bed.state.quiet = true;
        bed.serve(repo);
        auto outcome = captureRun([&] { return download(bed.state); });
        ASSERT_FALSE(outcome.fatal) << *outcome.fatal;
        EXPECT_EQ(outcome.out, "");
        for (const auto& [name, pkg] : bed.state.packageTable["ubuntu22"])
            EXPECT_TRUE(fs::exists(fs::path(bed.state.tempDir) / pkg->filename)) << name;
    }
}

TEST(PackageDownload, FetchesNothingForAnEmptyTable) {
    SampleRepoOptions options;
    options.platforms = {"ubuntu20"};  // not selected below
    SampleRepo repo(options);
    RepoTestBed bed(TestServer::Mode::Http, {"ubuntu22"});
    bed.serve(repo);
    auto outcome = captureRun([&] { return download(bed.state); });
    ASSERT_FALSE(outcome.fatal) << *outcome.fatal;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(bed.server.totalRequests(), 2) << "latest.txt and md5.txt only";
}

TEST(PackageDownload, EndsTheRunWhenADigestDiffersOrIsMissing) {
    SampleRepoOptions options;
    options.platforms = {"ubuntu22"};
    const std::string fimPath = testsupport::packagePath(options, "ubuntu22", "agent-fim", "amd64");
    const std::string fim = fs::path(fimPath).filename().string();
    struct Case {
        std::string what;
        std::function<void(SampleRepo&)> change;
        std::string warning;
    } cases[] = {
        {"a wrong digest in the list",
         [&](SampleRepo& r) { r.find(fimPath)->listedDigest = md5Hex("other bytes"); }, ""},
        {"an upper-case digest in the list",
         [&](SampleRepo& r) {
             std::string digest = SampleRepo::digestOf(*r.find(fimPath));
             for (auto& c : digest)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             r.find(fimPath)->listedDigest = digest;
         },
         ""},
        {"no line for the package", [&](SampleRepo& r) { r.find(fimPath)->checksummed = false; },
         "Warning: Unable to find MD5 for " + fim + "\n"},
        {"the file changed after the list was made",
         [&](SampleRepo& r) {
             r.find(fimPath)->listedDigest = SampleRepo::digestOf(*r.find(fimPath));
             r.find(fimPath)->seed += 1;
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SampleRepo repo(options);
        c.change(repo);
        RepoTestBed bed(TestServer::Mode::Http, {"ubuntu22"});
        bed.state.quiet = true;
        bed.serve(repo);
        auto outcome = captureRun([&] { return download(bed.state); });
        ASSERT_TRUE(outcome.fatal);
        EXPECT_EQ(*outcome.fatal, "MD5 mismatch for package: " + fim);
        EXPECT_EQ(outcome.out, c.warning);
        EXPECT_TRUE(fs::exists(fs::path(bed.state.tempDir) / fim)) << "left for the clean-up";
    }
}

TEST(PackageDownload, RetriesServerErrorsAsOftenAsAllowed) {
    SampleRepoOptions options;
    options.platforms = {"ubuntu22"};
    const std::string corePath =
        testsupport::packagePath(options, "ubuntu22", "agent-core", "amd64");
    struct Case {
        std::int64_t retries;
        std::vector<int> statuses;
        std::optional<std::string> fatal;
        std::vector<std::chrono::milliseconds> waits;
    } cases[] = {
        {0, {503}, "Failed to download file after 0 attempts\n", {1s}},
        {1, {503}, std::nullopt, {1s}},
        {1, {500, 502}, "Failed to download file after 1 attempts\n", {1s, 2s}},
        {1, {404}, "Response failed with status: 404 Not Found\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.retries) + " retries, " + std::to_string(c.statuses.size()) +
                     " failures");
        SampleRepo repo(options);
        RepoTestBed bed(TestServer::Mode::Http, {"ubuntu22"});
        bed.state.quiet = true;
        bed.state.downloadRetryCount = c.retries;
        bed.serve(repo);
        bed.server.failWith(bed.releasePath(corePath), c.statuses);
        auto outcome = captureRun([&] { return download(bed.state); });
        EXPECT_EQ(outcome.fatal, c.fatal);
        EXPECT_EQ(bed.waits, c.waits);
        if (!c.fatal) {
            EXPECT_EQ(md5Hex(readFile(fs::path(bed.state.tempDir) / fs::path(corePath).filename())),
                      SampleRepo::digestOf(*repo.find(corePath)));
        }
    }
}

TEST(PackageDownload, UsesOneConnectionForTheWholeDownloadPhase) {
    SampleRepoOptions options;
    options.platforms = {"rhel8"};
    options.packageCount = 9;  // and qorvn-scripts: ten packages
    options.packageSize = 100 * 1024;
    SampleRepo repo(options);
    RepoTestBed bed(TestServer::Mode::Https, {"rhel8"});
    bed.state.quiet = true;
    bed.serve(repo);

    auto outcome = captureRun([&]() -> Status {
        if (auto fetched = download(bed.state); !fetched) return fetched;
        return downloadStub(bed.state, (fs::path(bed.state.tempDir) / "LinuxInstaller").string());
    });
    ASSERT_FALSE(outcome.fatal) << *outcome.fatal;
    EXPECT_EQ(bed.state.packageTable["rhel8"].size(), 10u);
    EXPECT_EQ(bed.server.totalRequests(), 13) << "index, list, ten packages, stub";
    EXPECT_EQ(bed.server.requestCount(bed.releasePath("md5.txt")), 1);
    EXPECT_EQ(bed.server.connectionCount(), 1);
}
