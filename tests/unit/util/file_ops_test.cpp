// copyFile and appendToFile on real files: contents, truncation, links, irregular sources,
// missing paths and write failures.
#include "util/file_ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using testsupport::randomBytes;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

// The destination starts at 500000 bytes and the source has 300000, so unless copyFile truncates,
// 200000 trailing 'x' bytes would remain and the content check would fail. The digest passed in
// must end up equal to md5sum of the source, so every copied byte has to be fed to it.
TEST(CopyFile, CopiesEveryByteOverALongerDestination) {
    ScratchDir dir;
    std::string content = randomBytes(300000, 4);
    writeFile(dir / "src", content);
    writeFile(dir / "dst", std::string(500000, 'x'));

    Md5 digest;
    auto copied = copyFile((dir / "src").string(), (dir / "dst").string(), &digest);

    ASSERT_TRUE(copied) << copied.error().text;
    // The returned count is the number of bytes copied from the source, not the old size of the
    // destination.
    EXPECT_EQ(*copied, 300000);
    EXPECT_EQ(readFile(dir / "dst"), content);
    EXPECT_EQ(digest.hex(), testsupport::md5sumOf(dir / "src"));
}

// An empty source still creates the destination. A symbolic link source is followed, and the copy
// is a regular file holding the target's bytes: "linked content" is 6 + 1 + 7 = 14 bytes.
TEST(CopyFile, CopiesAnEmptyFileAndTheTargetOfASymbolicLink) {
    ScratchDir dir;
    writeFile(dir / "empty", "");
    writeFile(dir / "real", "linked content");
    fs::create_symlink(dir / "real", dir / "link");

    auto empty = copyFile((dir / "empty").string(), (dir / "empty-copy").string());
    ASSERT_TRUE(empty) << empty.error().text;
    EXPECT_EQ(*empty, 0);
    EXPECT_EQ(readFile(dir / "empty-copy"), "");

    auto linked = copyFile((dir / "link").string(), (dir / "link-copy").string());
    ASSERT_TRUE(linked) << linked.error().text;
    EXPECT_EQ(*linked, 14);
    EXPECT_FALSE(fs::is_symlink(dir / "link-copy"));
    EXPECT_EQ(readFile(dir / "link-copy"), "linked content");
}

// A directory, a FIFO, a symbolic link to a directory and the character device /dev/null all get
// the same refusal. Because dst must not exist after any attempt, the type check happens before
// the destination is opened.
TEST(CopyFile, RefusesSourcesThatAreNotRegularFilesAndCreatesNothing) {
    ScratchDir dir;
    fs::create_directory(dir / "a-dir");
    ASSERT_EQ(::mkfifo((dir / "a-fifo").c_str(), 0600), 0);
    fs::create_directory_symlink(dir / "a-dir", dir / "dir-link");
    for (std::string src : {(dir / "a-dir").string(), (dir / "a-fifo").string(),
                            (dir / "dir-link").string(), std::string("/dev/null")}) {
        SCOPED_TRACE(src);
        auto copied = copyFile(src, (dir / "dst").string());
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().text, src + " is not a regular file");
        EXPECT_FALSE(fs::exists(dir / "dst"));
    }
}

// Each error reads "<operation> <path>: <lowercase system message>". The dangling link fails at
// stat under the link's own path, so stat follows links. /dev/full fails only when written, with
// ENOSPC.
TEST(CopyFile, ReportsSystemErrorsWithOperationAndPath) {
    ScratchDir dir;
    writeFile(dir / "src", randomBytes(10000));
    fs::create_symlink(dir / "gone", dir / "dangling");
    const std::string src = (dir / "src").string();
    struct Case {
        std::string from;
        std::string to;
        std::string text;
    };
    const Case cases[] = {
        {(dir / "missing").string(), (dir / "dst").string(),
         "stat " + (dir / "missing").string() + ": no such file or directory"},
        {(dir / "dangling").string(), (dir / "dst").string(),
         "stat " + (dir / "dangling").string() + ": no such file or directory"},
        {src, (dir / "no-dir/dst").string(),
         "open " + (dir / "no-dir/dst").string() + ": no such file or directory"},
        {src, "/dev/full", "write /dev/full: no space left on device"},
        {src, src, src + " and " + src + " are the same file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto copied = copyFile(c.from, c.to);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().text, c.text);
    }
    // No case created dst. The file stays the same size after the same-file case, so copying a
    // file onto itself is refused before anything truncates it.
    EXPECT_FALSE(fs::exists(dir / "dst"));
    EXPECT_EQ(fs::file_size(dir / "src"), 10000u);
}

// Root ignores permission bits, so the open would succeed and the test would prove nothing. The
// destination keeps "keep me", which shows the source is opened before the destination is opened
// for truncation.
TEST(CopyFile, UnreadableSourceLeavesTheDestinationUntouched) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    ScratchDir dir;
    writeFile(dir / "src", "secret");
    fs::permissions(dir / "src", fs::perms::none);
    writeFile(dir / "dst", "keep me");

    auto copied = copyFile((dir / "src").string(), (dir / "dst").string());

    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().text, "open " + (dir / "src").string() + ": permission denied");
    EXPECT_EQ(readFile(dir / "dst"), "keep me");
}

// 8193 is two full 4096-byte buffers plus one byte. 4096 is exactly one buffer, and 0 + 0 appends
// nothing to nothing.
TEST(AppendToFile, AddsTheWholeSourceAfterTheTarget) {
    struct Case {
        std::size_t targetSize;
        std::size_t sourceSize;
    };
    // Sizes around the 4096-byte buffers.
    const Case cases[] = {{0, 0}, {5, 0}, {0, 5000}, {3, 4096}, {1, 8193}, {10000, 123457}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.targetSize) + " + " + std::to_string(c.sourceSize));
        // Each case gets its own scratch directory, so no file from an earlier size pair carries
        // over.
        ScratchDir dir;
        std::string target = randomBytes(c.targetSize, 1);
        std::string source = randomBytes(c.sourceSize, 2);
        writeFile(dir / "target", target);
        writeFile(dir / "source", source);

        auto st = appendToFile((dir / "source").string(), (dir / "target").string());

        ASSERT_TRUE(st) << st.error().text;
        EXPECT_EQ(readFile(dir / "target"), target + source);
        // Appending only reads the source and leaves it unchanged.
        EXPECT_EQ(readFile(dir / "source"), source);
    }
}

// A pipe cannot be copied inside the kernel: its bytes go through the buffers instead.
TEST(AppendToFile, TakesASourceTheKernelCannotCopy) {
    ScratchDir dir;
    const std::string content = randomBytes(60000, 3);  // fits the pipe's buffer
    writeFile(dir / "target", "head");
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The same thread writes everything before any read happens, so the whole write must finish in
    // one call. The assert rejects a short write.
    ASSERT_EQ(::write(ends[1], content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    ::close(ends[1]);

    // The write end is already closed, so reading through this path to the read end reaches end of
    // file after the 60000 bytes.
    auto st = appendToFile("/proc/self/fd/" + std::to_string(ends[0]), (dir / "target").string());
    ::close(ends[0]);

    ASSERT_TRUE(st) << st.error().text;
    // Comparing with == inside EXPECT_TRUE avoids printing two 60000-byte strings on a mismatch.
    EXPECT_TRUE(readFile(dir / "target") == "head" + content);
}

// A missing target and a missing source give the same generic message. The target is opened
// without being created, so "absent" never appears.
TEST(AppendToFile, MissingPathsAreRefusedWithoutCreatingTheTarget) {
    ScratchDir dir;
    writeFile(dir / "source", "data");
    writeFile(dir / "target", "keep");

    auto noTarget = appendToFile((dir / "source").string(), (dir / "absent").string());
    ASSERT_FALSE(noTarget);
    EXPECT_EQ(noTarget.error().text, "Error opening files for append");
    EXPECT_FALSE(fs::exists(dir / "absent"));

    auto noSource = appendToFile((dir / "absent").string(), (dir / "target").string());
    ASSERT_FALSE(noSource);
    EXPECT_EQ(noSource.error().text, "Error opening files for append");
    EXPECT_EQ(readFile(dir / "target"), "keep");
}

// A directory as target fails when it is opened. A directory as source opens but fails on its
// first read. /dev/full fails with ENOSPC on write. In none of these cases is anything written to
// "target", which keeps "keep".
TEST(AppendToFile, ReportsSystemErrorsWithOperationAndPath) {
    ScratchDir dir;
    writeFile(dir / "source", randomBytes(9000));
    writeFile(dir / "target", "keep");
    fs::create_directory(dir / "a-dir");
    const std::string source = (dir / "source").string();
    const std::string aDir = (dir / "a-dir").string();
    struct Case {
        std::string from;
        std::string to;
        std::string text;
    };
    const Case cases[] = {
        {source, aDir, "open " + aDir + ": is a directory"},
        {aDir, (dir / "target").string(), "read " + aDir + ": is a directory"},
        {source, "/dev/full", "write /dev/full: no space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto st = appendToFile(c.from, c.to);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, c.text);
    }
    EXPECT_EQ(readFile(dir / "target"), "keep");
}

}  // namespace
