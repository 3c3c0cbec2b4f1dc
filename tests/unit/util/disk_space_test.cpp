/*
 * Tests freeSpaceFor. It reports free bytes for a path, the path actually measured, and whether
 * the path exists and is a directory. A missing path, however deep, is measured at the nearest
 * existing ancestor, and a trailing slash is dropped from the measured path. The expected byte
 * count comes from statvfs on the scratch directory.
 */
#include "util/disk_space.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "support/process.hpp"

namespace fs = std::filesystem;
using testsupport::ScratchDir;

TEST(FreeSpace, MeasuresThePathOrTheDirectoryThatWouldHoldIt) {
    ScratchDir dir;
    testsupport::writeFile(dir / "file", "x");
    const std::string base = dir.path().string();
    const struct {
        std::string path, measuredAt;
        bool exists, isDirectory;
    } cases[] = {
        {base, base, true, true},
        {base + "/", base, true, true},
        {base + "/file", base + "/file", true, false},
        {base + "/missing", base, false, false},
        {base + "/missing/deeper/still", base, false, false},
    };
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(base.c_str(), &fs), 0);
    // Blocks available to unprivileged users times the fragment size. The cast makes the
    // multiplication 64-bit; e.g. 1,000,000 blocks of 4096 bytes give 4,096,000,000 bytes.
    const std::uint64_t expected = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto space = freeSpaceFor(c.path);
        ASSERT_TRUE(space) << space.error().text;
        EXPECT_EQ(space->measuredAt, c.measuredAt);
        EXPECT_EQ(space->exists, c.exists);
        EXPECT_EQ(space->isDirectory, c.isDirectory);
        // Other writers share the file system: allow what they may have used meanwhile.
        EXPECT_NEAR(static_cast<double>(space->bytes), static_cast<double>(expected), 64e6);
    }
    // A path below a regular file cannot be created at all, so it fails with stat's error instead
    // of being measured at the file.
    auto below = freeSpaceFor(base + "/file/below");
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().text, "stat " + base + "/file/below: not a directory");
}
