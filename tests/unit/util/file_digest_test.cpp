// Whole-file digests taken from the reads of another walk over the file.
#include "util/file_digest.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/test_server.hpp"
#include "util/fd_io.hpp"

using testsupport::ScratchDir;
using testsupport::writeFile;

// However the reads overlap, repeat or skip bytes, each byte counts once and in file order:
// the digests equal those of reading the file by itself.
TEST(FileDigestTap, TakesTheFilesDigestsFromReadsThatOverlapOrLeaveGaps) {
    ScratchDir dir;
    const std::string path = (dir / "file").string();
    const std::string data = testsupport::randomBytes(700000, 3);
    writeFile(path, data);
    using Reads = std::vector<std::pair<std::int64_t, std::int64_t>>;  // offset, length
    const struct {
        const char* label;
        Reads reads;
    } cases[] = {
        {"none: finish reads it all", {}},
        {"in order, back to back", {{0, 300000}, {300000, 400000}}},
        {"overlapping and repeated", {{0, 1000}, {500, 2000}, {0, 2500}, {2400, 697600}}},
        {"gaps before and between", {{10, 100}, {5000, 10}, {600000, 50000}}},
        {"a read behind the taken bytes", {{0, 90000}, {20000, 10}, {90000, 100}}},
    };
    const std::string md5 = *md5OfFile(path);
    const std::string sha256 = *sha256OfFile(path);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FileDigestTap both(fd.get(), FileDigestKinds{true, true});
        FileDigestTap md5Only(fd.get(), FileDigestKinds{true, false});
        for (const auto& [offset, length] : c.reads) {
            both.observe(offset, data.data() + offset, static_cast<std::size_t>(length));
            md5Only.observe(offset, data.data() + offset, static_cast<std::size_t>(length));
        }
        const auto size = static_cast<std::int64_t>(data.size());
        const Result<FileDigests> taken = both.finish(size);
        ASSERT_TRUE(taken) << taken.error().text;
        EXPECT_EQ(taken->md5, md5);
        EXPECT_EQ(taken->sha256, sha256);
        const Result<FileDigests> onlyMd5 = md5Only.finish(size);
        ASSERT_TRUE(onlyMd5) << onlyMd5.error().text;
        EXPECT_EQ(onlyMd5->md5, md5);
        EXPECT_EQ(onlyMd5->sha256, "");
    }
}

// The digests are of the file the reads saw: a file longer than the size the walk read to is
// refused, so that the caller digests it by itself.
TEST(FileDigestTap, RefusesAFileThatGrewBeyondTheSizeItWasReadTo) {
    ScratchDir dir;
    const std::string path = (dir / "file").string();
    writeFile(path, "0123456789");
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    FileDigestTap tap(fd.get(), FileDigestKinds{true, false});
    tap.observe(0, "01234", 5);
    EXPECT_FALSE(tap.finish(5));
}

// Reads larger than the digest threads hold at once, one read of the whole file or many small
// ones without a pause: each byte still counts once and in order. A tap dropped before finish
// stops its threads.
TEST(FileDigestTap, HandsReadsOfAnySizeToItsThreadsInOrder) {
    ScratchDir dir;
    const std::string path = (dir / "file").string();
    const std::string data = testsupport::randomBytes(3 * 1024 * 1024 + 5, 7);
    writeFile(path, data);
    const std::string md5 = *md5OfFile(path);
    const std::string sha256 = *sha256OfFile(path);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    const auto size = static_cast<std::int64_t>(data.size());
    const struct {
        const char* label;
        std::size_t piece;
    } cases[] = {{"one read of the whole file", data.size()},
                 {"reads of 4 KiB back to back", 4096},
                 {"reads of 100000 bytes back to back", 100000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FileDigestTap tap(fd.get(), FileDigestKinds{true, true});
        for (std::size_t at = 0; at < data.size(); at += c.piece)
            tap.observe(static_cast<std::int64_t>(at), data.data() + at,
                        std::min(c.piece, data.size() - at));
        const Result<FileDigests> taken = tap.finish(size);
        ASSERT_TRUE(taken) << taken.error().text;
        EXPECT_EQ(taken->md5, md5);
        EXPECT_EQ(taken->sha256, sha256);
    }
    FileDigestTap dropped(fd.get(), FileDigestKinds{true, true});
    dropped.observe(0, data.data(), data.size());
}
