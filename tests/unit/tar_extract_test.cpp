// Tar extraction: archives from several writers, confinement to the destination, hostile and
// damaged archives, and manifest detection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "repack/byte_source.hpp"
#include "repack/tar_extract.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using testsupport::ScratchDir;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Builds one ustar header block with a valid checksum. sizeField, when given, is written
// verbatim into the 12-byte size field.
std::string header(const std::string& name, char type, std::int64_t size = 0, const std::string& link = "",
                   unsigned mode = 0644, const std::string& sizeField = "") {
    // Starts from 512 NUL bytes and writes fields at the ustar offsets: name 0, mode 100, uid 108,
    // gid 116, size 124, mtime 136, checksum 148, type 156, link name 157, and magic plus version
    // 257.
    std::string b(512, '\0');
    auto put = [&](std::size_t off, const std::string& s) { b.replace(off, s.size(), s); };
    // Names and link targets are cut to 100 bytes, so longer names need pax or GNU long-name
    // entries made with special().
    put(0, name.substr(0, 100));
    char num[32];
    // Seven octal digits and snprintf's NUL fill the 8-byte mode field; for example, 0644 becomes
    // "0000644".
    std::snprintf(num, sizeof num, "%07o", mode);
    put(100, num);
    put(108, "0000000");
    put(116, "0000000");
    if (sizeField.empty()) {
        // Eleven octal digits plus NUL fill the 12-byte size field; for example, size 6 gives
        // "00000000006".
        std::snprintf(num, sizeof num, "%011llo", static_cast<unsigned long long>(size));
        put(124, num);
    } else {
        // Only sizeField.size() bytes are replaced, so a shorter text leaves the rest of the field
        // NUL.
        put(124, sizeField);
    }
    put(136, "00000000000");
    b[156] = type;
    put(157, link.substr(0, 100));
    put(257, "ustar"s + '\0' + "00");
    // The checksum is summed with its own field counted as eight spaces, as the ustar format
    // defines.
    put(148, "        ");
    unsigned sum = 0;
    // A sum of all 512 bytes taken as unsigned, so bytes such as 0x80 and above count as positive.
    for (const char c : b) sum += static_cast<unsigned char>(c);
    std::snprintf(num, sizeof num, "%06o", sum);
    put(148, num);
    // Bytes 154 and 155 replace snprintf's trailing NUL and the last space with the NUL and space
    // that end the checksum field.
    b[154] = '\0';
    b[155] = ' ';
    return b;
}

// Pads to a multiple of 512. The outer % 512 keeps an exact multiple from gaining a whole extra
// block: 6 bytes get 506 NULs, while 512 or 0 bytes get none.
std::string padded(const std::string& content) {
    return content + std::string((512 - content.size() % 512) % 512, '\0');
}

// Type '0' is a regular file: a header giving the content length, then the padded content.
std::string member(const std::string& name, const std::string& content, unsigned mode = 0644) {
    return header(name, '0', static_cast<std::int64_t>(content.size()), "", mode) + padded(content);
}

// Type '5' is a directory and type '2' a symbolic link, neither carrying data blocks.
std::string dirEntry(const std::string& name) { return header(name, '5', 0, "", 0755); }
std::string linkEntry(const std::string& name, const std::string& target) { return header(name, '2', 0, target, 0777); }

// A pax record's length prefix counts its own digits. For the body " path=x\n" (8 bytes), len
// starts at 9, and 1 digit + 8 = 9 fits. A 9-byte body tries 10, gets 2 + 9 = 11, then settles on
// 11.
std::string paxRecord(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    std::size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    return std::to_string(len) + body;
}

// A header of any type followed by padded data, used for pax 'x' and 'g' records and GNU 'L' long
// names.
std::string special(char type, const std::string& name, const std::string& content) {
    return header(name, type, static_cast<std::int64_t>(content.size())) + padded(content);
}

// Two zero blocks, the tar end-of-archive marker.
const std::string kEnd(1024, '\0');

// What a directory tree holds, entry by entry: kind, permission bits and content or target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // Entries are listed without following symbolic links, so a link is recorded and never walked
    // through.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = it->path().lexically_relative(root);
        const fs::file_status st = it->symlink_status();
        if (fs::is_symlink(st)) {
            out[rel.string()] = "link -> " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(st)) {
            out[rel.string()] = "dir";
        } else {
            char mode[8];
            // Keeps only the nine permission bits; for example, 0750 prints as 750.
            std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.permissions()) & 0777);
            std::string content = readFile(it->path());
            if (content.size() > 64) {
                // Large contents compare by size and an FNV-1a digest, to keep failure output short.
                std::uint64_t h = 1469598103934665603ull;
                for (const char c : content) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
                content = std::to_string(content.size()) + " bytes, digest " + std::to_string(h);
            }
            out[rel.string()] = "file " + std::string(mode) + " " + content;
        }
    }
    return out;
}

// Each test gets a new scratch directory holding an empty dest and an outside directory with a
// sentinel file, so escapes can be seen.
class TarExtract : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(dest());
        writeFile(scratch_ / "outside" / "sentinel", "untouched");
    }
    fs::path dest() const { return scratch_ / "dest"; }
    fs::path outside() const { return scratch_ / "outside"; }
    // Extracts from memory into dest using the fixture's state_, whose verbose flag a test may set
    // beforehand.
    Status untar(const std::string& bytes) {
        MemorySource source(bytes);
        return extractTar(state_, dest().string(), source);
    }
    // Everything outside the destination is as the test set it up.
    void expectOutsideUntouched() {
        EXPECT_EQ(snapshot(outside()), (std::map<std::string, std::string>{{"sentinel", "file 644 untouched"}}));
        // x and pwn are the names that the hostile entries aim at next to dest.
        EXPECT_FALSE(fs::exists(scratch_ / "x"));
        EXPECT_FALSE(fs::exists(scratch_ / "pwn"));
    }
    // The exact error expected when an entry would be written outside dest, quoting the entry's
    // name.
    std::string refusal(const std::string& name) const {
        return "Refusing tar entry \"" + name + "\": it would be written outside the destination";
    }
    RunState state_;
    ScratchDir scratch_;
};

// ---- archives from real writers ----

enum class Tier { kV7, kUstar, kFull };

// Each tier adds only what its format can hold. v7 gets the base tree; ustar adds a path over 100
// bytes that splits into prefix and name; full adds a 120-byte name and a 150-byte link target,
// which need GNU or pax extensions.
void makeSourceTree(const fs::path& root, Tier tier) {
    const fs::path pkg = root / "pkg";
    writeFile(pkg / "a.txt", "hello\n");
    writeFile(pkg / "empty", "");
    writeFile(pkg / "run.sh", "#!/bin/sh\necho run\n");
    fs::permissions(pkg / "run.sh", fs::perms(0750));
    std::string binary;
    std::uint32_t x = 12345;
    // A linear congruential sequence gives 70000 bytes of binary data spanning many blocks, the
    // same on every run.
    for (int i = 0; i < 70000; ++i) {
        x = x * 1103515245u + 12345u;
        binary += static_cast<char>(x >> 24);
    }
    writeFile(pkg / "sub" / "b.bin", binary);
    writeFile(pkg / "sub" / "deep" / "c.txt", "deep\n");
    fs::create_symlink("a.txt", pkg / "link");
    if (tier == Tier::kV7) return;
    // Longer than 100 bytes, but splittable into a ustar prefix and name.
    writeFile(pkg / std::string(90, 'd') / (std::string(90, 'e') + ".txt"), "prefixed\n");
    if (tier == Tier::kUstar) return;
    writeFile(pkg / (std::string(120, 'n') + ".txt"), "long name\n");
    fs::create_symlink(std::string(150, 't'), pkg / "longlink");
}

struct Writer {
    const char* label;
    Tier tier;
    std::vector<std::string> argv;  // "OUT" stands for the archive path
};

// Each writer archives pkg from its own source tree, and extracting into out must reproduce that
// tree exactly, modes and links included.
TEST_F(TarExtract, UnpacksArchivesOfEveryWriterAndFormatToTheSameTree) {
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
        {"python tarfile, ustar format", Tier::kUstar, {"python3", "-c", py, "USTAR_FORMAT", "OUT"}},
    };
    int n = 0;
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.label);
        const fs::path work = scratch_ / ("w" + std::to_string(n++));
        const fs::path src = work / "src";
        const fs::path out = work / "out";
        fs::create_directories(out);
        makeSourceTree(src, w.tier);
        std::vector<std::string> argv = w.argv;
        for (std::string& a : argv)
            if (a == "OUT") a = (work / "archive.tar").string();
        testsupport::ProcessOptions opts;
        // Running in src makes every member name start with pkg/.
        opts.cwd = src;
        const testsupport::ProcessResult made = testsupport::run(argv, opts);
        ASSERT_EQ(made.status, 0) << made.err;

        const std::string archive = readFile(work / "archive.tar");
        MemorySource source(archive);
        const Status st = extractTar(state_, out.string(), source);
        // The archive is extracted straight into out, bypassing untar(), because the destination
        // differs for each writer.
        ASSERT_TRUE(st) << st.error().text;
        EXPECT_EQ(snapshot(out), snapshot(src));
    }
}

// ---- entry types and their rules ----

TEST_F(TarExtract, AppliesTheRulesOfEachEntryType) {
    // d/f is written twice, a longer text and then a shorter one, so any leftover tail would show.
    // The setuid member uses mode 04755. Type NUL is the old regular-file type. dirEntry("d/f")
    // meets an existing file at the end.
    const std::string archive = dirEntry("d/") + member("d/f", "first version, longer") + member("d/f", "second") +
                                member("d/setuid", "x", 04755) + header("old/", '\0') +
                                header("old/plain", '\0', 2) + padded("ok") + linkEntry("d/l", "f") +
                                dirEntry("deep/er/") + dirEntry("d/f") + kEnd;
    const Status st = untar(archive);
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(snapshot(dest()), (std::map<std::string, std::string>{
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
    const std::string archive = dirEntry("a/b/c/") + member("a/b/c/1", "1") + dirEntry("a/x/") + member("a/x/2", "2") +
                                member("a/b/c/3", "3") + member("a/b/4", "4") + member("a/b/c/../5", "5") +
                                dirEntry("a/b/c/d/e/") + member("a/b/c/d/e/6", "6") + member("7", "7") +
                                member("a/b/c/d/e/../../8", "8") + kEnd;
    const Status st = untar(archive);
    ASSERT_TRUE(st) << st.error().text;
    // a/b/c/../5 lands in a/b, and a/b/c/d/e/../../8 lands in a/b/c, so .. inside a name resolves
    // against the directories written so far.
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

// An empty stream, the end marker, and a single zero block all count as empty archives.
TEST_F(TarExtract, TakesAnEmptyStreamForAnEmptyArchiveAndRejectsOtherData) {
    EXPECT_TRUE(untar(""));
    EXPECT_TRUE(untar(kEnd));
    EXPECT_TRUE(untar(std::string(512, '\0')));

    // Text under 512 bytes cannot fill a header block, so reading ends with EOF. 2000 bytes fill a
    // block whose checksum fails, which is reported as an invalid header.
    const Status shortText = untar("just some text\nthat is not an archive\n");
    ASSERT_FALSE(shortText);
    EXPECT_EQ(shortText.error().text, "unexpected EOF");
    const Status longText = untar(std::string(2000, 'x'));
    ASSERT_FALSE(longText);
    EXPECT_EQ(longText.error().text, "tar: invalid header");
    // Neither failure writes anything.
    EXPECT_TRUE(fs::is_empty(dest()));
}

// Parent directories are not made for a file entry: a/b fails with the ENOENT text. first stays,
// and later is never reached.
TEST_F(TarExtract, FailsForAFileWhoseDirectoryIsMissingAndKeepsEarlierEntries) {
    const Status st = untar(member("first", "1") + member("a/b", "2") + member("later", "3") + kEnd);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "open " + (dest() / "a/b").string() + ": no such file or directory");
    EXPECT_EQ(snapshot(dest()), (std::map<std::string, std::string>{{"first", "file 644 1"}}));
}

// The directory entry f/ leaves the regular file f in place, as with d/f above, so f/x cannot be
// opened beneath it.
TEST_F(TarExtract, FailsBelowARegularFileThatADirectoryEntryMet) {
    const Status st = untar(member("f", "data") + dirEntry("f/") + member("f/x", "y") + kEnd);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "open " + (dest() / "f/x").string() + ": not a directory");
    EXPECT_EQ(readFile(dest() / "f"), "data");
}

// The second entry finds l already present. Extraction still succeeds, and the failure is printed
// only in verbose mode.
TEST_F(TarExtract, WarnsAboutASymlinkThatCannotBeCreatedOnlyWhenVerbose) {
    const std::string archive = linkEntry("l", "/etc") + linkEntry("l", "/etc") + kEnd;
    const std::string linkPath = (dest() / "l").string();
    for (const bool verbose : {false, true}) {
        // Removed each round so that the first link entry succeeds again.
        fs::remove(dest() / "l");
        state_.verbose = verbose;
        testing::internal::CaptureStdout();
        const Status st = untar(archive);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(st) << st.error().text;
        EXPECT_EQ(fs::read_symlink(dest() / "l"), "/etc");
        EXPECT_EQ(out, verbose ? "Warning: Unable to create symlink /etc : symlink /etc " + linkPath + ": file exists\n"
                               : "");
    }
}

// Hard links, character and block devices, FIFOs, contiguous files, GNU sparse files and pax
// global headers each stop extraction with their type character. The member before remains, and
// the one after is never written.
TEST_F(TarExtract, StopsAtEntryTypesItDoesNotUnpack) {
    struct Case {
        std::string archive;
        std::string error;
    } cases[] = {
        {header("h", '1', 0, "a"), "Unknown tar header type 1 in h"},
        {header("c", '3'), "Unknown tar header type 3 in c"},
        {header("b", '4'), "Unknown tar header type 4 in b"},
        {header("p", '6'), "Unknown tar header type 6 in p"},
        {header("k", '7', 3) + padded("abc"), "Unknown tar header type 7 in k"},
        {header("s", 'S', 3) + padded("abc"), "Unknown tar header type S in s"},
        {special('g', "pax_global_header", paxRecord("comment", "hi")), "Unknown tar header type g in pax_global_header"},
    };
    for (const Case& c : cases) {
        const Status st = untar(member("a", "before") + c.archive + member("after", "z") + kEnd);
        ASSERT_FALSE(st) << c.error;
        EXPECT_EQ(st.error().text, c.error);
        EXPECT_EQ(snapshot(dest()), (std::map<std::string, std::string>{{"a", "file 644 before"}})) << c.error;
    }
}

// ---- confinement ----

TEST_F(TarExtract, RefusesEveryEntryThatWouldLandOutsideTheDestination) {
    // Each case starts from an empty dest. The refusal names the entry as the archive gives it, so
    // the pax and GNU long-name cases name the long path rather than the header's own name.
    const std::string out = outside().string();
    struct Case {
        const char* label;
        std::string archive;
        std::string refused;  // the entry named in the error
    } cases[] = {
        {"parent climb", member("../x", "pwn"), "../x"},
        {"climb after a descent", dirEntry("a/") + member("a/../../x", "pwn"), "a/../../x"},
        {"rooted climb", member("/../x", "pwn"), "/../x"},
        {"directory climb", dirEntry("../x/"), "../x/"},
        {"symlink climb", linkEntry("x", "pwn") + linkEntry("../x", "pwn"), "../x"},
        {"file through a symlinked directory", linkEntry("l", out) + member("l/x", "pwn"), "l/x"},
        {"file through a relative symlink", linkEntry("l", "../outside") + member("l/x", "pwn"), "l/x"},
        {"directory through a symlink", linkEntry("l", out) + dirEntry("l/sub/"), "l/sub/"},
        {"symlink through a symlink", linkEntry("l", out) + linkEntry("l/x", "pwn"), "l/x"},
        {"file onto a symlink", linkEntry("f", out + "/sentinel") + member("f", "pwn"), "f"},
        {"file onto a dangling symlink", linkEntry("f", out + "/x") + member("f", "pwn"), "f"},
        {"symlink to a directory inside", dirEntry("d/") + linkEntry("in", "d") + member("in/x", "pwn"), "in/x"},
        {"deeper symlink", dirEntry("d/") + linkEntry("d/up", "..") + member("d/up/up/x", "pwn"), "d/up/up/x"},
        {"pax path", special('x', "PaxHeader", paxRecord("path", "../x")) + member("harmless", "pwn"), "../x"},
        {"GNU long name", special('L', "././@LongLink", "../../../../x"s + '\0') + member("harmless", "pwn"),
         "../../../../x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears what an earlier case left, such as a link named l.
        fs::remove_all(dest());
        fs::create_directory(dest());
        const Status st = untar(c.archive + kEnd);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, refusal(c.refused));
        expectOutsideUntouched();
    }
}

// Leading slashes and ./ parts are dropped, so /etc/x lands at dest/etc/x and //./y at dest/y.
TEST_F(TarExtract, KeepsAbsoluteNamesInsideTheDestination) {
    const Status st = untar(dirEntry("/etc/") + member("/etc/x", "inside") + member("//./y", "too") + kEnd);
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(readFile(dest() / "etc" / "x"), "inside");
    EXPECT_EQ(readFile(dest() / "y"), "too");
}

// An existing FIFO with the entry's name must be rejected as not a regular file instead of being
// opened for writing, where a write with no reader could block.
TEST_F(TarExtract, RefusesToWriteIntoAnExistingNamedPipe) {
    ASSERT_EQ(mkfifo((dest() / "fifo").c_str(), 0644), 0);
    const Status st = untar(member("fifo", std::string(200000, 'x')) + kEnd);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "open " + (dest() / "fifo").string() + ": not a regular file");
}

// ---- damaged archives ----

TEST_F(TarExtract, ReportsDamagedArchivesWithoutHangingOrCrashing) {
    std::string flipped = member("a", "data") + kEnd;
    // Byte 3 of the name field is the NUL after the one-byte name. XOR with 0x20 turns it into a
    // space, raising the byte sum by 32, so the stored checksum no longer matches.
    flipped[3] ^= 0x20;
    std::string base256Huge(12, '\0');
    // In base-256 the 0x80 flag marks the field, and bytes 1 to 11 are big-endian. Byte 4 weighs
    // 256^7 = 2^56, so 0x40 there gives 2^62.
    base256Huge[0] = static_cast<char>(0x80);
    base256Huge[4] = 0x40;  // 2^62 bytes
    // With every byte 0xFF, the base-256 size is negative.
    std::string base256Negative(12, static_cast<char>(0xFF));
    const std::string big(1000, 'b');
    // For the cuts, 812 bytes keep the header and only 300 of the 1000 content bytes. 1512 keeps
    // all of the content but leaves out 24 bytes of padding before 1536. The huge sizes are
    // followed by only five bytes, so they must end in EOF or a length error rather than a long
    // read.
    struct Case {
        const char* label;
        std::string archive;
        std::string error;
    } cases[] = {
        {"header cut short", member("a", "data").substr(0, 300), "unexpected EOF"},
        {"content cut short", member("a", big).substr(0, 812), "unexpected EOF"},
        {"padding cut short", member("a", big).substr(0, 1512), "unexpected EOF"},
        {"checksum mismatch", flipped, "tar: invalid header"},
        {"huge octal size", header("a", '0', 0, "", 0644, "77777777777") + "short", "unexpected EOF"},
        {"huge base-256 size", header("a", '0', 0, "", 0644, base256Huge) + "short", "unexpected EOF"},
        {"negative base-256 size", header("a", '0', 0, "", 0644, base256Negative), "tar: invalid header"},
        {"non-octal size", header("a", '0', 0, "", 0644, "12x45"), "tar: invalid header"},
        {"zero block then data", std::string(512, '\0') + member("a", "data"), "tar: invalid header"},
        {"huge pax header", header("PaxHeader", 'x', 0, "", 0644, "77777777777"), "tar: header field too long"},
        {"pax header cut short", header("PaxHeader", 'x', 100) + "30 path=x", "unexpected EOF"},
        {"pax record without newline", special('x', "P", "12 path=abc ") + member("a", ""), "tar: invalid header"},
        {"pax record length too long", special('x', "P", "99 path=abc\n") + member("a", ""), "tar: invalid header"},
        {"pax record without key", special('x', "P", paxRecord("", "v")) + member("a", ""), "tar: invalid header"},
        {"pax path with NUL", special('x', "P", paxRecord("path", "a\0b"s)) + member("a", ""), "tar: invalid header"},
        {"pax size not a number", special('x', "P", paxRecord("size", "-1")) + member("a", ""), "tar: invalid header"},
        {"pax size beyond the data", special('x', "P", paxRecord("size", "999999")) + member("a", "x"),
         "unexpected EOF"},
        {"pax sparse file", special('x', "P", paxRecord("GNU.sparse.major", "1")) + member("a", "x"),
         "tar: sparse file a is not supported"},
    };
    // A new dest for each case, so nothing one damaged archive wrote can affect the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dest());
        fs::create_directory(dest());
        const Status st = untar(c.archive);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, c.error);
    }
}

// 400 rounds from a fixed seed. Every fourth round cuts the archive at a random length, and the
// others overwrite one to four random bytes. Whatever each round returns, nothing outside dest may
// change.
TEST_F(TarExtract, SurvivesRandomlyDamagedArchivesWithoutWritingOutside) {
    // The pax path, GNU long name and symlink to ../outside give the damage material that could
    // become an escape.
    const std::string archive = dirEntry("d/") + special('x', "P", paxRecord("path", "d/long-" + std::string(120, 'p'))) +
                                member("ignored", std::string(700, 'a')) + linkEntry("d/l", "../outside") +
                                special('L', "././@LongLink", "d/" + std::string(150, 'q') + '\0') +
                                member("short", "content") + member("d/f", "x", 0600) + kEnd;
    // A fixed seed makes every round repeatable when one fails.
    std::mt19937 rng(11);
    for (int round = 0; round < 400; ++round) {
        std::string damaged = archive;
        if (round % 4 == 0) {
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
    // The cases show that a file counts as a manifest when some line, after leading blanks, starts
    // with proxy_host=. A line of 65536 bytes stops recognition both on that line and after it,
    // while 65535 bytes does not.
    ScratchDir dir;
    const std::string longLine(65536, 'x');
    const std::string almostLong(65535, 'x');
    struct Case {
        const char* label;
        std::string content;
        bool manifest;
    } cases[] = {
        {"third line, indented", "product_id=X\nproduct_version=1\n  proxy_host=proxy.example\n", true},
        {"carriage-return line ends", "a=1\r\nproxy_host=\r\n", true},
        {"last line without line feed", "a=1\nproxy_host=", true},
        {"no such line", "product_id=X\nproxy_port=8080\nproxy_host\n", false},
        {"empty", "", false},
        {"after a line of 65536 bytes", longLine + "\nproxy_host=h\n", false},
        {"inside a line of 65536 bytes", "proxy_host=" + longLine.substr(11) + "\n", false},
        {"after a line of 65535 bytes", almostLong + "\nproxy_host=h\n", true},
    };
    // All cases reuse one file path, rewritten each time.
    for (const Case& c : cases) {
        writeFile(dir / "f", c.content);
        EXPECT_EQ(isManifestFile((dir / "f").string()), c.manifest) << c.label;
    }
    // A missing path and a directory are both not manifests.
    EXPECT_FALSE(isManifestFile((dir / "missing").string()));
    EXPECT_FALSE(isManifestFile(dir.path().string()));
}

}  // namespace
