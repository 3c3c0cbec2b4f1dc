// Installers bundled straight from the download cache: a warm cache gives the installer a cold
// one gives, with no package copied into the temporary directory, and an entry that is damaged
// or goes away after the download found it never reaches an installer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "installer/bundle.hpp"
#include "installer/installer.hpp"
#include "installer/platform_builds.hpp"
#include "net/file_cache.hpp"
#include "repo/package_download.hpp"
#include "repo/stub_download.hpp"
#include "support/repo_testbed.hpp"

namespace fs = std::filesystem;
using testsupport::md5sumOf;
using testsupport::readFile;
using testsupport::RepoTestBed;
using testsupport::SampleRepo;
using testsupport::SampleRepoOptions;
using testsupport::ScratchDir;
using testsupport::TestServer;

namespace {

const std::string kSharedDeb = "qorvn-scripts_1.0.0.1_all.deb";

class CachedBundle : public ::testing::Test {
  protected:
    CachedBundle() : repo(options()), bed(TestServer::Mode::Http, {"ubuntu22", "debian11"}) {
        bed.serve(repo);
        bed.settings.level.quiet = true;
        bed.settings.sourceDate = 1700000000;
        startDir_ = fs::current_path();
        bed.dirs.workDir = startDir_.string();
    }
    ~CachedBundle() override { fs::current_path(startDir_); }

    static SampleRepoOptions options() {
        SampleRepoOptions o;
        o.platforms = {"ubuntu22", "debian11"};  // both list kSharedDeb
        o.packageSize = 300 * 1024;
        return o;
    }

    void openCache() {
        auto opened =
            FileCache::open((cacheDir.path() / "cache").string(),
                            [this](const std::string& text) { warnings.push_back(text); });
        ASSERT_TRUE(opened) << opened.error().text;
        bed.cache = *opened;
    }

    // Empties the temporary directory and downloads the packages and the stub into it.
    RepoLists download() {
        for (const auto& e : fs::directory_iterator(bed.dirs.tempDir)) fs::remove_all(e.path());
        auto lists = ::download(bed.repo(), DownloadOptions{1, true});
        EXPECT_TRUE(lists) << lists.error().message();
        if (!lists) return {};
        EXPECT_TRUE(downloadStub(bed.repo(), lists->md5Lines, stubPath()));
        EXPECT_TRUE(createManifestFiles(bed.dirs.tempDir, bed.selection.productName));
        return *lists;
    }

    std::string stubPath() const { return bed.dirs.tempDir + "/" + kStubName; }
    fs::path installerPath() const { return fs::path(bed.dirs.outDir) / "LinuxInstaller_x"; }

    // Returns the combined installer's files, bundle order.
    static std::vector<std::string> filesOf(const PackageTable& table) {
        std::vector<std::string> files;
        for (const auto& contents : groupInstallers(table, Grouping::Combined, WalkOrder::Sorted))
            for (const auto& pkg : contents.packages) files.push_back(localNameOf(*pkg));
        files.insert(files.end(), manifestFileNames.begin(), manifestFileNames.end());
        return files;
    }

    // Builds the combined installer of lists; returns its bytes, or "" when the build failed.
    std::string build(const RepoLists& lists, const Fetcher* fetcher) {
        const BuildContext context{bed.settings, bed.selection, bed.dirs, lists.packageTable,
                                   console,      bed.clock,     nullptr,  nullptr,
                                   nullptr,      fetcher};
        auto built = buildInstallerWithDigests(context, stubPath(), installerPath().string(),
                                               filesOf(lists.packageTable));
        if (!built) {
            failure = built.error();
            return "";
        }
        EXPECT_EQ(built->md5, md5sumOf(installerPath()));
        return readFile(installerPath());
    }

    int packageRequests() const {
        int n = 0;
        for (const auto& file : repo.files()) {
            if (file.path.ends_with(".deb") || file.path.ends_with(".rpm"))
                n += bed.server.requestCount(bed.releasePath(file.path));
        }
        return n;
    }

    SampleRepo repo;
    RepoTestBed bed;
    ScratchDir cacheDir;
    std::vector<std::string> warnings;
    BufferConsole console;
    Error failure;

  private:
    fs::path startDir_;
};

}  // namespace

TEST_F(CachedBundle, AWarmCacheIsBundledWhereItLiesAndGivesTheSameInstaller) {
    const std::string plain = build(download(), nullptr);
    ASSERT_FALSE(plain.empty()) << failure.message();
    openCache();
    ASSERT_FALSE(build(download(), nullptr).empty()) << failure.message();  // fills the cache

    const int requests = packageRequests();
    const RepoLists warm = download();
    EXPECT_EQ(packageRequests(), requests);
    std::vector<std::string> shared;
    std::vector<std::string> sizeless;
    std::vector<std::string> counted;
    for (const auto& [platform, packages] : warm.packageTable) {
        for (const auto& [name, pkg] : packages) {
            SCOPED_TRACE(pkg->filename);
            EXPECT_FALSE(fs::exists(fs::path(bed.dirs.tempDir) / localNameOf(*pkg)));
            ASSERT_FALSE(pkg->cacheEntry.empty());
            EXPECT_EQ(md5sumOf(pkg->cacheEntry), pkg->md5sum);
            // The row that fetched a file counts its size (a later row of its name does not).
            if (pkg->size != 0) {
                EXPECT_EQ(pkg->size, static_cast<std::int64_t>(fs::file_size(pkg->cacheEntry)));
                counted.push_back(pkg->filename);
            } else
                sizeless.push_back(pkg->filename);
            if (pkg->filename == kSharedDeb) shared.push_back(pkg->cacheEntry);
        }
    }
    // One platform's rows fetch the files both list, and count their sizes.
    EXPECT_EQ(sizeless.size(), shared.size() == 2 ? counted.size() : 0u) << "sizes";
    ASSERT_EQ(shared.size(), 2u);
    EXPECT_EQ(shared[0], shared[1]) << "the second platform's row names the first one's entry";

    EXPECT_TRUE(build(warm, nullptr) == plain) << "the installer differs from a cold build's";
    EXPECT_EQ(console.err(), "");
    EXPECT_TRUE(warnings.empty());
}

// An entry damaged in place (same size) and one removed (as another run's trim would) after
// the download found them: the installer is made again from fetched files, and is the one a
// cold build makes.
TEST_F(CachedBundle, AnEntryThatChangesAfterItsCheckIsFetchedAndTheInstallerMadeAfresh) {
    const std::string plain = build(download(), nullptr);
    ASSERT_FALSE(plain.empty()) << failure.message();
    openCache();
    ASSERT_FALSE(build(download(), nullptr).empty()) << failure.message();
    RepoLists warm = download();
    std::vector<std::shared_ptr<Package>> picked;
    for (const auto& [name, pkg] : warm.packageTable["ubuntu22"])
        if (pkg->filename != kSharedDeb && picked.size() < 2) picked.push_back(pkg);
    ASSERT_EQ(picked.size(), 2u);
    {
        std::string bytes = readFile(picked[0]->cacheEntry);
        bytes[bytes.size() / 2] ^= 1;
        testsupport::writeFile(picked[0]->cacheEntry, bytes);
    }
    fs::remove(picked[1]->cacheEntry);
    const int requests = packageRequests();

    EXPECT_TRUE(build(warm, &bed.fetcher()) == plain) << failure.message();
    EXPECT_EQ(packageRequests(), requests + 2);
    for (const auto& pkg : picked) {
        SCOPED_TRACE(pkg->filename);
        EXPECT_TRUE(pkg->cacheEntry.empty());
        EXPECT_EQ(md5sumOf(fs::path(bed.dirs.tempDir) / pkg->filename), pkg->md5sum);
        EXPECT_NE(console.err().find("veqlpkg: warning: " + pkg->filename + ": "),
                  std::string::npos)
            << console.err();
    }
    EXPECT_NE(console.err().find("no longer matches its digest; fetching it again\n"),
              std::string::npos)
        << console.err();
    // The fetch found the changed entry and removed it; the fetched file took its place.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("does not match its digest; removed"), std::string::npos);
    EXPECT_EQ(md5sumOf(bed.cache->entryPath(picked[0]->md5sum)), picked[0]->md5sum);
    EXPECT_EQ(readFile(fs::path(bed.dirs.outDir) / kMd5SumsName),
              md5sumOf(installerPath()) + " " + installerPath().filename().string() + "\n");
}

// Without a fetcher the changed entry ends the build: no installer, no checksum line.
TEST_F(CachedBundle, WithoutAFetcherAChangedEntryEndsTheBuildWithNothingWritten) {
    openCache();
    ASSERT_FALSE(build(download(), nullptr).empty()) << failure.message();
    fs::remove(installerPath());
    fs::remove(fs::path(bed.dirs.outDir) / kMd5SumsName);
    RepoLists warm = download();
    const std::shared_ptr<Package> pkg = warm.packageTable["debian11"].begin()->second;
    std::string bytes = readFile(pkg->cacheEntry);
    bytes[0] ^= 1;
    testsupport::writeFile(pkg->cacheEntry, bytes);

    EXPECT_EQ(build(warm, nullptr), "");
    EXPECT_EQ(failure.text, "Error creating archive: cache entry " + pkg->cacheEntry +
                                " no longer matches its digest");
    EXPECT_EQ(failure.ending, Ending::LogLine);
    EXPECT_FALSE(fs::exists(installerPath()));
    EXPECT_FALSE(fs::exists(fs::path(bed.dirs.outDir) / kMd5SumsName));
}
