// The download cache on disk: entries that are used only after they hash to their name, damaged
// or planted ones removed, partial files held by one run at a time, the trim, and sizes.
#include "net/file_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using testsupport::md5Hex;
using testsupport::randomBytes;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

// Each test gets a fresh scratch directory with a cache opened at its "cache" subdirectory. Every
// warning the cache reports is appended to `warnings` in order, so tests can compare the exact
// text.
class Cache : public ::testing::Test {
  protected:
    Cache() {
        auto opened =
            FileCache::open((dir.path() / "cache").string(),
                            [this](const std::string& text) { warnings.push_back(text); });
        // If opening fails, `cache` stays null and the failure message carries the cache's error
        // text.
        EXPECT_TRUE(opened) << opened.error().text;
        if (opened) cache = *opened;
    }
    // Entries are sharded by the first two hex characters of their digest, so a digest "ab12…"
    // lives at cache/md5/ab/ab12….
    fs::path entry(const std::string& digest) const {
        return dir.path() / "cache/md5" / digest.substr(0, 2) / digest;
    }
    // Puts bytes into the cache under digest the way a run does: a complete, verified fetch.
    void store(const std::string& digest, const std::string& bytes) {
        // Commit is expected to leave the bytes at entry(digest): later tests check and time-stamp
        // that path directly after store.
        auto partial = cache->claimPartial(digest);
        ASSERT_TRUE(partial);
        // The validator is an arbitrary quoted tag, and the recorded length equals the byte count,
        // so the partial is complete once the append finishes.
        ASSERT_TRUE(partial->restart({"\"e\"", static_cast<std::int64_t>(bytes.size())}));
        ASSERT_TRUE(partial->append(bytes));
        partial->commit();
    }

    // Declared before `cache`, so the directory exists when the constructor opens the cache and
    // outlives the cache on destruction.
    ScratchDir dir;
    std::shared_ptr<FileCache> cache;
    std::vector<std::string> warnings;
};

}  // namespace

TEST_F(Cache, UsesAnEntryOnlyWhenItHashesToItsName) {
    const std::string good = randomBytes(100000, 41);
    const std::string digest = md5Hex(good);
    const fs::path out = dir.path() / "out";
    struct Case {
        std::string what;
        std::function<void()> damage;
        bool used;
        std::string warning;  // the start of the warning, empty for none
    };
    // All cases run in order on one fixture, each starting from an emptied md5 directory so no
    // case sees another's entry.
    const Case cases[] = {
        {"a missing entry is a miss", [&] {}, false, ""},
        {"a good entry is used", [&] { store(digest, good); }, true, ""},
        {"an entry with a changed byte is removed",
         [&] {
             std::string bad = good;
             // Flipping one bit keeps the size at 100000, so only hashing the content can reject
             // this entry.
             bad[5000] ^= 1;
             writeFile(entry(digest), bad);
         },
         false, "cache entry " + entry(digest).string() + " does not match its digest; removed"},
        {"a truncated entry is removed", [&] { writeFile(entry(digest), good.substr(0, 60000)); },
         false, "cache entry " + entry(digest).string() + " does not match its digest; removed"},
        {"a symbolic link is removed, its target left alone",
         [&] {
             writeFile(dir.path() / "elsewhere", good);
             fs::create_directories(entry(digest).parent_path());
             // The link's target holds the correct bytes, so even an entry that would hash right
             // is refused when it is a link.
             fs::create_symlink(dir.path() / "elsewhere", entry(digest));
         },
         false, "cache entry " + entry(digest).string() + " is a symbolic link; removed"},
        {"a directory is not used", [&] { fs::create_directories(entry(digest)); }, false,
         "cache entry " + entry(digest).string() + " is not a regular file; not used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Iterating cache/md5 would throw if it were missing, so open must create it before the
        // first case stores anything.
        for (const auto& sub : fs::directory_iterator(dir.path() / "cache/md5"))
            fs::remove_all(sub.path());
        fs::remove(out);
        warnings.clear();
        c.damage();

        // A damaged or absent entry is reported as a successful call returning false (a miss), not
        // as an error.
        auto used = cache->copyOut(digest, out.string(), nullptr);

        ASSERT_TRUE(used) << used.error().text;
        EXPECT_EQ(*used, c.used);
        // On a miss the output path must not exist, so bytes copied from a bad entry before the
        // check are not left behind.
        EXPECT_EQ(fs::exists(out), c.used) << "no unverified copy is left";
        if (c.used) {
            EXPECT_TRUE(readFile(out) == good);
        }
        ASSERT_EQ(warnings.size(), c.warning.empty() ? 0u : 1u);
        if (!c.warning.empty()) {
            EXPECT_EQ(warnings[0], c.warning);
        }
        // symlink_status checks the link itself rather than its target. The directory case is
        // excluded because a directory is reported as not used but is left in place.
        if (!c.used && !c.warning.empty() && c.what.find("directory") == std::string::npos) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(entry(digest)))) << "removed";
        }
    }
    // The symlink case removed only the link; the file it pointed at still holds its original
    // bytes.
    EXPECT_TRUE(readFile(dir.path() / "elsewhere") == good);
}

TEST_F(Cache, NamesThatAreNoDigestNeverReachTheDisk) {
    // The rejected names are a path that climbs out of the cache, 32 hex digits with uppercase
    // letters, a too-short name and 32 non-hex letters.
    for (const std::string& name :
         {std::string("../../etc/passwd"), std::string("ABCDEF0123456789abcdef0123456789"),
          std::string("abc"), std::string(32, 'g')}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(FileCache::isDigest(name));
        auto used = cache->copyOut(name, (dir.path() / "out").string(), nullptr);
        ASSERT_TRUE(used);
        EXPECT_FALSE(*used);
        // Besides being a miss for copyOut, an invalid name cannot be claimed as a partial either.
        EXPECT_EQ(cache->claimPartial(name), nullptr);
    }
}

TEST_F(Cache, APartialFileBelongsToOneRunAtATimeAndKeepsItsRecord) {
    const std::string digest = md5Hex("whole file");
    {
        auto first = cache->claimPartial(digest);
        ASSERT_TRUE(first);
        // A never-seen digest starts empty, with a record that cannot be resumed.
        EXPECT_EQ(first->size(), 0);
        EXPECT_FALSE(first->meta().resumable());
        // The record promises 10 bytes, but only the 5 of "whole" are written, leaving the partial
        // incomplete.
        ASSERT_TRUE(first->restart({"\"etag-1\"", 10}));
        ASSERT_TRUE(first->append("whole"));
        // Another run (another open file description) cannot take it meanwhile.
        auto other = FileCache::open((dir.path() / "cache").string(), nullptr);
        ASSERT_TRUE(other);
        // The claim still held by `first` makes this second cache's claim return null.
        EXPECT_EQ((*other)->claimPartial(digest), nullptr);
    }
    // `first` was destroyed at the closing brace without commit; that released the claim but kept
    // both the bytes and the record.
    auto again = cache->claimPartial(digest);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 5);
    EXPECT_EQ(again->meta().validator, "\"etag-1\"");
    EXPECT_EQ(again->meta().length, 10);
    std::string held;
    // readAll streams the held bytes through the callback in chunks; returning a default Status
    // lets it continue.
    ASSERT_TRUE(again->readAll([&](std::string_view chunk) -> Status {
        held.append(chunk);
        return {};
    }));
    EXPECT_EQ(held, "whole");
    // discard removes both the data file and its .meta record, as the two checks after it confirm.
    again->discard();
    EXPECT_FALSE(fs::exists(dir.path() / "cache/partial" / digest));
    EXPECT_FALSE(fs::exists(dir.path() / "cache/partial" / (digest + ".meta")));
}

TEST_F(Cache, TrimRemovesTheLeastRecentlyUsedEntriesFirst) {
    const auto now = fs::file_time_type::clock::now();
    std::vector<std::string> digests;
    for (int i = 0; i < 4; ++i) {
        const std::string bytes = randomBytes(1000, 50 + i);
        digests.push_back(md5Hex(bytes));
        store(digests.back(), bytes);
        // Modification time is the recency trim uses: entries 0 to 3 are 10, 9, 8 and 7 hours old.
        fs::last_write_time(entry(digests.back()), now - std::chrono::hours(10 - i));
    }
    // Using the oldest entry makes it the most recent.
    ASSERT_TRUE(cache->copyOut(digests[0], (dir.path() / "out").string(), nullptr).value());

    // The four entries total 4000 bytes. Removing the oldest first, entry 1 (9h) leaves 3000 and
    // entry 2 (8h) leaves 2000, which is within 2500, so 0 and 3 stay.
    cache->trim(2500);

    EXPECT_TRUE(fs::exists(entry(digests[0])));
    EXPECT_FALSE(fs::exists(entry(digests[1])));
    EXPECT_FALSE(fs::exists(entry(digests[2])));
    EXPECT_TRUE(fs::exists(entry(digests[3])));
}

// Partial files of killed runs: only those that no run holds and that nobody wrote for a day
// go (with their records); a locked one stays however old, and so does anything not the
// cache's own.
TEST_F(Cache, RemovesPartialFilesThatNoRunHoldsAfterADay) {
    const fs::path partialDir = dir.path() / "cache/partial";
    const auto now = fs::file_time_type::clock::now();
    // 25 hours is just past the one-day age limit for partial files.
    const auto old = now - std::chrono::hours(25);
    const std::string oldFree = md5Hex("old, free");
    const std::string oldHeld = md5Hex("old, held");
    const std::string young = md5Hex("young");
    const std::string orphan = md5Hex("record alone");
    for (const std::string& digest : {oldFree, oldHeld, young}) {
        // Each claim is released when `partial` goes out of scope, so all three partials end up
        // unheld until `held` below.
        auto partial = cache->claimPartial(digest);
        ASSERT_TRUE(partial);
        ASSERT_TRUE(partial->restart({"\"e\"", 100}));
        ASSERT_TRUE(partial->append("some bytes"));
    }
    // A record with no data file beside it is removed once old.
    writeFile(partialDir / (orphan + ".meta"), "validator \"e\"\nlength 5\n");
    writeFile(partialDir / "notes.txt", "not the cache's");
    // An old temporary record name is expected among the removed files, while notes.txt is kept.
    writeFile(partialDir / ".x.meta.tmp1.0", "");
    fs::create_directory(partialDir / (md5Hex("a directory")));
    // `young` and its record are not back-dated, so they keep the current time and stay.
    for (const std::string& name :
         {oldFree, oldFree + ".meta", oldHeld, oldHeld + ".meta", orphan + ".meta",
          std::string("notes.txt"), std::string(".x.meta.tmp1.0"), md5Hex("a directory")})
        fs::last_write_time(partialDir / name, old);
    auto other = FileCache::open((dir.path() / "cache").string(), nullptr);
    ASSERT_TRUE(other);
    // A second instance's claim stands in for a live run, so its old files must survive the sweep.
    auto held = (*other)->claimPartial(oldHeld);  // another run's, in use
    ASSERT_TRUE(held);

    // removeStalePartials returns the full paths of what it removed, in no guaranteed order, hence
    // the sorting.
    std::vector<std::string> removed = cache->removeStalePartials();

    std::sort(removed.begin(), removed.end());
    std::vector<std::string> expected;
    for (const std::string& name :
         {oldFree, oldFree + ".meta", orphan + ".meta", std::string(".x.meta.tmp1.0")})
        expected.push_back((partialDir / name).string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    for (const std::string& name : {oldHeld, oldHeld + ".meta", young, young + ".meta",
                                    std::string("notes.txt"), md5Hex("a directory")})
        EXPECT_TRUE(fs::exists(partialDir / name)) << name;
    // The held partial's 10 bytes are intact after the sweep.
    EXPECT_EQ(held->size(), 10);
}

TEST(CacheOpen, ADirectoryThatCannotBeMadeIsAnError) {
    ScratchDir dir;
    writeFile(dir.path() / "file", "not a directory");
    // "file" is a regular file, so no directory can be made beneath it; the error must name the
    // path.
    auto opened = FileCache::open((dir.path() / "file/cache").string(), nullptr);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().text.find((dir.path() / "file/cache").string()), std::string::npos)
        << opened.error().text;
}

TEST(ByteSize, ReadsDigitsWithAPowerOf1024Suffix) {
    const std::vector<std::pair<std::string, std::int64_t>> good = {
        {"0", 0},     {"1000000", 1000000}, {"20G", 20LL << 30}, {"512m", 512LL << 20},
        {"3k", 3072}, {"2T", 2LL << 40},
    };
    for (const auto& [text, value] : good) {
        auto size = parseByteSize(text);
        ASSERT_TRUE(size) << text;
        EXPECT_EQ(*size, value) << text;
    }
    // Rejected inputs cover an empty string, a bare suffix, a sign, a fraction, a two-letter
    // suffix, a space, and 9999999999T, whose value exceeds the int64 range.
    for (const std::string text : {"", "G", "-1", "1.5G", "20GB", "9999999999T", "12 G"})
        EXPECT_FALSE(parseByteSize(text)) << text;
}

// A partial file that is a hard link (to a file outside the cache, say) or that another user
// owns is never resumed or written: the claim starts a fresh file of its own under the name,
// and the other file keeps its bytes.
TEST_F(Cache, APartialFileWithOtherLinksOrAnotherOwnerIsReplacedNotWritten) {
    const std::string digest = md5Hex("the package");
    const fs::path partial = dir.path() / "cache/partial" / digest;
    const fs::path outside = dir.path() / "victim";
    const struct {
        const char* what;
        bool linked;
    } cases[] = {{"a hard link", true}, {"another owner", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(outside, "precious");
        if (c.linked) {
            // The partial path then shares its inode with `outside`, giving it a link count of 2.
            fs::create_hard_link(outside, partial);
        } else {
            writeFile(partial, "precious");
            // Without root the test is skipped here, after the hard-link case has already run.
            if (::geteuid() != 0) GTEST_SKIP() << "a file of another owner needs root";
            ASSERT_EQ(::chown(partial.c_str(), ::geteuid() + 1, ::getegid()), 0);
        }
        // A matching record is written, so only the link or owner check can stop the partial being
        // resumed.
        writeFile(dir.path() / "cache/partial" / (digest + ".meta"),
                  "validator \"e\"\nlength 11\n");
        {
            auto claimed = cache->claimPartial(digest);
            ASSERT_TRUE(claimed);
            // Size 0 shows the existing bytes were not taken over despite the record.
            EXPECT_EQ(claimed->size(), 0);
            ASSERT_TRUE(claimed->restart({"\"e\"", 11}));
            ASSERT_TRUE(claimed->append("the package"));
        }
        EXPECT_EQ(readFile(outside), "precious");
        struct stat st {};
        ASSERT_EQ(::stat(partial.c_str(), &st), 0);
        // One link and our own uid show the claim made a new file under the name instead of
        // writing through the old one.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(readFile(partial), "the package");
        // Both files are removed so the next case starts from nothing.
        fs::remove(partial);
        fs::remove(outside);
    }
}

// An entry whose size is not the repository's, and any failure while copying an entry out
// (here: a full disk under the local file), are misses that leave the fetch to the network,
// never the run's end; a miss leaves no local file behind.
TEST_F(Cache, AnEntryOfTheWrongSizeOrACopyThatFailsIsAMiss) {
    const std::string bytes = randomBytes(5000, 9);
    const std::string digest = md5Hex(bytes);
    store(digest, bytes);
    const std::string local = (dir.path() / "local.rpm").string();
    const std::string full = (dir.path() / "full.rpm").string();  // a full disk
    // Writes to /dev/full fail with a no-space error, so copying through this link fails partway.
    fs::create_symlink("/dev/full", full);
    const auto none = [](std::int64_t) {};
    const struct {
        const char* what;
        std::string target;
        std::int64_t size;
        bool hit;
    } cases[] = {
        {"the repository's size", local, 5000, true},
        {"no size known", local, -1, true},
        {"another size", local, 4 * 1024 * 1024, false},
        {"a full disk", full, 5000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(local);
        // The fourth argument is the expected size; the callback ignores its int64 argument.
        auto hit = cache->copyOut(digest, c.target, none, c.size);
        ASSERT_TRUE(hit) << hit.error().text;
        EXPECT_EQ(*hit, c.hit);
        // Only the ordinary target is checked for leftovers; the full-disk target is the link
        // itself.
        if (c.target == local) {
            EXPECT_EQ(fs::exists(local), c.hit);
        }
    }
    // Neither a size mismatch nor a failed copy removes the entry, since its content still matches
    // its digest.
    EXPECT_TRUE(fs::exists(entry(digest)));  // the entry itself is good
}
