// Tar extraction: archives from several writers, confinement to the destination, hostile and
// damaged archives, and manifest detection.
#include "repack/tar_extract.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/tar_fixture.hpp"
#include "util/byte_source.hpp"
#include "util/console.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;
namespace tar = testsupport::tar;

namespace {

// What a directory tree holds, entry by entry: kind, permission bits and content or target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keys are paths relative to root, and the ordered map makes two snapshots compare equal
    // whatever order the directory walk visits entries in.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path rel = it->path().lexically_relative(root);
        // symlink_status records a link as a link instead of what it points to, and the iterator's
        // default options leave linked directories unwalked.
        const fs::file_status st = it->symlink_status();
        if (fs::is_symlink(st)) {
            out[rel.string()] = "link -> " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(st)) {
            out[rel.string()] = "dir";
        } else {
            char mode[8];
            // Only the nine read, write and execute bits are printed, as three octal digits, so a
            // file made with 0750 shows as 750.
            std::snprintf(mode, sizeof mode, "%03o",
                          static_cast<unsigned>(st.permissions()) & 0777);
            std::string content = readFile(it->path());
            if (content.size() > 64) {
                // Large contents compare by size and an FNV-1a digest, to keep failure output
                // short.
                std::uint64_t h = 1469598103934665603ull;
                for (const char c : content)
                    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
                content = std::to_string(content.size()) + " bytes, digest " + std::to_string(h);
            }
            out[rel.string()] = "file " + std::string(mode) + " " + content;
        }
    }
    return out;
}

// Extracts into scratch/dest beside a sibling scratch/outside that holds one sentinel file, so a
// test can show that nothing landed outside the destination.
class TarExtract : public ::testing::Test {
  protected:
    // Runs before each test, and the sentinel is the baseline that expectOutsideUntouched compares
    // against.
    void SetUp() override {
        fs::create_directory(dest());
        writeFile(scratch_ / "outside" / "sentinel", "untouched");
    }
    fs::path dest() const { return scratch_ / "dest"; }
    fs::path outside() const { return scratch_ / "outside"; }
    // Builds the report at call time, so a test that sets verbose_ before calling gets that
    // setting.
    Status untar(const std::string& bytes) {
        MemorySource source(bytes);
        return extractTar(report(), dest().string(), source);
    }
    // Everything outside the destination is as the test set it up.
    void expectOutsideUntouched() {
        EXPECT_EQ(snapshot(outside()),
                  (std::map<std::string, std::string>{{"sentinel", "file 644 untouched"}}));
        // scratch/x is where an entry named ../x would land from the destination, and scratch/pwn
        // is checked the same way.
        EXPECT_FALSE(fs::exists(scratch_ / "x"));
        EXPECT_FALSE(fs::exists(scratch_ / "pwn"));
    }
    // The exact message extractTar gives when it refuses an entry, naming the entry as the archive
    // spelled it.
    std::string refusal(const std::string& name) const {
        return "Refusing tar entry \"" + name + "\": it would be written outside the destination";
    }
    // Returns where extraction tells what it does: standard output, verbose when asked.
    ExtractReport report() { return ExtractReport{console_, verbose_}; }
    StdConsole console_;
    // Read each time report() is built, so tests can flip it between extractions.
    bool verbose_ = false;
    ScratchDir scratch_;
};

// ---- archives from real writers ----

enum class Tier { kV7, kUstar, kFull };

// Builds root/pkg with what every writer of the tier can store: a small file, an empty one, an
// executable with mode 0750, a large binary in nested directories and a relative symlink. Higher
// tiers add names that only their formats can hold.
void makeSourceTree(const fs::path& root, Tier tier) {
    const fs::path pkg = root / "pkg";
    writeFile(pkg / "a.txt", "hello\n");
    writeFile(pkg / "empty", "");
    writeFile(pkg / "run.sh", "#!/bin/sh\necho run\n");
    fs::permissions(pkg / "run.sh", fs::perms(0750));
    std::string binary;
    // A linear congruential generator, keeping the top byte of each step, gives 70000 bytes: 136
    // full 512-byte blocks plus 368 bytes, so the last block needs 144 bytes of padding. The
    // content is also over 64 bytes, so snapshot compares it by digest.
    std::uint32_t x = 12345;
    for (int i = 0; i < 70000; ++i) {
        x = x * 1103515245u + 12345u;
        binary += static_cast<char>(x >> 24);
    }
    writeFile(pkg / "sub" / "b.bin", binary);
    writeFile(pkg / "sub" / "deep" / "c.txt", "deep\n");
    fs::create_symlink("a.txt", pkg / "link");
    // The v7 format has no prefix field and keeps names to 100 bytes, so its tree stops here.
    if (tier == Tier::kV7) return;
    // Longer than 100 bytes, but splittable into a ustar prefix and name.
    writeFile(pkg / std::string(90, 'd') / (std::string(90, 'e') + ".txt"), "prefixed\n");
    if (tier == Tier::kUstar) return;
    // A single 124-byte element cannot be split across prefix and name, and a 150-byte link target
    // is longer than the 100-byte link field, so these need GNU long-name records or pax headers.
    writeFile(pkg / (std::string(120, 'n') + ".txt"), "long name\n");
    fs::create_symlink(std::string(150, 't'), pkg / "longlink");
}

// One archive writer: the label for the trace, the tree tier its format can hold, and the command
// line to run.
struct Writer {
    const char* label;
    Tier tier;
    std::vector<std::string> argv;  // "OUT" stands for the archive path
};

TEST_F(TarExtract, UnpacksArchivesOfEveryWriterAndFormatToTheSameTree) {
    // Under python3 -c, sys.argv[1] is the name of the format constant and sys.argv[2] the archive
    // path. t.add('pkg') adds the tree recursively, relative to the working directory.
    const std::string py =
        "import sys, tarfile\n"
        "with tarfile.open(sys.argv[2], 'w', format=getattr(tarfile, sys.argv[1])) as t:\n"
        "    t.add('pkg')\n";
    const Writer writers[] = {
        {"GNU tar, gnu format", Tier::kFull, {"tar", "--format=gnu", "-cf", "OUT", "pkg"}},
        {"GNU tar, posix format", Tier::kFull, {"tar", "--format=posix", "-cf", "OUT", "pkg"}},
        {"GNU tar, ustar format", Tier::kUstar, {"tar", "--format=ustar", "-cf", "OUT", "pkg"}},
        {"GNU tar, v7 format", Tier::kV7, {"tar", "--format=v7", "-cf", "OUT", "pkg"}},
        {"bsdtar, default format", Tier::kFull, {"bsdtar", "-cf", "OUT", "pkg"}},
        {"bsdtar, ustar format", Tier::kUstar, {"bsdtar", "--format=ustar", "-cf", "OUT", "pkg"}},
        {"python tarfile, gnu format", Tier::kFull, {"python3", "-c", py, "GNU_FORMAT", "OUT"}},
        {"python tarfile, pax format", Tier::kFull, {"python3", "-c", py, "PAX_FORMAT", "OUT"}},
        {"python tarfile, ustar format",
         Tier::kUstar,
         {"python3", "-c", py, "USTAR_FORMAT", "OUT"}},
    };
    int n = 0;
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.label);
        // Each writer gets its own w0, w1 and so on, so trees and archives of earlier writers
        // cannot mix in.
        const fs::path work = scratch_ / ("w" + std::to_string(n++));
        const fs::path src = work / "src";
        const fs::path out = work / "out";
        fs::create_directories(out);
        makeSourceTree(src, w.tier);
        std::vector<std::string> argv = w.argv;
        for (std::string& a : argv)
            if (a == "OUT") a = (work / "archive.tar").string();
        testsupport::ProcessOptions opts;
        // Running in src makes every member name start with pkg/, the same relative layout that
        // snapshot(src) sees.
        opts.cwd = src;
        const testsupport::ProcessResult made = testsupport::run(argv, opts);
        // A writer that is not installed or that fails stops the test here, with its standard
        // error shown.
        ASSERT_EQ(made.status, 0) << made.err;

        const std::string archive = readFile(work / "archive.tar");
        MemorySource source(archive);
        const Status st = extractTar(report(), out.string(), source);
        ASSERT_TRUE(st) << st.error().text;
        // Comparing whole snapshots checks names, kinds, modes, contents and link targets in one
        // step.
        EXPECT_EQ(snapshot(out), snapshot(src));
    }
}

// ---- entry types and their rules ----

TEST_F(TarExtract, AppliesTheRulesOfEachEntryType) {
    // d/f is written twice, and the shorter second content must replace the first entirely: a
    // write without truncation would leave "secondversion, longer". old/ has type NUL, the old
    // regular-file type, yet its trailing slash makes it a directory, while old/plain, with the
    // same type and a size of 2, is a file.
    const std::string archive = tar::dir("d/") + tar::member("d/f", "first version, longer") +
                                tar::member("d/f", "second") + tar::member("d/setuid", "x", 04755) +
                                tar::header("old/", '\0') + tar::header("old/plain", '\0', 2) +
                                tar::padded("ok") + tar::symlink("d/l", "f") +
                                tar::dir("deep/er/") + tar::dir("d/f") + tar::endOfArchive();
    const Status st = untar(archive);
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(snapshot(dest()),
              (std::map<std::string, std::string>{
                  {"d", "dir"},
                  {"d/f", "file 644 second"},  // rewritten, and a directory entry left it alone
                  {"d/setuid", "file 755 x"},  // no set-user-id bit
                  {"d/l", "link -> f"},
                  {"old", "dir"},
                  {"old/plain", "file 644 ok"},
                  {"deep", "dir"},  // missing parents of a directory are made
                  {"deep/er", "dir"},
              }));
}

TEST_F(TarExtract, PlacesEntriesThatJumpAroundTheTree) {
    // Each entry starts from where the previous one was written when it lies below it; these
    // leave that directory for a sibling, a parent, the top and back, and climb out with "..".
    const std::string archive =
        tar::dir("a/b/c/") + tar::member("a/b/c/1", "1") + tar::dir("a/x/") +
        tar::member("a/x/2", "2") + tar::member("a/b/c/3", "3") + tar::member("a/b/4", "4") +
        tar::member("a/b/c/../5", "5") + tar::dir("a/b/c/d/e/") + tar::member("a/b/c/d/e/6", "6") +
        tar::member("7", "7") + tar::member("a/b/c/d/e/../../8", "8") + tar::endOfArchive();
    const Status st = untar(archive);
    ASSERT_TRUE(st) << st.error().text;
    // The dotted names resolve before placing: a/b/c/../5 lands in a/b and a/b/c/d/e/../../8 in
    // a/b/c, while 7 at the top sits beside a.
    EXPECT_EQ(snapshot(dest()), (std::map<std::string, std::string>{
                                    {"7", "file 644 7"},
                                    {"a", "dir"},
                                    {"a/b", "dir"},
                                    {"a/b/4", "file 644 4"},
                                    {"a/b/5", "file 644 5"},
                                    {"a/b/c", "dir"},
                                    {"a/b/c/1", "file 644 1"},
                                    {"a/b/c/3", "file 644 3"},
                                    {"a/b/c/8", "file 644 8"},
                                    {"a/b/c/d", "dir"},
                                    {"a/b/c/d/e", "dir"},
                                    {"a/b/c/d/e/6", "file 644 6"},
                                    {"a/x", "dir"},
                                    {"a/x/2", "file 644 2"},
                                }));
}

// Zero bytes, the end-of-archive marker and a single zero block all count as an empty archive.
TEST_F(TarExtract, TakesAnEmptyStreamForAnEmptyArchiveAndRejectsOtherData) {
    EXPECT_TRUE(untar(""));
    EXPECT_TRUE(untar(tar::endOfArchive()));
    EXPECT_TRUE(untar(std::string(512, '\0')));

    // This text is shorter than one 512-byte block, so reading the first header runs out of input.
    const Status shortText = untar("just some text\nthat is not an archive\n");
    ASSERT_FALSE(shortText);
    EXPECT_EQ(shortText.error().text, "unexpected EOF");
    // Two thousand bytes fill a whole block, and that block then fails as a header.
    const Status longText = untar(std::string(2000, 'x'));
    ASSERT_FALSE(longText);
    EXPECT_EQ(longText.error().text, "tar: invalid header");
    // Neither failure leaves anything in the destination.
    EXPECT_TRUE(fs::is_empty(dest()));
}

// Only directory entries create missing parents. A file entry whose directory does not exist stops
// extraction, so later is never written while first stays.
TEST_F(TarExtract, FailsForAFileWhoseDirectoryIsMissingAndKeepsEarlierEntries) {
    const Status st = untar(tar::member("first", "1") + tar::member("a/b", "2") +
                            tar::member("later", "3") + tar::endOfArchive());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "open " + (dest() / "a/b").string() + ": no such file or directory");
    EXPECT_EQ(snapshot(dest()), (std::map<std::string, std::string>{{"first", "file 644 1"}}));
}

// The directory entry f/ succeeds without touching the regular file f, and the failure comes only
// when an entry needs f as a directory.
TEST_F(TarExtract, FailsBelowARegularFileThatADirectoryEntryMet) {
    const Status st = untar(tar::member("f", "data") + tar::dir("f/") + tar::member("f/x", "y") +
                            tar::endOfArchive());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "open " + (dest() / "f/x").string() + ": not a directory");
    EXPECT_EQ(readFile(dest() / "f"), "data");
}

// The second entry of the same name cannot be created because the first is already there.
// Extraction carries on, and the only sign of it is a warning printed in verbose mode.
TEST_F(TarExtract, WarnsAboutASymlinkThatCannotBeCreatedOnlyWhenVerbose) {
    const std::string archive =
        tar::symlink("l", "/etc") + tar::symlink("l", "/etc") + tar::endOfArchive();
    const std::string linkPath = (dest() / "l").string();
    for (const bool verbose : {false, true}) {
        // Removing the link first lets the first entry succeed in each round.
        fs::remove(dest() / "l");
        verbose_ = verbose;
        testing::internal::CaptureStdout();
        const Status st = untar(archive);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(st) << st.error().text;
        // The link with an absolute target is kept as written inside the destination, and writes
        // through links are covered by the confinement cases.
        EXPECT_EQ(fs::read_symlink(dest() / "l"), "/etc");
        EXPECT_EQ(out, verbose ? "Warning: Unable to create symlink /etc : symlink /etc " +
                                     linkPath + ": file exists\n"
                               : "");
    }
}

// Hard links, character and block devices, FIFOs, contiguous files, GNU sparse files and pax
// global headers each end extraction with an error that names the type and the entry.
TEST_F(TarExtract, StopsAtEntryTypesItDoesNotUnpack) {
    struct Case {
        std::string archive;
        std::string error;
    } cases[] = {
        {tar::header("h", '1', 0, "a"), "Unknown tar header type 1 in h"},
        {tar::header("c", '3'), "Unknown tar header type 3 in c"},
        {tar::header("b", '4'), "Unknown tar header type 4 in b"},
        {tar::header("p", '6'), "Unknown tar header type 6 in p"},
        {tar::header("k", '7', 3) + tar::padded("abc"), "Unknown tar header type 7 in k"},
        {tar::header("s", 'S', 3) + tar::padded("abc"), "Unknown tar header type S in s"},
        {tar::entry("pax_global_header", 'g', tar::paxRecord("comment", "hi")),
         "Unknown tar header type g in pax_global_header"},
    };
    // The destination is not cleared between cases, so a lone a after each case also shows that no
    // earlier case left an entry and that after was never reached.
    for (const Case& c : cases) {
        const Status st = untar(tar::member("a", "before") + c.archive + tar::member("after", "z") +
                                tar::endOfArchive());
        ASSERT_FALSE(st) << c.error;
        EXPECT_EQ(st.error().text, c.error);
        EXPECT_EQ(snapshot(dest()), (std::map<std::string, std::string>{{"a", "file 644 before"}}))
            << c.error;
    }
}

// ---- confinement ----

TEST_F(TarExtract, RefusesEveryEntryThatWouldLandOutsideTheDestination) {
    // Used as an absolute symlink target that points into the outside directory.
    const std::string out = outside().string();
    struct Case {
        const char* label;
        std::string archive;
        std::string refused;  // the entry named in the error
    } cases[] = {
        {"parent climb", tar::member("../x", "pwn"), "../x"},
        {"climb after a descent", tar::dir("a/") + tar::member("a/../../x", "pwn"), "a/../../x"},
        {"rooted climb", tar::member("/../x", "pwn"), "/../x"},
        {"directory climb", tar::dir("../x/"), "../x/"},
        {"symlink climb", tar::symlink("x", "pwn") + tar::symlink("../x", "pwn"), "../x"},
        {"file through a symlinked directory", tar::symlink("l", out) + tar::member("l/x", "pwn"),
         "l/x"},
        {"file through a relative symlink",
         tar::symlink("l", "../outside") + tar::member("l/x", "pwn"), "l/x"},
        {"directory through a symlink", tar::symlink("l", out) + tar::dir("l/sub/"), "l/sub/"},
        {"symlink through a symlink", tar::symlink("l", out) + tar::symlink("l/x", "pwn"), "l/x"},
        {"file onto a symlink", tar::symlink("f", out + "/sentinel") + tar::member("f", "pwn"),
         "f"},
        {"file onto a dangling symlink", tar::symlink("f", out + "/x") + tar::member("f", "pwn"),
         "f"},
        {"symlink to a directory inside",
         tar::dir("d/") + tar::symlink("in", "d") + tar::member("in/x", "pwn"), "in/x"},
        {"deeper symlink",
         tar::dir("d/") + tar::symlink("d/up", "..") + tar::member("d/up/up/x", "pwn"),
         "d/up/up/x"},
        {"pax path",
         tar::entry("PaxHeader", 'x', tar::paxRecord("path", "../x")) +
             tar::member("harmless", "pwn"),
         "../x"},
        {"GNU long name",
         tar::entry("././@LongLink", 'L', "../../../../x"s + '\0') + tar::member("harmless", "pwn"),
         "../../../../x"},
    };
    // Refusal covers paths through any symlink, not only escaping ones: in points at d inside the
    // destination and in/x is still refused, and d/up points back at the destination, so d/up/up
    // would climb out. For the pax and GNU cases the error names the replacing path, not harmless.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clearing the destination keeps a symlink made in one case from steering the next.
        fs::remove_all(dest());
        fs::create_directory(dest());
        const Status st = untar(c.archive + tar::endOfArchive());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, refusal(c.refused));
        expectOutsideUntouched();
    }
}

// Leading slashes and . elements are dropped rather than refused: /etc/x lands at dest/etc/x and
// //./y at dest/y.
TEST_F(TarExtract, KeepsAbsoluteNamesInsideTheDestination) {
    const Status st = untar(tar::dir("/etc/") + tar::member("/etc/x", "inside") +
                            tar::member("//./y", "too") + tar::endOfArchive());
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(readFile(dest() / "etc" / "x"), "inside");
    EXPECT_EQ(readFile(dest() / "y"), "too");
}

TEST_F(TarExtract, RefusesToWriteIntoAnExistingNamedPipe) {
    // Opening a FIFO for writing blocks until a reader appears, so extraction must refuse the
    // existing pipe instead of opening it.
    ASSERT_EQ(mkfifo((dest() / "fifo").c_str(), 0644), 0);
    const Status st = untar(tar::member("fifo", std::string(200000, 'x')) + tar::endOfArchive());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "open " + (dest() / "fifo").string() + ": not a regular file");
}

// ---- damaged archives ----

TEST_F(TarExtract, ReportsDamagedArchivesWithoutHangingOrCrashing) {
    // Byte 3 lies in the name field, so changing it after the header was built makes the stored
    // checksum disagree.
    std::string flipped = tar::member("a", "data") + tar::endOfArchive();
    flipped[3] ^= 0x20;
    // A leading byte with its top bit set marks a base-256 size, and 0x40 in byte 4, seven bytes
    // from the end, is 2^6 times 2^56.
    std::string base256Huge(12, '\0');
    base256Huge[0] = static_cast<char>(0x80);
    base256Huge[4] = 0x40;  // 2^62 bytes
    // All 0xFF bytes read as -1 in base-256 two's complement.
    std::string base256Negative(12, static_cast<char>(0xFF));
    const std::string big(1000, 'b');
    // The cut cases trim a member of 1000 bytes: at 812 bytes the content is partly there, and at
    // 1512 the content is whole but the padding up to 1536 is missing. The octal size 77777777777
    // is 8589934591 bytes, followed here by only five.
    struct Case {
        const char* label;
        std::string archive;
        std::string error;
    } cases[] = {
        {"header cut short", tar::member("a", "data").substr(0, 300), "unexpected EOF"},
        {"content cut short", tar::member("a", big).substr(0, 812), "unexpected EOF"},
        {"padding cut short", tar::member("a", big).substr(0, 1512), "unexpected EOF"},
        {"checksum mismatch", flipped, "tar: invalid header"},
        {"huge octal size", tar::header("a", '0', 0, "", 0644, "77777777777") + "short",
         "unexpected EOF"},
        {"huge base-256 size", tar::header("a", '0', 0, "", 0644, base256Huge) + "short",
         "unexpected EOF"},
        {"negative base-256 size", tar::header("a", '0', 0, "", 0644, base256Negative),
         "tar: invalid header"},
        {"non-octal size", tar::header("a", '0', 0, "", 0644, "12x45"), "tar: invalid header"},
        {"zero block then data", std::string(512, '\0') + tar::member("a", "data"),
         "tar: invalid header"},
        {"huge pax header", tar::header("PaxHeader", 'x', 0, "", 0644, "77777777777"),
         "tar: header field too long"},
        {"pax header cut short", tar::header("PaxHeader", 'x', 100) + "30 path=x",
         "unexpected EOF"},
        {"pax record without newline", tar::entry("P", 'x', "12 path=abc ") + tar::member("a", ""),
         "tar: invalid header"},
        {"pax record length too long", tar::entry("P", 'x', "99 path=abc\n") + tar::member("a", ""),
         "tar: invalid header"},
        {"pax record length of 19 digits",
         tar::entry("P", 'x', "9999999999999999999 path=abc\n") + tar::member("a", ""),
         "tar: invalid header"},
        {"pax record without key",
         tar::entry("P", 'x', tar::paxRecord("", "v")) + tar::member("a", ""),
         "tar: invalid header"},
        {"pax path with NUL",
         tar::entry("P", 'x', tar::paxRecord("path", "a\0b"s)) + tar::member("a", ""),
         "tar: invalid header"},
        {"pax size not a number",
         tar::entry("P", 'x', tar::paxRecord("size", "-1")) + tar::member("a", ""),
         "tar: invalid header"},
        {"pax size beyond the data",
         tar::entry("P", 'x', tar::paxRecord("size", "999999")) + tar::member("a", "x"),
         "unexpected EOF"},
        {"pax sparse file",
         tar::entry("P", 'x', tar::paxRecord("GNU.sparse.major", "1")) + tar::member("a", "x"),
         "tar: sparse file a is not supported"},
    };
    // A 19-digit pax length is above the largest signed 64-bit value, and a single zero block
    // followed by a header is rejected, unlike a zero block that ends the stream.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dest());
        fs::create_directory(dest());
        const Status st = untar(c.archive);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, c.error);
    }
}

// The seed is fixed, so all 400 rounds repeat on every run. The status is ignored, because damage
// may unpack something or fail anywhere, and only the space outside the destination is checked.
// The archive's d/l link to ../outside lets damaged names try to route later entries through it.
TEST_F(TarExtract, SurvivesRandomlyDamagedArchivesWithoutWritingOutside) {
    const std::string archive =
        tar::dir("d/") +
        tar::entry("P", 'x', tar::paxRecord("path", "d/long-" + std::string(120, 'p'))) +
        tar::member("ignored", std::string(700, 'a')) + tar::symlink("d/l", "../outside") +
        tar::entry("././@LongLink", 'L', "d/" + std::string(150, 'q') + '\0') +
        tar::member("short", "content") + tar::member("d/f", "x", 0600) + tar::endOfArchive();
    std::mt19937 rng(11);
    for (int round = 0; round < 400; ++round) {
        std::string damaged = archive;
        if (round % 4 == 0) {
            // Every fourth round cuts the archive at a random length instead of changing bytes.
            damaged.resize(rng() % damaged.size());
        } else {
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < flips; ++k) {
                // Mostly header bytes: the first block of some entry, where the parsing happens.
                const std::size_t block = (rng() % (damaged.size() / 512)) * 512;
                damaged[block + rng() % 512] = static_cast<char>(rng() & 0xFF);
            }
        }
        fs::remove_all(dest());
        fs::create_directory(dest());
        (void)untar(damaged);
        expectOutsideUntouched();
    }
}

// ---- manifest detection ----

TEST(ManifestFile, RecognisesAManifestByAProxyHostLine) {
    ScratchDir dir;
    // Lines are read up to 65535 bytes: a 65536-byte line ends the reading and hides any later
    // line, and a proxy_host= that starts such a line is not seen either.
    const std::string longLine(65536, 'x');
    const std::string almostLong(65535, 'x');
    struct Case {
        const char* label;
        std::string content;
        bool manifest;
    } cases[] = {
        {"third line, indented", "product_id=X\nproduct_version=1\n  proxy_host=proxy.example\n",
         true},
        {"carriage-return line ends", "a=1\r\nproxy_host=\r\n", true},
        {"last line without line feed", "a=1\nproxy_host=", true},
        {"no such line", "product_id=X\nproxy_port=8080\nproxy_host\n", false},
        {"empty", "", false},
        {"after a line of 65536 bytes", longLine + "\nproxy_host=h\n", false},
        {"inside a line of 65536 bytes", "proxy_host=" + longLine.substr(11) + "\n", false},
        {"after a line of 65535 bytes", almostLong + "\nproxy_host=h\n", true},
    };
    for (const Case& c : cases) {
        writeFile(dir / "f", c.content);
        EXPECT_EQ(isManifestFile((dir / "f").string()), c.manifest) << c.label;
    }
    // A missing path and a directory both read as not a manifest rather than as errors.
    EXPECT_FALSE(isManifestFile((dir / "missing").string()));
    EXPECT_FALSE(isManifestFile(dir.path().string()));
}

}  // namespace
