// Payload scanning and extraction of installer files: boundary scan against a byte-by-byte
// reference, crafted installers, the printed lines, and a cross-check with Python's zlib.
#include "repack/extract.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/extract_reference.hpp"
#include "support/gzip_fixture.hpp"
#include "support/process.hpp"
#include "support/tar_fixture.hpp"
#include "support/test_server.hpp"
#include "util/console.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using testsupport::randomBytes;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

using testsupport::gzipMember;
namespace tar = testsupport::tar;

namespace {

// A stand-in for an installer stub: executable-looking bytes without a member boundary.
std::string stub(std::size_t size, unsigned seed = 1) {
    std::string s =
        "\x7F"
        "ELF\x02\x01\x01\x00"s;
    std::mt19937 rng(seed);
    while (s.size() < size) {
        const char c = static_cast<char>(rng() & 0xFF);
        if (c != '\x1F') s += c;
    }
    return s;
}

// The scan as a plain byte-by-byte walk, to hold the buffered scan against.
PayloadScan referenceScan(const std::string& data, std::int64_t start, std::int64_t end) {
    const std::int64_t size = static_cast<std::int64_t>(data.size());
    std::int64_t i = start;
    if (i >= end) return {i, false};
    auto at = [&](std::int64_t k) {
        return static_cast<unsigned char>(data[static_cast<std::size_t>(k)]);
    };
    while (i < end) {
        if (i + 3 > size) return {end, false};
        if (at(i) == 0x1F && at(i + 1) == 0x8B && at(i + 2) == 0x08 && i + 10 <= size) {
            const unsigned char flg = at(i + 3), xfl = at(i + 8), os = at(i + 9);
            if ((flg & 7) == 0 && (xfl == 0 || xfl == 2 || xfl == 4) && (os <= 13 || os == 255))
                return {i, true};
        }
        ++i;
    }
    return {i, false};
}

// The verbose lines of the ranges that extracted, range by range: from "Extract payload from"
// to the next scan line, for every range without an error line.
std::vector<std::string> extractedRangeLines(const std::string& out) {
    std::vector<std::string> ranges;
    std::istringstream lines(out);
    std::string line, current;
    bool inRange = false, failed = false;
    const auto close = [&] {
        if (inRange && !failed) ranges.push_back(current);
        inRange = false;
    };
    while (std::getline(lines, line)) {
        if (line.rfind("findPayload:", 0) == 0 || line.rfind("Extracted ", 0) == 0) close();
        if (line.rfind("Extract payload from", 0) == 0) {
            close();
            inRange = true;
            failed = false;
            current.clear();
        }
        if (line.rfind("extract: error extracting payload", 0) == 0) failed = true;
        if (inRange) current += line + "\n";
    }
    close();
    return ranges;
}

// Returns the count of the line "Extracted <count> payloads to ..." that ends an extraction
// asked to show it, or -1 when there is no such line.
std::int64_t countedPayloads(const std::string& out) {
    std::istringstream lines(out);
    std::string line;
    std::int64_t count = -1;
    while (std::getline(lines, line)) {
        long long n = 0;
        if (std::sscanf(line.c_str(), "Extracted %lld payloads to ", &n) == 1) count = n;
    }
    return count;
}

// A 10-byte member header that passes the boundary tests; stored deflate blocks carry it
// verbatim, so inside a stored member it is a false boundary.
const std::string kFalseHeader = "\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03"s;

std::string falseHeaders(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += "<" + std::to_string(i) + ">" + kFalseHeader;
    return s;
}

class Extract : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directory(dest()); }
    fs::path dest() const { return scratch_ / "dest"; }
    std::string installer(const std::string& content) {
        const fs::path p = scratch_ / "LinuxInstaller.in";
        writeFile(p, content);
        return p.string();
    }
    // Runs extract and returns its payload count or error with what it printed, the trace of
    // its error last (as the run shows it).
    std::pair<Result<std::int64_t>, std::string> runExtract(const std::string& path) {
        BufferConsole console;
        Result<std::int64_t> extracted =
            extract(ExtractReport{console, verbose_}, path, dest().string(), countLine_);
        return {extracted, console.out() + (extracted ? "" : extracted.error().trace)};
    }
    std::vector<std::string> destNames() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dest()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    bool verbose_ = false;
    CountLine countLine_ = CountLine::Hidden;  // Shown: as the extract command runs it
    ScratchDir scratch_;
};

// ---- the boundary scan ----

TEST(PayloadScan, FindsTheSameBoundariesAsAByteByByteScanWithAnyBufferSize) {
    // Bytes drawn mostly from the header alphabet, so that candidates and near misses are dense.
    const unsigned char alphabet[] = {0x1F, 0x8B, 0x08, 0x00, 0x02, 0x04,
                                      0x03, 0x0D, 0x0E, 0xFF, 0x01, 0x10};
    std::mt19937 rng(7);
    std::string data;
    while (data.size() < 20000) {
        if (rng() % 40 == 0) {
            data += "\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03"s;  // a real header
        } else if (rng() % 3 == 0) {
            data += static_cast<char>(rng() & 0xFF);
        } else {
            data += static_cast<char>(alphabet[rng() % sizeof alphabet]);
        }
    }
    // Headers that straddle the buffer edges of the sizes tried below, and a last one that is
    // cut short by the end of the file.
    for (const std::size_t at : {16u - 3u, 64u - 9u, 4096u - 5u, 4096u * 3u - 1u}) {
        data.replace(at, 10, "\x1F\x8B\x08\x08\x00\x00\x00\x00\x02\xFF"s);
    }
    data += "\x1F\x8B\x08\x00\x00\x00\x00\x00\x00"s;

    ScratchDir dir;
    writeFile(dir / "scan", data);
    const int fd = open((dir / "scan").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const InstallerFile file{fd, (dir / "scan").string()};
    BufferConsole console;
    const ExtractReport report{console, false};
    const std::int64_t size = static_cast<std::int64_t>(data.size());
    for (const std::size_t bufferSize : {16u, 17u, 23u, 64u, 4096u, 65536u}) {
        SCOPED_TRACE("buffer " + std::to_string(bufferSize));
        // The chain of boundaries as extract walks it, from every start point.
        std::int64_t pos = 0;
        int found = 0;
        for (;;) {
            const PayloadScan got = findPayload(report, file, pos, size, bufferSize);
            const PayloadScan want = referenceScan(data, pos, size);
            ASSERT_EQ(got.offset, want.offset) << "from " << pos;
            ASSERT_EQ(got.found, want.found) << "from " << pos;
            if (!got.found) break;
            ++found;
            pos = got.offset + 1;
        }
        EXPECT_GT(found, 400);
        // Odd starts, ends inside the file, and starts at or beyond the end.
        for (std::int64_t start = 0; start < size + 12; start += 97) {
            for (const std::int64_t end : {size, start + 5, start + 1, start, size + 100}) {
                const PayloadScan got = findPayload(report, file, start, end, bufferSize);
                const PayloadScan want = referenceScan(data, start, end);
                ASSERT_EQ(got.offset, want.offset) << start << " to " << end;
                ASSERT_EQ(got.found, want.found) << start << " to " << end;
            }
        }
    }
    close(fd);
}

TEST(PayloadScan, ReportsAReadErrorWithMinusOne) {
    ScratchDir dir;
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    BufferConsole console;
    const PayloadScan got =
        findPayload(ExtractReport{console, false}, InstallerFile{fd, "somedir"}, 0, 100);
    const std::string out = console.out();
    close(fd);
    EXPECT_EQ(got.offset, -1);
    EXPECT_FALSE(got.found);
    EXPECT_EQ(out, "read somedir: is a directory\n");
}

// ---- extraction ----

TEST_F(Extract, FailsWhenTheFileHoldsNoPayload) {
    struct Case {
        const char* label;
        std::string content;
    } cases[] = {
        {"no boundary", stub(5000)},
        {"boundary only at offset 0", gzipMember("hello")},
        {"header that needs a header CRC", stub(100) + gzipMember("hello", "", 6, true)},
        {"header cut short", stub(100) + "\x1F\x8B\x08\x00\x00\x00\x00\x00\x00"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string p = installer(c.content);
        const auto [st, out] = runExtract(p);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, "No payloads found");
        EXPECT_EQ(out, "\nExtracting " + p + " ...\nNo payload found in " + p + "\n");
        EXPECT_TRUE(fs::is_empty(dest()));
    }
}

TEST_F(Extract, ReportsOpenAndStubErrors) {
    const std::string missing = (scratch_ / "missing").string();
    auto [st, out] = runExtract(missing);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "open " + missing + ": no such file or directory");
    EXPECT_EQ(out, "\nExtracting " + missing + " ...\nextract: open error open " + missing +
                       ": no such file or directory\n");

    const std::string p = installer(stub(100) + gzipMember("x"));
    fs::remove(dest());
    std::tie(st, out) = runExtract(p);
    ASSERT_FALSE(st);
    const std::string target = (dest() / "LinuxInstaller").string();
    EXPECT_EQ(st.error().text, "open " + target + ": no such file or directory");
    EXPECT_EQ(out, "\nExtracting " + p + " ...\nextractSelf: error open " + target +
                       ": no such file or directory\n");
}

TEST_F(Extract, UnpacksAStubWithATarBundle) {
    // A bundle made by GNU tar and gzip, appended to a stub larger than every buffer.
    const fs::path src = scratch_ / "src";
    writeFile(src / "pkg-1.rpm", randomBytes(300000, 3));
    writeFile(src / "manifest", "product_version=14.3\nproxy_host=\n");
    testsupport::ProcessOptions opts;
    opts.cwd = src;
    const auto made = testsupport::run(
        {"tar", "-czf", (scratch_ / "bundle.tgz").string(), "pkg-1.rpm", "manifest"}, opts);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string stubBytes = stub(200000);
    const std::string p = installer(stubBytes + readFile(scratch_ / "bundle.tgz"));

    countLine_ = CountLine::Shown;
    const auto [st, out] = runExtract(p);
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(out, "\nExtracting " + p + " ...\nExtracted 1 payloads to " + dest().string() + "\n");
    EXPECT_EQ(*st, 1);
    EXPECT_EQ(readFile(dest() / "LinuxInstaller"), stubBytes);
    EXPECT_EQ(fs::status(dest() / "LinuxInstaller").permissions() & fs::perms::all,
              fs::perms(0755));
    EXPECT_EQ(readFile(dest() / "pkg-1.rpm"), readFile(src / "pkg-1.rpm"));
    EXPECT_EQ(readFile(dest() / "manifest"), readFile(src / "manifest"));
}

TEST_F(Extract, NamesPlainPayloadsAndRecognisesTheManifest) {
    const std::string p = installer(
        stub(300) + gzipMember("<xml/>\n", "vantrel.xml", 9) + gzipMember("license data") +
        gzipMember("a=1\nproxy_host=\n", "", 1) + gzipMember("x", "../../x") +
        gzipMember("dot", "dir/..") + gzipMember("", "empty-content"));
    const auto [st, out] = runExtract(p);
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(out, "\nExtracting " + p + " ...\n");  // not the extract command: no final line
    EXPECT_EQ(*st, 6);
    EXPECT_EQ(destNames(), (std::vector<std::string>{"LinuxInstaller", "manifest", "payload.1",
                                                     "payload.4", "vantrel.xml", "x"}));
    EXPECT_EQ(readFile(dest() / "vantrel.xml"), "<xml/>\n");
    EXPECT_EQ(readFile(dest() / "payload.1"), "license data");
    EXPECT_EQ(readFile(dest() / "manifest"), "a=1\nproxy_host=\n");
    EXPECT_EQ(readFile(dest() / "payload.4"), "dot");
    EXPECT_FALSE(fs::exists(scratch_ / "x"));
}

TEST_F(Extract, PrintsEveryStepInVerboseMode) {
    const std::string stubBytes = stub(100);
    const std::string member = gzipMember("<xml/>\n", "vantrel.xml");
    const std::string p = installer(stubBytes + member);
    const std::string size = std::to_string(stubBytes.size() + member.size());
    const std::string rest = std::to_string(member.size());
    verbose_ = true;
    countLine_ = CountLine::Shown;
    const auto [st, out] = runExtract(p);
    ASSERT_TRUE(st) << st.error().text;
    const std::string d = dest().string();
    EXPECT_EQ(out, "\nExtracting " + p + " ...\n" +                                   //
                       p + " extract: File Size: " + size + "\n" +                    //
                       "findPayload: starting from offset 0 to end " + size + "\n" +  //
                       " findPayload: found @ 100\n" +                                //
                       "extract: First payload @ 100 . Remaining " + rest + "\n" +    //
                       "findPayload: starting from offset 110 to end " + size + "\n" +
                       "Extract payload from 100 to " + size + " , size " + rest + "\n" +
                       "extractPayload: vantrel.xml not a tar file. error: unexpected EOF\n" +
                       "extractPayload: Wrote payload " + d + "/vantrel.xml bytes 7\n" +  //
                       "Extracted 1 payloads to " + d + "\n");
}

TEST_F(Extract, RecoversFromAHeaderInsideCompressedData) {
    // Stored (level 0) deflate blocks carry the content verbatim, header bytes included.
    const std::string fake =
        "before\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03"
        "after"s;
    const std::string stubBytes = stub(64);
    const std::string first = gzipMember("first", "one");
    const std::string second = gzipMember(fake, "two", 0);
    const std::string third = gzipMember("third", "three");
    const std::string p = installer(stubBytes + first + second + third);
    verbose_ = true;
    const auto [st, out] = runExtract(p);
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(*st, 3);
    EXPECT_EQ(readFile(dest() / "two"), fake);
    EXPECT_EQ(readFile(dest() / "three"), "third");

    const std::size_t secondAt = stubBytes.size() + first.size();
    const std::size_t fakeAt = secondAt + second.find("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03"s);
    const std::size_t thirdAt = secondAt + second.size();
    auto range = [](std::size_t a, std::size_t b) {
        return "Extract payload from " + std::to_string(a) + " to " + std::to_string(b) +
               " , size " + std::to_string(b - a) + "\n";
    };
    const std::string failed = "extract: error extracting payload at offset " +
                               std::to_string(secondAt) + " , size " +
                               std::to_string(fakeAt - secondAt) + "\nError: unexpected EOF\n";
    const std::size_t failedAt =
        out.find(range(secondAt, fakeAt) + "extractPayload: two not a tar file.");
    ASSERT_NE(failedAt, std::string::npos) << out;
    EXPECT_NE(out.find(failed, failedAt), std::string::npos) << out;
    EXPECT_NE(out.find(range(secondAt, thirdAt), failedAt), std::string::npos) << out;
}

TEST_F(Extract, LeavesWhatTryingEveryRangeInTurnLeaves) {
    // Each case against the reference that unpacks every range from a payload's start to each
    // later boundary in turn: the same tree, count, error, and lines of the ranges that
    // extracted (symbolic links that the failed ranges made show up there as warnings).
    const std::string links = tar::dir("d") + tar::symlink("d/l", "../elsewhere") +
                              tar::member("d/f", "one" + falseHeaders(5) + "two") +
                              tar::symlink("m", "d/f") + tar::endOfArchive();
    // A symbolic link that a plain payload's failed tries would remove the file in the way of.
    const std::string linkOverFile =
        tar::symlink("a", "b") + tar::member("c", falseHeaders(4)) + tar::endOfArchive();
    std::string damaged = gzipMember("tail" + falseHeaders(6), "t", 0);
    damaged[damaged.size() - 7] ^= 0x10;
    // A stored name longer than a file name may be, holding a member header without a NUL,
    // before data that fails its checksum: the destination refuses the plain payload.
    std::string unnamable = gzipMember(
        "data", std::string(150, 'n') + "\x1F\x8B\x08\x08mtim\x02\x03" + std::string(150, 'n'), 0);
    unnamable[unnamable.size() - 8] ^= 0x01;
    struct Case {
        const char* label;
        std::string payloads;
        bool everyRangeTried;  // no more than two failed ranges in a row: the same lines
    } cases[] = {
        {"one false boundary", gzipMember("x" + falseHeaders(1) + "y", "p", 0), true},
        {"two false boundaries", gzipMember(falseHeaders(2), "p", 0) + gzipMember("z", "q"), true},
        {"many in a plain payload", gzipMember("x" + falseHeaders(40), "p", 0) + gzipMember("z"),
         false},
        {"tar payloads with links", gzipMember(links, "", 0) + gzipMember(links, "bundle", 0),
         false},
        {"link where a plain file was", gzipMember("old", "a") + gzipMember(linkOverFile, "a", 0),
         false},
        {"damaged after false boundaries", gzipMember(links, "", 0) + damaged, false},
        {"cut inside a tar", gzipMember(links, "", 0).substr(0, 1500), false},
        {"a name the destination refuses", unnamable, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string p = installer(stub(80) + c.payloads);
        const fs::path referenceDir = scratch_ / "reference";
        fs::remove_all(dest());
        fs::remove_all(referenceDir);
        fs::create_directory(dest());
        BufferConsole referenceConsole;
        const Result<std::int64_t> want = testsupport::referenceExtract(
            ExtractReport{referenceConsole, true}, p, dest().string(), CountLine::Shown);
        const std::string wantOut = referenceConsole.out() + (want ? "" : want.error().trace);
        fs::rename(dest(), referenceDir);
        fs::create_directory(dest());

        verbose_ = true;
        countLine_ = CountLine::Shown;
        const auto [got, gotOut] = runExtract(p);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!got) {
            EXPECT_EQ(got.error().text, want.error().text);
        } else {
            EXPECT_EQ(*got, *want);
        }
        // Also after a damaged payload, both count the same payloads on their final line.
        EXPECT_EQ(countedPayloads(gotOut), countedPayloads(wantOut));
        EXPECT_EQ(testsupport::describeTree(dest().string()),
                  testsupport::describeTree(referenceDir.string()));
        EXPECT_EQ(extractedRangeLines(gotOut), extractedRangeLines(wantOut));
        if (c.everyRangeTried) {
            EXPECT_EQ(gotOut, wantOut);
        }

        // Without verbose lines to keep, the first range from each payload start is tried
        // before it is judged: the same tree, count and error.
        SCOPED_TRACE("not verbose");
        fs::remove_all(dest());
        fs::create_directory(dest());
        verbose_ = false;
        const auto [quiet, quietOut] = runExtract(p);
        ASSERT_EQ(quiet.has_value(), want.has_value());
        if (!quiet) {
            EXPECT_EQ(quiet.error().text, want.error().text);
        } else {
            EXPECT_EQ(*quiet, *want);
        }
        EXPECT_EQ(countedPayloads(quietOut), countedPayloads(wantOut));
        EXPECT_EQ(testsupport::describeTree(dest().string()),
                  testsupport::describeTree(referenceDir.string()));
    }
}

TEST_F(Extract, ReadsAndWritesEveryByteAFewTimesHoweverManyFalseBoundaries) {
    // 4,000 false boundaries inside one stored member, not a tar: trying every range in turn
    // decompresses and writes the member's growing prefix 4,000 times over.
    const std::string p = installer(stub(64) + gzipMember(falseHeaders(4000), "many", 0));
    const auto fileSize = static_cast<long long>(fs::file_size(p));
    // The bytes this process reads and writes through system calls.
    const auto ioBytes = [] {
        return testsupport::ioCountOfThisProcess("rchar") +
               testsupport::ioCountOfThisProcess("wchar");
    };
    const long long before = ioBytes();
    const auto [st, out] = runExtract(p);
    const long long moved = ioBytes() - before;
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(*st, 1);
    EXPECT_EQ(readFile(dest() / "many"), falseHeaders(4000));
    EXPECT_LT(moved, 20 * fileSize) << "bytes read and written for a file of " << fileSize;
}

TEST_F(Extract, DecompressesEachPayloadOnceBesideTheScan) {
    // A plain payload and a tar bundle behind it: the scan reads the file once and each payload
    // is read once more as it is unpacked; a walk over the members before unpacking them made
    // that three reads of the bundle.
    const std::string bundle = gzipMember(
        tar::member("pkg.rpm", randomBytes(1500000, 7)) + tar::endOfArchive(), "bundle.tar", 1);
    const std::string p = installer(stub(64) + gzipMember("<xml/>\n", "vantrel.xml") + bundle);
    const auto fileSize = static_cast<long long>(fs::file_size(p));
    const long long before = testsupport::ioCountOfThisProcess("rchar");
    const auto [st, out] = runExtract(p);
    const long long read = testsupport::ioCountOfThisProcess("rchar") - before;
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(*st, 2);
    EXPECT_EQ(readFile(dest() / "pkg.rpm"), randomBytes(1500000, 7));
    EXPECT_LT(read, fileSize * 5 / 2) << "bytes read for a file of " << fileSize;
}

TEST_F(Extract, ReadsAMemberWithAHeaderCrcAsAContinuation) {
    const std::string p = installer(stub(64) + gzipMember("part one, ", "joined") +
                                    gzipMember("part two", "", 6, true));
    const auto [st, out] = runExtract(p);
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(*st, 1);
    EXPECT_EQ(readFile(dest() / "joined"), "part one, part two");
}

TEST_F(Extract, ReportsAPayloadThatNoRangeExtractsAsDamaged) {
    // A member whose content changed after its trailer was written: the CRC-32 no longer fits.
    std::string altered = gzipMember("<vantrel key=\"0123456789abcdef\"/>\n", "vantrel.xml", 0);
    altered[altered.find("0123")] = '9';
    std::string cut = gzipMember(randomBytes(5000, 9), "veq.slf");
    cut.resize(cut.size() / 2);
    // The plain payload cannot be written where the tar payload before it made a directory.
    const std::string dirTar = gzipMember(tar::dir("d") + tar::endOfArchive());
    struct Case {
        const char* label;
        std::string tail;
        std::size_t damagedAt;  // within the tail
        std::string cause;
        std::vector<std::string> names;
        std::int64_t extracted;  // payloads unpacked before the damaged one
    } cases[] = {
        {"checksum mismatch", altered, 0, "gzip: invalid checksum", {"LinuxInstaller", "good"}, 1},
        {"member cut short", cut, 0, "unexpected EOF", {"LinuxInstaller", "good"}, 1},
        {"bytes after a member",
         gzipMember("x", "x") + "junk behind the last member",
         0,
         "gzip: invalid header",
         {"LinuxInstaller", "good"},
         1},
        {"write error",
         dirTar + gzipMember("data", "d"),
         dirTar.size(),
         "open " + dest().string() + "/d: is a directory",
         {"LinuxInstaller", "d", "good"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dest());
        fs::create_directory(dest());
        countLine_ = CountLine::Shown;
        const std::string head = stub(64) + gzipMember("good", "good");
        const std::string p = installer(head + c.tail);
        const auto [st, out] = runExtract(p);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, "Damaged payload at offset " +
                                       std::to_string(head.size() + c.damagedAt) + " in " + p +
                                       ": " + c.cause);
        // What extracted stays for salvage, and the final line counts it.
        EXPECT_EQ(destNames(), c.names);
        const std::string count = std::to_string(c.extracted);
        EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1),
                  "Extracted " + count + " payloads to " + dest().string() + "\n");
    }
}

TEST_F(Extract, NamesTheReportedPathInTheDamageMessage) {
    std::string cut = gzipMember(randomBytes(3000, 2), "veq.slf");
    cut.resize(cut.size() - 100);
    const std::string p = installer(stub(64) + cut);
    BufferConsole console;
    const Result<std::int64_t> st = extract(ExtractReport{console, false}, p, dest().string(),
                                            CountLine::Hidden, "/srv/customer/LinuxInstaller");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text,
              "Damaged payload at offset 64 in /srv/customer/LinuxInstaller: unexpected EOF");
}

TEST_F(Extract, NeverWritesAPlainPayloadThroughASymlinkThatATarPayloadPlanted) {
    const fs::path src = scratch_ / "src";
    fs::create_directories(src);
    writeFile(scratch_ / "victim", "untouched");
    fs::create_symlink(scratch_ / "victim", src / "evil");
    testsupport::ProcessOptions opts;
    opts.cwd = src;
    const auto made =
        testsupport::run({"tar", "-czf", (scratch_ / "links.tgz").string(), "evil"}, opts);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string p =
        installer(stub(64) + readFile(scratch_ / "links.tgz") + gzipMember("pwned", "evil"));
    countLine_ = CountLine::Shown;  // the count of a failed extraction is on its final line
    const auto [st, out] = runExtract(p);
    // The plain payload cannot be written, so it is damaged for good.
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text.find("too many levels of symbolic links"), std::string::npos)
        << st.error().text;
    EXPECT_EQ(readFile(scratch_ / "victim"), "untouched");
    EXPECT_EQ(countedPayloads(out), 1);
}

TEST_F(Extract, FindsTheMemberRangesThatPythonsZlibWalks) {
    const std::string fake = "x\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03y"s;
    std::string content = stub(1000);
    const std::size_t firstAt = content.size();
    content += gzipMember("one", "a") + gzipMember(fake + randomBytes(70000, 4), "", 0) +
               gzipMember("") + gzipMember(randomBytes(100000, 5), "b", 1) +
               gzipMember(fake, "c", 0) + gzipMember("last", "d", 9);
    const std::string p = installer(content);
    verbose_ = true;
    const auto [st, out] = runExtract(p);
    ASSERT_TRUE(st) << st.error().text;

    // Boundaries of the ranges that extracted, as the verbose lines give them.
    std::vector<std::string> ours;
    std::istringstream lines(out);
    std::string line, pendingEnd;
    while (std::getline(lines, line)) {
        long long a = 0, b = 0, n = 0;
        if (std::sscanf(line.c_str(), "Extract payload from %lld to %lld , size %lld", &a, &b,
                        &n) == 3) {
            if (!pendingEnd.empty()) ours.push_back(pendingEnd);
            if (ours.empty()) ours.push_back(std::to_string(a));
            pendingEnd = std::to_string(b);
        } else if (line.rfind("extract: error extracting payload", 0) == 0) {
            pendingEnd.clear();
        }
    }
    if (!pendingEnd.empty()) ours.push_back(pendingEnd);

    const std::string walker =
        "import sys, zlib\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "pos = int(sys.argv[2])\n"
        "offsets = [pos]\n"
        "while pos < len(data):\n"
        "    d = zlib.decompressobj(16 + zlib.MAX_WBITS)\n"
        "    d.decompress(data[pos:])\n"
        "    assert d.eof\n"
        "    pos = len(data) - len(d.unused_data)\n"
        "    offsets.append(pos)\n"
        "print(' '.join(map(str, offsets)))\n";
    const auto walked = testsupport::run({"python3", "-c", walker, p, std::to_string(firstAt)});
    ASSERT_EQ(walked.status, 0) << walked.err;
    std::string joined;
    for (const std::string& o : ours) joined += (joined.empty() ? "" : " ") + o;
    EXPECT_EQ(joined + "\n", walked.out);
    EXPECT_EQ(*st, 6);
}

TEST_F(Extract, SurvivesRandomlyDamagedInstallers) {
    const fs::path src = scratch_ / "src";
    writeFile(src / "a", randomBytes(3000, 21));
    writeFile(src / "b", "proxy_host=\n");
    testsupport::ProcessOptions opts;
    opts.cwd = src;
    const auto made =
        testsupport::run({"tar", "-czf", (scratch_ / "bundle.tgz").string(), "a", "b"}, opts);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string good =
        stub(200) + readFile(scratch_ / "bundle.tgz") + gzipMember("n", "named") + gzipMember("");
    writeFile(scratch_ / "victim", "untouched");
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        std::string damaged = good;
        if (round % 3 == 0) {
            damaged.resize(210 + rng() % (damaged.size() - 210));
        } else {
            // The first member's fixed header stays intact, so the stub part is always found.
            for (int k = 0; k < 3; ++k)
                damaged[210 + rng() % (damaged.size() - 210)] = static_cast<char>(rng() & 0xFF);
        }
        fs::remove_all(dest());
        fs::create_directory(dest());
        const auto [st, out] = runExtract(installer(damaged));
        (void)out;
        if (!st) {
            EXPECT_EQ(st.error().text.rfind("Damaged payload at offset ", 0), 0u);
        }
        EXPECT_EQ(readFile(dest() / "LinuxInstaller"), stub(200));
        EXPECT_EQ(readFile(scratch_ / "victim"), "untouched");
    }
}

}  // namespace
