// The download phase: every listed package fetched once into the temporary directory and
// checked against the checksum list, the per-platform tables and the summary, retries, one
// connection for the whole phase, a platform's own copy of a shared file name, and several jobs
// printing what one job prints.
#include "repo/package_download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "repo/listing.hpp"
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

// The scripts package file name that both deb platforms list. It appears in the tables twice, once
// fetched and once at 0 B.
const std::string kSharedDeb = "qorvn-scripts_1.0.0.1_all.deb";

// Three platforms with the default package count. The first test expects four packages per
// platform: three agent packages and the scripts package.
SampleRepoOptions threePlatforms() {
    SampleRepoOptions options;
    options.platforms = {"rhel8", "ubuntu22", "debian11"};
    return options;
}

// Right-pads with spaces to width and leaves longer strings whole; for example pad("  4.00 KB",
// 12) adds three spaces.
std::string pad(std::string s, std::size_t width) {
    if (s.size() < width) s.resize(width, ' ');
    return s;
}

// The download output taken apart: platform -> (head lines, rows in any order), and the rest.
struct Printed {
    // A multiset keeps duplicate rows, such as two identical rows from different platforms merged
    // later.
    std::map<std::string, std::pair<std::string, std::multiset<std::string>>> platforms;
    std::string summary;  // what follows the last table
};

// Splits the output at each "\nDownloading ". The name runs up to " packages ..\n\n", the next two
// lines are the head, rows follow until a blank line, and everything from that blank line on is
// the summary. Each line keeps its newline.
Printed parse(const std::string& out) {
    Printed printed;
    const std::string marker = "\nDownloading ";
    std::size_t pos = out.find(marker);
    // Non-empty output must begin with the marker; empty output has no tables at all.
    EXPECT_EQ(pos, out.empty() ? std::string::npos : 0u) << out;
    while (pos != std::string::npos) {
        // Searches from pos + 1 so the marker at pos is not found again.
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
                // lineStart - 1 points at the blank line's own newline. For
                // "...row\n\n\nDownloaded 8 ..." the summary is "\n\nDownloaded 8 ...". A later
                // part overwrites it, so only what follows the last table remains.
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

// File name of a package as threePlatforms lays it out: x86_64 for rpm platforms, amd64 for the
// others.
std::string packageFile(const std::string& platform, const std::string& name) {
    return fs::path(
               testsupport::packagePath(threePlatforms(), platform, name,
                                        testsupport::isRpmPlatform(platform) ? "x86_64" : "amd64"))
        .filename()
        .string();
}

// What a download printed and how it ended, and the lists it returned.
struct Downloaded {
    testsupport::Outcome outcome;
    RepoLists lists;
};

// Runs the download with the bed's settings, standard output captured.
Downloaded runDownload(RepoTestBed& bed) {
    Downloaded downloaded;
    downloaded.outcome = captureRun([&]() -> Status {
        // The job count and the uber flag are the only settings passed to download directly; the
        // rest come through bed.repo().
        auto lists = download(bed.repo(), DownloadOptions{bed.settings.jobs, bed.settings.uber});
        if (!lists) return passOn(lists);
        downloaded.lists = std::move(*lists);
        return {};
    });
    return downloaded;
}

}  // namespace

// A three-platform download in which the two deb platforms share file names. Each name is fetched
// once, and all four tables and the summary are checked.
TEST(PackageDownload, FetchesEveryFileOnceChecksItAndReportsPerPlatform) {
    SampleRepo repo(threePlatforms());
    RepoTestBed bed(TestServer::Mode::Http, {"rhel8", "ubuntu22", "debian11"});
    bed.serve(repo);

    auto [outcome, lists] = runDownload(bed);
    ASSERT_FALSE(outcome.fatal) << *outcome.fatal;

    // Every package lies in the temporary directory with the repository's bytes. The two deb
    // platforms list the same file names, so the platform walked second fetches nothing.
    std::set<std::string> fetched;
    for (const auto& [platform, packages] : lists.packageTable) {
        EXPECT_EQ(packages.size(), 4u) << platform;
        for (const auto& [name, pkg] : packages) {
            fetched.insert(pkg->filename);
            // Every downloaded file in the temporary directory hashes to the md5sum recorded for
            // it.
            EXPECT_EQ(md5Hex(readFile(fs::path(bed.dirs.tempDir) / pkg->filename)), pkg->md5sum);
            // size is what this row fetched. The row walked second for a shared deb name has size
            // 0, and its URL is never requested.
            EXPECT_EQ(bed.server.requestCount(bed.releasePath(pkg->url_path)),
                      pkg->size > 0 ? 1 : 0)
                << pkg->url_path;
        }
    }
    // 8 distinct names: four rpm files and four deb files that both deb platforms share.
    EXPECT_EQ(fetched.size(), 8u);

    // The plain head: a tab, a 40-wide name column, a space and a 12-wide size column.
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

    // Which deb platform is walked first is left open. So both platforms' rows are merged and
    // compared with a set that holds each deb name once at 4.00 KB and once at 0 B.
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
    // 8 fetched files × 4 KB = 32.00 KB; the zero-size rows add nothing.
    EXPECT_EQ(printed.summary, "\n\nDownloaded 8 packages ( 32.00 KB )\n");
}

// The verbose table adds a 32-wide MD5 column and starts rows with a space instead of a tab. The
// quiet run prints nothing but still fetches every file.
TEST(PackageDownload, PrintsTheVerboseFormAndNothingWhenQuiet) {
    SampleRepoOptions options;
    options.platforms = {"ubuntu22"};
    // 1536 bytes prints as 1.50 KB.
    options.packageSize = 1536;
    SampleRepo repo(options);
    // Makes agent-fim an empty file, so its row shows 0 B.
    repo.find(testsupport::packagePath(options, "ubuntu22", "agent-fim", "amd64"))->content = "";

    {
        RepoTestBed bed(TestServer::Mode::Http, {"ubuntu22"});
        bed.settings.level.verbose = true;
        bed.serve(repo);
        auto [outcome, lists] = runDownload(bed);
        ASSERT_FALSE(outcome.fatal) << *outcome.fatal;
        PackageTable& table = lists.packageTable;
        auto row = [&](const std::string& name, const std::string& size) {
            const Package& pkg = *table["ubuntu22"][name];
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
        EXPECT_EQ(table["ubuntu22"]["agent-fim"]->md5sum, md5Hex(""));
        // 3 non-empty files × 1536 B = 4608 B = 4.50 KB.
        EXPECT_EQ(printed.summary, "\n\nDownloaded 3 packages ( 4.50 KB )\n");
    }
    {
        RepoTestBed bed(TestServer::Mode::Http, {"ubuntu22"});
        bed.settings.level.quiet = true;
        bed.serve(repo);
        auto [outcome, lists] = runDownload(bed);
        ASSERT_FALSE(outcome.fatal) << *outcome.fatal;
        EXPECT_EQ(outcome.out, "");
        // Printing is off, but the files are still fetched into the temporary directory.
        for (const auto& [name, pkg] : lists.packageTable["ubuntu22"])
            EXPECT_TRUE(fs::exists(fs::path(bed.dirs.tempDir) / pkg->filename)) << name;
    }
}

// The repository only has ubuntu20 and ubuntu22 is selected, so the table is empty and no package
// is requested.
TEST(PackageDownload, FetchesNothingForAnEmptyTable) {
    SampleRepoOptions options;
    options.platforms = {"ubuntu20"};  // not selected below
    SampleRepo repo(options);
    RepoTestBed bed(TestServer::Mode::Http, {"ubuntu22"});
    bed.serve(repo);
    auto outcome = runDownload(bed).outcome;
    ASSERT_FALSE(outcome.fatal) << *outcome.fatal;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(bed.server.totalRequests(), 2) << "latest.txt and md5.txt only";
}

// Four ways the check fails. Each one ends the run with the same mismatch message and leaves the
// fetched file in place. Only a missing line also prints a warning, even in quiet mode.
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
             // digestOf hashes the file's current content, so the upper-cased digest describes the
             // right bytes in another case.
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
             // The digest is taken before the seed changes, so it describes bytes that the server
             // no longer serves.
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
        bed.settings.level.quiet = true;
        bed.serve(repo);
        auto outcome = runDownload(bed).outcome;
        // ASSERT inside the loop ends the whole test at the first case that does not fail.
        ASSERT_TRUE(outcome.fatal);
        EXPECT_EQ(*outcome.fatal, "MD5 mismatch for package: " + fim);
        EXPECT_EQ(outcome.out, c.warning);
        EXPECT_TRUE(fs::exists(fs::path(bed.dirs.tempDir) / fim)) << "left for the clean-up";
    }
}

// The cases show the retry rules. Each retry waits twice as long as the one before (1 s, 2 s). A
// 404 is not retried and waits nothing. With 0 retries, one 503 still leads to a single 1 s wait
// before the failure.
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
        bed.settings.level.quiet = true;
        bed.settings.downloadRetryCount = c.retries;
        bed.serve(repo);
        // The path answers with these statuses in turn and then serves the file, which is why case
        // two succeeds after one 503.
        bed.server.failWith(bed.releasePath(corePath), c.statuses);
        auto outcome = runDownload(bed).outcome;
        EXPECT_EQ(outcome.fatal, c.fatal);
        EXPECT_EQ(bed.waits(), c.waits);
        // Only a run that succeeded is expected to leave the file, with the served bytes.
        if (!c.fatal) {
            EXPECT_EQ(md5Hex(readFile(fs::path(bed.dirs.tempDir) / fs::path(corePath).filename())),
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
    // HTTPS, so a new connection would cost a new handshake; the test counts connections on the
    // server.
    RepoTestBed bed(TestServer::Mode::Https, {"rhel8"});
    bed.settings.level.quiet = true;
    bed.serve(repo);

    RepoLists lists;
    auto outcome = captureRun([&]() -> Status {
        auto fetched = download(bed.repo(), DownloadOptions{bed.settings.jobs, bed.settings.uber});
        if (!fetched) return passOn(fetched);
        lists = std::move(*fetched);
        // The stub is checked against the md5 lines that the package download already fetched.
        return downloadStub(bed.repo(), lists.md5Lines,
                            (fs::path(bed.dirs.tempDir) / "LinuxInstaller").string());
    });
    ASSERT_FALSE(outcome.fatal) << *outcome.fatal;
    EXPECT_EQ(lists.packageTable["rhel8"].size(), 10u);
    // 13 = latest.txt + md5.txt + 10 packages + the stub.
    EXPECT_EQ(bed.server.totalRequests(), 13) << "index, list, ten packages, stub";
    // md5.txt is requested only once, so downloadStub does not fetch the list again.
    EXPECT_EQ(bed.server.requestCount(bed.releasePath("md5.txt")), 1);
    EXPECT_EQ(bed.server.connectionCount(), 1);
}

namespace {

// The rows of the download tables in the order a run walks them: platform and package.
std::vector<std::pair<std::string, std::shared_ptr<Package>>> walkOrder(const PackageTable& table) {
    std::vector<std::pair<std::string, std::shared_ptr<Package>>> rows;
    for (const auto& [platform, packages] : table)
        for (const auto& [name, pkg] : packages) rows.emplace_back(platform, pkg);
    return rows;
}

// Serves a file from memory after a pause.
void serveLate(TestServer& server, const std::string& path, const std::string& body,
               std::chrono::milliseconds pause) {
    // The handler captures body and pause by value, since it runs on a server thread after this
    // function has returned.
    server.setHandler(path, [body, pause](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(pause);
        res.set_content(body, "application/octet-stream");
    });
}

}  // namespace

// ubuntu22 and debian11 list agent-core under one file name with different bytes. Each gets its
// own local file and digest. With uber set, the run is refused before anything is fetched.
TEST(PackageDownload, GivesEachPlatformItsOwnCopyOfAFileNameListedWithOtherContent) {
    SampleRepoOptions options = threePlatforms();
    SampleRepo repo(options);
    // The two deb platforms list agent-core under one file name, with other bytes on debian11.
    const std::string otherPath =
        testsupport::packagePath(options, "debian11", "agent-core", "amd64");
    // Changing the seed changes debian11's bytes while the file name stays the same as ubuntu22's.
    repo.find(otherPath)->seed += 7;
    const std::string shared = fs::path(otherPath).filename().string();

    RepoTestBed bed(TestServer::Mode::Http, {"ubuntu22", "debian11"});
    bed.settings.level.quiet = true;
    bed.serve(repo);
    auto [outcome, lists] = runDownload(bed);
    ASSERT_FALSE(outcome.fatal) << *outcome.fatal;

    std::set<std::string> localNames;
    for (const char* platform : {"ubuntu22", "debian11"}) {
        SCOPED_TRACE(platform);
        const Package& pkg = *lists.packageTable[platform]["agent-core"];
        const RepoFile& served =
            *repo.find(testsupport::packagePath(options, platform, "agent-core", "amd64"));
        EXPECT_EQ(pkg.filename, shared);
        EXPECT_EQ(pkg.md5sum, SampleRepo::digestOf(served));
        // localNameOf gives the file the platform's bytes were stored under; two names here mean
        // neither copy overwrote the other.
        EXPECT_TRUE(readFile(fs::path(bed.dirs.tempDir) / localNameOf(pkg)) ==
                    SampleRepo::contentOf(served));
        localNames.insert(localNameOf(pkg));
    }
    EXPECT_EQ(localNames.size(), 2u);

    RepoTestBed uber(TestServer::Mode::Http, {"ubuntu22", "debian11"});
    uber.settings.level.quiet = true;
    // uber needs one copy per file name, so differing bytes under one name are an error.
    uber.settings.uber = true;
    uber.serve(repo);
    auto refused = runDownload(uber).outcome;
    ASSERT_TRUE(refused.fatal);
    EXPECT_EQ(refused.fatal->rfind("Package file " + shared + " differs between platforms ", 0), 0u)
        << *refused.fatal;
    EXPECT_NE(refused.fatal->find("ubuntu22"), std::string::npos);
    EXPECT_NE(refused.fatal->find("debian11"), std::string::npos);
    // debian11's copy is never requested, so the conflict is found from the lists.
    EXPECT_EQ(uber.server.requestCount(uber.releasePath(otherPath)), 0)
        << "refused before fetching";
}

// Output from 4 jobs must equal output from 1 job byte for byte, including the debug line of a
// retried attempt. The random pauses make the 4-job run finish out of table order.
TEST(PackageDownload, SeveralJobsPrintExactlyWhatOneJobPrints) {
    SampleRepoOptions options = threePlatforms();
    options.packageCount = 5;
    SampleRepo repo(options);
    RepoTestBed bed(TestServer::Mode::Http, {"rhel8", "ubuntu22", "debian11"});
    bed.settings.level.debug = true;
    bed.settings.level.verbose = true;
    bed.serve(repo);
    // Every file answers after its own pause, so that with several jobs they finish in another
    // order than the table's; one answers 503 once, which adds a second attempt.
    const std::string retried = testsupport::packagePath(options, "rhel8", "agent-core", "x86_64");
    // A fixed seed gives the same pauses on every run of the test.
    std::mt19937 pauses(7);
    for (const auto& file : repo.files()) {
        if (file.path == retried) continue;  // served from the tree, after one 503
        serveLate(bed.server, bed.releasePath(file.path), SampleRepo::contentOf(file),
                  std::chrono::milliseconds(pauses() % 120));
    }

    std::map<int, std::string> printed;
    for (int jobs : {1, 4}) {
        SCOPED_TRACE(std::to_string(jobs) + " jobs");
        // Each run starts from an empty temporary directory.
        for (const auto& e : fs::directory_iterator(bed.dirs.tempDir)) fs::remove_all(e.path());
        bed.settings.jobs = jobs;
        // Armed again before each run, so both job counts see exactly one 503.
        bed.server.failWith(bed.releasePath(retried), {503});
        auto outcome = runDownload(bed).outcome;
        ASSERT_FALSE(outcome.fatal) << *outcome.fatal;
        printed[jobs] = outcome.out;
    }
    EXPECT_NE(printed[1].find("(attempt 2)"), std::string::npos);
    EXPECT_EQ(printed[4], printed[1]);
}

// Row 3 fails first in time, but row 1, which comes earlier in the table, decides the error and
// what is printed, as it would with one job.
TEST(PackageDownload, WithSeveralJobsTheFirstFailingRowInTableOrderEndsTheRun) {
    SampleRepoOptions options;
    options.platforms = {"rhel8"};
    options.packageCount = 5;
    SampleRepo repo(options);
    RepoTestBed bed(TestServer::Mode::Http, {"rhel8"});
    bed.settings.jobs = 4;
    bed.serve(repo);
    // Lists the table the same way the download will, so the row indexes match the run's walk.
    auto table = listPackages(bed.repo());
    ASSERT_TRUE(table) << table.error().message();
    const auto rows = walkOrder(*table);
    ASSERT_GE(rows.size(), 5u);
    // Row 1 fails late, row 3 fails at once, row 2 hangs until it is stopped.
    bed.server.setHandler(bed.releasePath(rows[1].second->url_path),
                          [](const httplib::Request&, httplib::Response& res) {
                              std::this_thread::sleep_for(std::chrono::milliseconds(300));
                              res.status = 404;
                          });
    // Row 3 gets a 404 on every request.
    bed.server.failAlways(bed.releasePath(rows[3].second->url_path), 404);
    // Row 2 sends 1000 body bytes and then holds the transfer open.
    bed.server.stallBodyAfter(bed.releasePath(rows[2].second->url_path), 1000);

    auto outcome = runDownload(bed).outcome;

    ASSERT_TRUE(outcome.fatal);
    EXPECT_EQ(*outcome.fatal, "Response failed with status: 404 Not Found\n");
    // Row 1's 404 is not retried: one request.
    EXPECT_EQ(bed.server.requestCount(bed.releasePath(rows[1].second->url_path)), 1);
    // Only the row above the failing one is printed, as with one job.
    const std::string out = outcome.out;
    EXPECT_NE(out.find(rows[0].second->filename), std::string::npos) << out;
    // No row from 1 on is printed, including row 3, whose failure came first in time.
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_EQ(out.find(rows[i].second->filename), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(fs::path(bed.dirs.tempDir) / rows[2].second->filename))
        << "the stopped transfer leaves no partial file";
}
