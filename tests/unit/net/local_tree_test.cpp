// The local tree of an air-gapped mirror: what it reads, what it refuses, and the fetcher that
// reads through it without a request.
#include "net/local_tree.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "net/fetcher.hpp"
#include "net/http_client.hpp"
#include "support/process.hpp"
#include "support/repo_testbed.hpp"
#include "util/console.hpp"
#include "util/md5.hpp"

namespace fs = std::filesystem;
using testsupport::ScratchDir;

namespace {

// Creates the parent directories first, so a nested path such as QAB/1.4/rhel8/x86_64/a.rpm can be
// written in one call; binary mode keeps the text's bytes as given.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Returns the hex MD5 of text, the form copyOut and downloadFile return; the status of update is
// discarded.
std::string md5Of(const std::string& text) {
    Md5 md5;
    (void)md5.update(text);
    return md5.hex();
}

}  // namespace

TEST(LocalTree, ReadsOnlyRegularFilesThatResolveInsideItsDirectory) {
    ScratchDir scratch;
    const fs::path root = scratch.path() / "mirror";
    writeFile(root / "QAB/1.4/rhel8/x86_64/a.rpm", "package a");
    writeFile(root / "QAB/1.4/shared/b.rpm", "package b");
    writeFile(scratch.path() / "outside.rpm", "outside");
    // A link whose target lies inside the mirror is read through: the cases expect inside.rpm to
    // yield b.rpm's content.
    fs::create_symlink(root / "QAB/1.4/shared/b.rpm", root / "QAB/1.4/rhel8/x86_64/inside.rpm");
    // The relative target climbs five levels from x86_64 (to rhel8, 1.4, QAB, mirror, then the
    // scratch directory, where outside.rpm lies), so the link resolves outside the tree.
    fs::create_symlink("../../../../../outside.rpm", root / "QAB/1.4/rhel8/x86_64/escape.rpm");
    // A directory with a package's name, to be refused as not a regular file.
    fs::create_directories(root / "QAB/1.4/dir.rpm");
    // A list larger than the limit: a sparse file, so the test writes no 64 MiB.
    writeFile(root / "QAB/1.4/md5.txt", "");
    // One byte past the limit is the smallest size that must be refused.
    fs::resize_file(root / "QAB/1.4/md5.txt", kMaxLocalListSize + 1);

    auto tree = LocalTree::open("file://" + root.string() + "/");
    ASSERT_TRUE(tree) << tree.error().text;
    const std::string base = "file://" + root.string();
    EXPECT_EQ(tree->address(), base);

    const struct {
        std::string path;
        std::string content;  // empty: refused with `error` in the message
        std::string error;
    } cases[] = {
        {"QAB/1.4/rhel8/x86_64/a.rpm", "package a", ""},
        {"QAB/1.4/rhel8/x86_64/inside.rpm", "package b", ""},
        {"QAB/1.4/rhel8/x86_64/missing.rpm", "", "open QAB/1.4/rhel8/x86_64/missing.rpm: "},
        {"QAB/1.4/rhel8/x86_64/escape.rpm", "", "escape.rpm resolves outside the mirror"},
        {"QAB/1.4/../../outside.rpm", "", "refused path QAB/1.4/../../outside.rpm"},
        {"QAB/1.4/dir.rpm", "", "QAB/1.4/dir.rpm is not a regular file"},
        {"QAB/1.4/md5.txt", "", "QAB/1.4/md5.txt is larger than 67108864 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The copy is removed before each case, so the check that a refused read leaves no file
        // sees only this case's result.
        const std::string local = (scratch.path() / "copy").string();
        fs::remove(local);
        auto digest = tree->copyOut(base + "/" + c.path, local, nullptr, {});
        // sizeOf is asked for the same path and must refuse or answer exactly where copyOut does.
        auto size = tree->sizeOf(base + "/" + c.path);
        if (c.content.empty()) {
            ASSERT_FALSE(digest);
            EXPECT_NE(digest.error().message().find(c.error), std::string::npos)
                << digest.error().message();
            EXPECT_FALSE(size);
            EXPECT_FALSE(fs::exists(local));
        } else {
            ASSERT_TRUE(digest) << digest.error().message();
            EXPECT_EQ(*digest, md5Of(c.content));
            EXPECT_EQ(testsupport::readFile(local), c.content);
            ASSERT_TRUE(size);
            EXPECT_EQ(*size, static_cast<std::int64_t>(c.content.size()));
        }
    }
}

TEST(LocalTree, RefusesAddressesThatNameNoUsableDirectory) {
    ScratchDir scratch;
    writeFile(scratch.path() / "file", "x");
    // A regular file, a missing path, the file system root bare and as a URL, and a file URL whose
    // path is not absolute: none names a directory the tree may serve.
    for (const std::string& address :
         {(scratch.path() / "file").string(), (scratch.path() / "missing").string(),
          std::string("/"), std::string("file:///"), std::string("file://relative/dir")}) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(LocalTree::open(address));
    }
    // isLocalAddress goes by form alone: an absolute path or a file URL is local, a network URL or
    // a relative path is not.
    EXPECT_TRUE(isLocalAddress("/media/mirror"));
    EXPECT_TRUE(isLocalAddress("file:///media/mirror"));
    EXPECT_FALSE(isLocalAddress("https://mirror.example/linuxrepo"));
    EXPECT_FALSE(isLocalAddress("media/mirror"));
}

TEST(LocalTree, AFetcherWithATreeReadsItAndNeverTheNetwork) {
    ScratchDir scratch;
    const fs::path root = scratch.path() / "mirror";
    writeFile(root / "QAB/1.4/latest.txt", "rhel8/x86_64/a.rpm\n");
    // Opened from a bare path, without the file scheme; the fetcher's addresses below are bare
    // paths too.
    auto tree = LocalTree::open(root.string());
    ASSERT_TRUE(tree);
    // Any request would go to a proxy that answers nothing.
    HttpSettings settings;
    // Both proxies are set, so neither an https nor an http request could reach an answer.
    settings.httpsProxy = "http://127.0.0.1:9";
    settings.httpProxy = "http://127.0.0.1:9";
    HttpClient http(settings);
    StdConsole console;
    testsupport::RecordingClock clock;
    const Fetcher fetcher(http, console, clock, FetchPolicy{}, nullptr, nullptr, &*tree);

    const std::string local = (scratch.path() / "latest.txt").string();
    auto digest = fetcher.downloadFile(local, root.string() + "/QAB/1.4/latest.txt");
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(*digest, md5Of("rhel8/x86_64/a.rpm\n"));
    auto size = fetcher.remoteFileSize(root.string() + "/QAB/1.4/latest.txt");
    ASSERT_TRUE(size);
    // 19 is the length of rhel8/x86_64/a.rpm (18 characters) plus its line feed.
    EXPECT_EQ(*size, 19);

    // An address that is not under the tree is refused rather than fetched over the network.
    auto outside = fetcher.downloadFile(local, "https://origin.example/linuxrepo/QAB/1.4/md5.txt");
    ASSERT_FALSE(outside);
    EXPECT_NE(outside.error().text.find("lies outside the mirror"), std::string::npos);
    // No waits were recorded, so the refusal was not retried.
    EXPECT_TRUE(clock.waits().empty());
}
