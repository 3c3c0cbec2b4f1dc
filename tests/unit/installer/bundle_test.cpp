/*
 * Tests the installer bundle writer. bundlePackages takes named files from the run's temp
 * directory, or from a package's cache entry, adds an md5sum.txt listing their digests, and writes
 * a gzip-compressed tar either to a path or to a ByteSink. createArchive, createMD5SumFile and
 * calculataeMd5 are also tested on their own. The Bundle fixture lays out work, out and out/tmp123
 * under a scratch root and starts each test in the work directory. It hands the writers a
 * BuildContext built from its settings, selection, dirs, package table and buffered console.
 * Results are checked with external gzip, GNU tar, bsdtar, python3 and sha256sum.
 */
#include "installer/bundle.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "support/corpus_fixture.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"
#include "util/clock.hpp"
#include "util/console.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::md5sumOf;
using testsupport::randomBytes;
using testsupport::readFile;
using testsupport::run;
using testsupport::splitLines;
using testsupport::writeFile;

// Expected wherever an empty file is checksummed, as for vantrel.xml and serdef.dat below.
constexpr const char* kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";
// Deliberately not the digest of the file's content: proves the table is used, not the disk.
constexpr const char* kRepoDigest = "0123456789abcdef0123456789abcdef";

class Bundle : public ::testing::Test {
  protected:
    // Starting in the work directory lets tests check that bundlePackages returns there after
    // working inside the temp directory. TearDown restores the process directory so later tests
    // are unaffected.
    void SetUp() override {
        startDir_ = fs::current_path();
        dirs.workDir = (root / "work").string();
        dirs.outDir = (root / "out").string();
        dirs.tempDir = (root / "out" / "tmp123").string();
        fs::create_directories(dirs.workDir);
        fs::create_directories(dirs.tempDir);
        fs::current_path(dirs.workDir);
    }
    void TearDown() override { fs::current_path(startDir_); }

    fs::path temp(const std::string& name) const { return fs::path(dirs.tempDir) / name; }

    // The table key is the filename plus -pkg, never the filename itself. A writer that finds the
    // digest must therefore match the package's filename field, not the key.
    void addPackage(const std::string& platform, const std::string& filename,
                    const std::string& md5) {
        auto pkg = std::make_shared<Package>();
        pkg->name = filename + "-pkg";
        pkg->filename = filename;
        pkg->md5sum = md5;
        packageTable[platform][pkg->name] = pkg;
    }

    // Unpacks the bundle into a fresh directory and returns it.
    fs::path unpack(const std::string& name) {
        const fs::path out = root / name;
        fs::create_directories(out);
        // EXPECT rather than ASSERT, so the directory is still returned and a bad extraction shows
        // up as failing reads in the caller.
        auto r = run({"tar", "-xzf", temp("packages.tgz").string(), "-C", out.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        return out;
    }

    // Returns the build's parts as the bundle writers take them.
    BuildContext build() {
        // Built fresh on each call, so settings changed earlier in a test, such as verbose or
        // sourceDate, reach that call.
        return BuildContext{settings, selection, dirs, packageTable, console, systemClock()};
    }

    testsupport::ScratchDir root;
    Settings settings;
    Selection selection;
    RunDirs dirs;
    PackageTable packageTable;
    BufferConsole console;

  private:
    fs::path startDir_;
};

}  // namespace

TEST_F(Bundle, HoldsTheListedFilesInOrderThenTheirChecksumList) {
    const std::string pkg = randomBytes(700 * 1024, 1);
    writeFile(temp("a.rpm"), pkg);
    writeFile(temp("manifest"), "product_id=ZAVI\n");
    writeFile(temp("vantrel.xml"), "");
    // On disk the file has only owner read and write, yet every member is listed below as
    // -rw-r-----, so member modes do not follow the files.
    fs::permissions(temp("a.rpm"), fs::perms::owner_read | fs::perms::owner_write);
    // The table digest is not the file's real MD5, so the a.rpm line in md5sum.txt can only have
    // come from the table.
    addPackage("rhel8", "a.rpm", kRepoDigest);

    // With no source date, the gzip header time must fall between these two whole-second clock
    // readings.
    const auto before = static_cast<std::uint32_t>(std::time(nullptr));
    ASSERT_TRUE(bundlePackages(build(), temp("packages.tgz").string(),
                               {"a.rpm", "manifest", "vantrel.xml"}));
    const auto after = static_cast<std::uint32_t>(std::time(nullptr));

    EXPECT_EQ(fs::current_path(), fs::path(dirs.workDir));
    EXPECT_FALSE(fs::exists(temp("md5sum.txt")));

    // The gzip header that the payload scan looks for.
    const std::string gz = readFile(temp("packages.tgz"));
    ASSERT_GT(gz.size(), 22u);
    EXPECT_EQ(gz.substr(0, 4), std::string("\x1f\x8b\x08\x08", 4));
    std::uint32_t mtime = 0;
    // Bytes 4 to 7 hold the gzip time little-endian; looping from index 3 down shifts byte 7 in
    // first, so it ends up most significant.
    for (int i = 3; i >= 0; --i) mtime = (mtime << 8) | static_cast<unsigned char>(gz[4 + i]);
    EXPECT_GE(mtime, before);
    EXPECT_LE(mtime, after);
    // The two bytes at 8 and 9 are followed by the stored name package.tar, null-terminated.
    EXPECT_EQ(gz.substr(8, 14), std::string("\x00\x03package.tar\x00", 14));
    auto tested = run({"gzip", "-t", temp("packages.tgz").string()});
    EXPECT_EQ(tested.status, 0) << tested.err;

    // Members carry the current user's and group's names, so the expected listing prefix is built
    // from the process ids.
    const std::string owner =
        std::string(getpwuid(getuid())->pw_name) + "/" + getgrgid(getgid())->gr_name;
    auto gnu = run({"tar", "-tzvf", temp("packages.tgz").string()});
    ASSERT_EQ(gnu.status, 0) << gnu.err;
    const auto listed = splitLines(gnu.out);
    ASSERT_EQ(listed.size(), 4u) << gnu.out;
    const char* names[] = {"a.rpm", "manifest", "vantrel.xml", "md5sum.txt"};
    for (std::size_t i = 0; i < 4; ++i) {
        // rfind at position 0 acts as a starts-with check. Members must appear in the given order,
        // with md5sum.txt appended last.
        EXPECT_EQ(listed[i].rfind("-rw-r----- " + owner + " ", 0), 0u) << listed[i];
        EXPECT_TRUE(listed[i].ends_with(std::string(" ") + names[i])) << listed[i];
    }
    auto bsd = run({"bsdtar", "-tzf", temp("packages.tgz").string()});
    EXPECT_EQ(bsd.out, "a.rpm\nmanifest\nvantrel.xml\nmd5sum.txt\n") << bsd.err;

    const fs::path out = unpack("x");
    // Compared with == inside EXPECT_TRUE, so a mismatch is reported without printing 700 KiB of
    // bytes.
    EXPECT_TRUE(readFile(out / "a.rpm") == pkg);
    EXPECT_EQ(readFile(out / "md5sum.txt"), std::string(kRepoDigest) + " a.rpm\n" +
                                                md5sumOf(temp("manifest")) + " manifest\n" +
                                                kEmptyMd5 + " vantrel.xml\n");
}

// Packages of every kind of data, an empty one among them, each spanning parallel blocks of
// the gzip writer, come back whole from three independent readers.
TEST_F(Bundle, EveryKindOfPackageComesBackFromGnuTarBsdtarAndPythonTarfile) {
    std::vector<std::string> names;
    for (const auto kind : testsupport::allCorpora()) {
        names.push_back("kind" + std::to_string(names.size()) + ".rpm");
        // 1536 KiB plus 77 bytes is not a multiple of 512, so each member ends in a partly filled
        // tar block.
        writeFile(temp(names.back()), testsupport::corpusBytes(kind, 1536 * 1024 + 77));
    }
    names.push_back("empty.rpm");
    writeFile(temp("empty.rpm"), "");
    ASSERT_TRUE(bundlePackages(build(), temp("packages.tgz").string(), names));

    auto tested = run({"gzip", "-t", temp("packages.tgz").string()});
    EXPECT_EQ(tested.status, 0) << tested.err;
    const fs::path gnu = unpack("gnu");
    const fs::path bsd = root / "bsd";
    fs::create_directories(bsd);
    auto bsdtar = run({"bsdtar", "-xzf", temp("packages.tgz").string(), "-C", bsd.string()});
    EXPECT_EQ(bsdtar.status, 0) << bsdtar.err;
    const fs::path py = root / "py";
    // Python's tarfile takes the GNU access and change times for a ustar name prefix, so the
    // members are written out under their last name element.
    fs::create_directories(py);
    auto tarfile = run({"python3", "-c",
                        "import os, sys, tarfile\n"
                        "with tarfile.open(sys.argv[1], 'r:gz') as t:\n"
                        "    for m in t:\n"
                        "        with open(os.path.join(sys.argv[2], os.path.basename(m.name)),"
                        " 'wb') as f: f.write(t.extractfile(m).read())",
                        temp("packages.tgz").string(), py.string()});
    EXPECT_EQ(tarfile.status, 0) << tarfile.err;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string original = readFile(temp(name));
        // Each of the three extractions must reproduce every source file exactly, the empty one
        // included.
        for (const auto& dir : {gnu, bsd, py}) EXPECT_TRUE(readFile(dir / name) == original) << dir;
    }
}

TEST_F(Bundle, ListsAFileGivenTwiceAsTwoMembersAndTwoLines) {
    writeFile(temp("manifest"), "m\n");
    ASSERT_TRUE(bundlePackages(build(), temp("packages.tgz").string(), {"manifest", "manifest"}));
    auto bsd = run({"bsdtar", "-tzf", temp("packages.tgz").string()});
    // Duplicates are neither merged nor rejected; each occurrence becomes its own member and its
    // own md5sum.txt line, in order.
    EXPECT_EQ(bsd.out, "manifest\nmanifest\nmd5sum.txt\n") << bsd.err;
    const std::string line = md5sumOf(temp("manifest")) + " manifest\n";
    EXPECT_EQ(readFile(unpack("x") / "md5sum.txt"), line + line);
}

TEST_F(Bundle, ReplacesAnEarlierBundleAndChecksumListButNotTheWorkDirsOwn) {
    writeFile(temp("packages.tgz"), "old bundle");
    writeFile(temp("md5sum.txt"), "ffffffffffffffffffffffffffffffff stale.rpm\n");
    writeFile(fs::path(dirs.workDir) / "md5sum.txt", "keep me\n");
    writeFile(temp("serdef.dat"), "");
    // The old bundle and the stale temp md5sum.txt are replaced, not appended to, and md5sum.txt
    // is gone from the temp directory afterwards. The untouched work-directory copy shows the list
    // is written only in the temp directory.
    ASSERT_TRUE(bundlePackages(build(), temp("packages.tgz").string(), {"serdef.dat"}));
    EXPECT_EQ(readFile(unpack("x") / "md5sum.txt"), std::string(kEmptyMd5) + " serdef.dat\n");
    EXPECT_FALSE(fs::exists(temp("md5sum.txt")));
    EXPECT_EQ(readFile(fs::path(dirs.workDir) / "md5sum.txt"), "keep me\n");
    EXPECT_EQ(fs::current_path(), fs::path(dirs.workDir));
}

TEST_F(Bundle, PrintsTheFileListAndSuccessWhenVerbose) {
    writeFile(temp("a.rpm"), "a");
    writeFile(temp("manifest"), "m");
    settings.level.verbose = true;
    ASSERT_TRUE(bundlePackages(build(), temp("packages.tgz").string(), {"a.rpm", "manifest"}));
    EXPECT_EQ(console.out(),
              "Files to bundle (tgz): [a.rpm manifest]\nArchive created successfully\n");
}

TEST_F(Bundle, EndsTheRunWithALogLineMessageOnFailure) {
    writeFile(temp("manifest"), "m");
    struct Case {
        std::vector<std::string> names;
        std::string bundlePath;
        std::string message;
    };
    const std::string noDir = (root / "gone" / "packages.tgz").string();
    // A missing package gives a fixed message without a cause. A bundle path in an absent
    // directory gives the open error with path and errno text. Both end the run as a log line.
    const Case cases[] = {
        {{"manifest", "missing.rpm"},
         temp("packages.tgz").string(),
         "Error creating md5sum for bundle"},
        {{"manifest"},
         noDir,
         "Error creating archive: open " + noDir + ": no such file or directory"},
    };
    for (const auto& c : cases) {
        // Each case restarts from the work directory, so the second does not depend on where the
        // first failure left the process.
        fs::current_path(dirs.workDir);
        auto bundled = bundlePackages(build(), c.bundlePath, c.names);
        ASSERT_FALSE(bundled) << "no failure for " << c.message;
        EXPECT_EQ(bundled.error().text, c.message);
        EXPECT_EQ(bundled.error().ending, Ending::LogLine);
    }
}

// The temporary directory can vanish under a run (an interrupt's clean-up removes it while the
// main flow goes on): the names must not be taken from the caller's directory instead.
TEST_F(Bundle, LeavesTheCallersDirectoryAloneWhenTheTemporaryDirectoryIsGone) {
    const fs::path work(dirs.workDir);
    writeFile(work / "md5sum.txt", "the user's own list\n");
    writeFile(work / "a.rpm", "a file of the user's");
    // With the temp directory gone, the chdir into it fails before any name is resolved.
    fs::remove_all(dirs.tempDir);
    auto bundled = bundlePackages(build(), temp("packages.tgz").string(), {"a.rpm"});
    ASSERT_FALSE(bundled) << "no failure";
    EXPECT_EQ(bundled.error().text,
              "Error creating archive: chdir " + dirs.tempDir + ": no such file or directory");
    EXPECT_EQ(bundled.error().ending, Ending::LogLine);
    EXPECT_EQ(fs::current_path(), work);
    EXPECT_EQ(readFile(work / "md5sum.txt"), "the user's own list\n");
    EXPECT_EQ(readFile(work / "a.rpm"), "a file of the user's");
    // Exactly the two files written above remain: no bundle, checksum list or other file appeared
    // in the work directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 2);
}

// The bundle written onto a sink (the rest of an installer's file) is the bundle file's; the
// error of a sink that fails is passed on as it is, with the same clean-up.
TEST_F(Bundle, OntoASinkIsTheBundleFileByteForByteAndFailsLikeIt) {
    // A fixed source date makes the path run and the sink run byte-identical even if they fall in
    // different seconds.
    settings.sourceDate = 1700000000;
    writeFile(temp("a.rpm"), randomBytes(300 * 1024, 5));
    writeFile(temp("manifest"), "m");
    const std::vector<std::string> names{"a.rpm", "manifest"};
    ASSERT_TRUE(bundlePackages(build(), temp("packages.tgz").string(), names));

    struct Collect : ByteSink {
        std::string bytes;
        Status write(std::string_view b) override {
            bytes.append(b);
            return {};
        }
    } collected;
    // Passing a MemberDigests map asks for each member's SHA-256, keyed by name. It is compared
    // with the first 64 hex characters of sha256sum's output.
    MemberDigests sha256;
    ASSERT_TRUE(bundlePackages(build(), collected, names, &sha256));
    EXPECT_TRUE(collected.bytes == readFile(temp("packages.tgz")));
    EXPECT_EQ(sha256["a.rpm"], run({"sha256sum", temp("a.rpm").string()}).out.substr(0, 64));

    struct Full : ByteSink {
        Status write(std::string_view) override {
            return fail("write /x/LinuxInstaller: no space left on device");
        }
    } full;
    auto bundled = bundlePackages(build(), full, names);
    ASSERT_FALSE(bundled);
    EXPECT_EQ(bundled.error().text, "write /x/LinuxInstaller: no space left on device");
    // A sink failure ends as a fatal line, unlike the log-line ending of the file-path failures,
    // but the directory and md5sum.txt clean-up still happen.
    EXPECT_EQ(bundled.error().ending, Ending::FatalLine);
    EXPECT_EQ(fs::current_path(), fs::path(dirs.workDir));
    EXPECT_FALSE(fs::exists(temp("md5sum.txt")));
}

// A package whose record names a cache entry is read from there, under its listed
// name, as the copy it stands for: owned by this process, with the time it is bundled, and
// listed in md5sum.txt with its digest; nothing is read from the temporary directory.
TEST_F(Bundle, TakesAPackageFromItsCacheEntryAsACopyMadeNowWouldBe) {
    const fs::path entry = root / "cache" / "entry";
    fs::create_directories(entry.parent_path());
    const std::string pkg = randomBytes(200 * 1024, 9);
    writeFile(entry, pkg);
    // Gives the entry an old timestamp; the listing below must not show it, because the member
    // carries the time of bundling.
    auto touched = run({"touch", "-t", "200001010000", entry.string()});
    ASSERT_EQ(touched.status, 0) << touched.err;
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);  // an entry of another user
    }
    // The table digest matches the entry. cacheEntry is then set by looking the record up under
    // its -pkg key.
    addPackage("rhel8", "a.rpm", md5sumOf(entry));
    packageTable["rhel8"]["a.rpm-pkg"]->cacheEntry = entry.string();
    writeFile(temp("manifest"), "m");

    ASSERT_TRUE(bundlePackages(build(), temp("packages.tgz").string(), {"a.rpm", "manifest"}));
    // a.rpm never existed in the temp directory, so success shows the bytes came from the cache
    // entry.
    EXPECT_FALSE(fs::exists(temp("a.rpm")));
    const fs::path out = unpack("x");
    EXPECT_TRUE(readFile(out / "a.rpm") == pkg);
    EXPECT_EQ(readFile(out / "md5sum.txt"),
              md5sumOf(entry) + " a.rpm\n" + md5sumOf(temp("manifest")) + " manifest\n");
    const std::string owner =
        std::string(getpwuid(getuid())->pw_name) + "/" + getgrgid(getgid())->gr_name;
    auto listed = run({"tar", "--full-time", "-tzvf", temp("packages.tgz").string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The owner is the current user even when, running as root, the entry was handed to another
    // user.
    EXPECT_EQ(listed.out.rfind("-rw-r----- " + owner + " ", 0), 0u) << listed.out;
    EXPECT_EQ(listed.out.find(" 2000-01-01 "), std::string::npos) << listed.out;

    // An entry that no longer has its digest fails the member, once its bytes are written.
    writeFile(entry, randomBytes(200 * 1024, 10));
    // createArchive resolves names against the current directory, so the test moves into the temp
    // directory first.
    fs::current_path(dirs.tempDir);
    auto changed = createArchive(build(), {"a.rpm"}, temp("p.tgz").string());
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text,
              "cache entry " + entry.string() + " no longer matches its digest");
}

TEST_F(Bundle, ReportsArchiveErrorsFromMembersAndFromAFullDisk) {
    fs::current_path(dirs.tempDir);
    writeFile(temp("manifest"), randomBytes(300 * 1024, 2));
    fs::create_directory(temp("adir"));
    struct Case {
        std::vector<std::string> names;
        std::string archive;
        std::string error;
    };
    // These errors have no prefix. A missing member gives the open error with its relative name, a
    // directory is rejected as not a regular file, and /dev/full fails on write with no space
    // left.
    const Case cases[] = {
        {{"manifest", "nothere"},
         temp("p1.tgz").string(),
         "open nothere: no such file or directory"},
        {{"adir"}, temp("p2.tgz").string(), "archive adir: not a regular file"},
        {{"manifest"}, "/dev/full", "write /dev/full: no space left on device"},
    };
    for (const auto& c : cases) {
        auto st = createArchive(build(), c.names, c.archive);
        ASSERT_FALSE(st) << c.error;
        EXPECT_EQ(st.error().text, c.error);
    }
}

TEST_F(Bundle, TakesPackageDigestsFromTheTableByExactFilenameOnly) {
    fs::current_path(dirs.tempDir);
    fs::create_directory(temp("sub"));
    writeFile(temp("a.rpm"), "package a");
    writeFile(temp("sub/a.rpm"), "another a");
    writeFile(temp("b.rpm"), "package b");
    writeFile(temp("c.rpm"), "package c");
    addPackage("rhel8", "a.rpm", kRepoDigest);
    addPackage("ubuntu22", "b.rpm", "");  // no repository digest: computed from disk
    struct Case {
        std::string path;
        std::string expectedLine;
    };
    // Lookup uses the exact path given, so sub/a.rpm misses the a.rpm record and gets its disk
    // digest, yet every line names only the base name. An empty table digest and an absent record
    // both fall back to the disk.
    const Case cases[] = {
        {"a.rpm", std::string(kRepoDigest) + " a.rpm"},
        {"sub/a.rpm", md5sumOf(temp("sub/a.rpm")) + " a.rpm"},
        {"b.rpm", md5sumOf(temp("b.rpm")) + " b.rpm"},
        {"c.rpm", md5sumOf(temp("c.rpm")) + " c.rpm"},
    };
    std::vector<std::string> paths;
    std::string expected;
    for (const auto& c : cases) {
        paths.push_back(c.path);
        expected += c.expectedLine + "\n";
    }
    // Relative names resolve against the temp directory made current above, and sums is written
    // there.
    ASSERT_TRUE(createMD5SumFile(build(), paths, "sums"));
    EXPECT_EQ(readFile(temp("sums")), expected);
}

TEST_F(Bundle, AppendsToAnExistingChecksumFile) {
    const fs::path sums = fs::path(dirs.outDir) / "MD5SUMS";
    writeFile(sums, "11111111111111111111111111111111 one\n22222222222222222222222222222222 two\n");
    const fs::path installer = fs::path(dirs.outDir) / "rhel8_x86_64_14.3RU9_202401021304";
    writeFile(installer, randomBytes(100000, 3));
    ASSERT_TRUE(createMD5SumFile(build(), {installer.string()}, sums.string()));
    const auto got = splitLines(readFile(sums));
    // The two existing lines stay, and one line is added that names the installer by file name
    // only, not its full path.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "11111111111111111111111111111111 one");
    EXPECT_EQ(got[2], md5sumOf(installer) + " " + installer.filename().string());
}

TEST_F(Bundle, ChecksumFileErrorsNameThePathAndCause) {
    writeFile(temp("m"), "m");
    const std::string noDir = (root / "gone" / "MD5SUMS").string();
    // A link planted under the checksum file's name, to a file the user can write.
    writeFile(root / "victim", "untouched\n");
    const std::string planted = (root / "MD5SUMS").string();
    fs::create_symlink(root / "victim", planted);
    struct Case {
        std::string path;
        std::string checksumPath;
        std::string error;
    };
    // An open failure is wrapped with the checksum path. A digest failure gives only Calculating
    // md5 of and the path. A write failure names the file and its cause. A link at the checksum
    // path is refused, not followed.
    const Case cases[] = {
        {temp("m").string(), noDir,
         "Error create md5 file " + noDir + ": open " + noDir + ": no such file or directory"},
        {temp("absent").string(), temp("sums").string(),
         "Calculating md5 of " + temp("absent").string()},
        {temp("m").string(), "/dev/full", "Writing to /dev/full: no space left on device"},
        {temp("m").string(), planted,
         "Error create md5 file " + planted + ": " + planted +
             " is a symbolic link; it is not followed"},
    };
    for (const auto& c : cases) {
        auto st = createMD5SumFile(build(), {c.path}, c.checksumPath);
        ASSERT_FALSE(st) << c.error;
        EXPECT_EQ(st.error().text, c.error);
    }
    // Because the link was refused, its target's content is unchanged.
    EXPECT_EQ(readFile(root / "victim"), "untouched\n");
}

TEST_F(Bundle, CalculatesMd5OfFilesOfAnySize) {
    writeFile(temp("empty"), "");
    writeFile(temp("abc"), "abc");
    writeFile(temp("big"), randomBytes(600 * 1024 + 1, 4));
    // Covers an empty file, a three-byte file and one just over 600 KiB.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", kEmptyMd5},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"big", md5sumOf(temp("big"))},
    };
    for (const auto& [name, digest] : cases) {
        auto got = calculataeMd5(temp(name).string());
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(*got, digest) << name;
    }
    auto missing = calculataeMd5(temp("none").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text,
              "open " + temp("none").string() + ": no such file or directory");

    // Without a console no progress line is printed; given one, calculataeMd5 writes Calculating
    // md5 of and the path.
    EXPECT_EQ(console.out(), "");
    ASSERT_TRUE(calculataeMd5(temp("abc").string(), &console));
    EXPECT_EQ(console.out(), "Calculating md5 of " + temp("abc").string() + "\n");
}

TEST_F(Bundle, WithASourceDateIsTheSameWhateverTheFilesTimesAndCarriesOnlyThatTime) {
    constexpr std::int64_t kDate = 1700000000;
    settings.sourceDate = kDate;
    writeFile(temp("a.rpm"), randomBytes(600 * 1024, 7));
    writeFile(temp("manifest"), "product_id=ZAVI\n");
    const std::vector<std::string> names{"a.rpm", "manifest"};
    std::vector<std::string> bundles;
    // Both passes give the files a different on-disk time, yet the two bundles must match byte for
    // byte.
    for (const char* stamp : {"200001010000", "203001010000"}) {
        for (const auto& name : names) {
            auto touched = run({"touch", "-t", stamp, temp(name).string()});
            ASSERT_EQ(touched.status, 0) << touched.err;
        }
        ASSERT_TRUE(bundlePackages(build(), temp("packages.tgz").string(), names));
        bundles.push_back(readFile(temp("packages.tgz")));
    }
    EXPECT_TRUE(bundles[0] == bundles[1]) << "two bundles of the same files differ";

    const std::string& gz = bundles[0];
    std::uint32_t mtime = 0;
    for (int i = 3; i >= 0; --i) mtime = (mtime << 8) | static_cast<unsigned char>(gz[4 + i]);
    EXPECT_EQ(mtime, kDate);

    // Every member header: owner and group 0 without names, the three times the source date.
    auto tar = run({"sh", "-c", "gzip -dc \"$0\"", temp("packages.tgz").string()});
    ASSERT_EQ(tar.status, 0) << tar.err;
    char octal[16];
    // Eleven zero-padded octal digits plus a NUL fill the 12-byte tar time field.
    std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(kDate));
    const std::string time = std::string(octal) + '\0';
    std::size_t offset = 0;
    for (const char* member : {"a.rpm", "manifest", "md5sum.txt"}) {
        SCOPED_TRACE(member);
        ASSERT_LE(offset + 512, tar.out.size());
        const std::string h = tar.out.substr(offset, 512);
        EXPECT_EQ(h.substr(0, std::strlen(member) + 1), std::string(member) + '\0');
        // Offsets follow the tar header layout: 108 and 116 are the 8-byte uid and gid, 124 the
        // size, 136 the modification time, 265 the 32-byte user and group names, and 345 and 357
        // the GNU access and change times.
        EXPECT_EQ(h.substr(108, 16), std::string("0000000\0"
                                                 "0000000\0",
                                                 16));
        EXPECT_EQ(h.substr(265, 64), std::string(64, '\0'));
        EXPECT_EQ(h.substr(136, 12), time);
        EXPECT_EQ(h.substr(345, 12), time);
        EXPECT_EQ(h.substr(357, 12), time);
        const std::uint64_t size = std::stoull(h.substr(124, 11), nullptr, 8);
        // A 512-byte header plus the data rounded up to 512. The 16-byte manifest takes 512 + 512
        // = 1024, and a.rpm's 614400 bytes, exactly 1200 blocks, take 512 + 614400.
        offset += 512 + (size + 511) / 512 * 512;
    }
}
