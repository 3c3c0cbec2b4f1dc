/*
 * Tests the GNU-format tar writer. buildGnuHeader lays out one 512-byte header block,
 * tarHeaderFromStat fills a header from a stat result, and TarWriter streams members into a
 * ByteSink. A member is written as writeHeader, then writeData until the declared size is reached,
 * then finishMember, and close ends the archive. Header tests compare bytes at fixed offsets,
 * including base-256 numbers for values that octal cannot hold. The archive tests check that GNU
 * tar, bsdtar and Python's tarfile read the writer's output the same way as an archive GNU tar
 * makes from the same files.
 */
#include "installer/tar_writer.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::run;

// Keeps everything the writer emits in memory so that tests can inspect the raw bytes; its write
// never fails.
struct MemorySink : ByteSink {
    std::string data;
    Status write(std::string_view bytes) override {
        data.append(bytes);
        return {};
    }
};

// Returns size bytes of the block starting at offset, embedded NULs included.
std::string field(const TarBlock& b, std::size_t offset, std::size_t size) {
    return std::string(b.data() + offset, size);
}

// A header whose numbers all fit the octal fields; each test changes only the field it is about.
TarHeader sampleHeader() {
    TarHeader h;
    h.name = "manifest";
    h.mode = 0640;
    h.uid = 1000;
    h.gid = 100;
    h.uname = "builder";
    h.gname = "users";
    h.size = 1234;
    h.mtime = 1700000000;
    h.atime = 1700000100;
    h.ctime = 1700000200;
    return h;
}

// Writes the named files (which lie in dir) as members, the way the bundle writer does.
std::string writeArchive(const fs::path& dir, const std::vector<std::string>& names) {
    MemorySink sink;
    TarWriter tar(sink);
    for (const auto& name : names) {
        struct stat st {};
        EXPECT_EQ(stat((dir / name).c_str(), &st), 0) << name;
        // The header is taken from the file's status, so size, ids and times match what the
        // reference tar records for the same files.
        EXPECT_TRUE(tar.writeHeader(tarHeaderFromStat(st, name)));
        EXPECT_TRUE(tar.writeData(testsupport::readFile(dir / name)));
        EXPECT_TRUE(tar.finishMember());
    }
    // close appends the zero blocks that end the archive; the readers below need them.
    EXPECT_TRUE(tar.close());
    return sink.data;
}

}  // namespace

TEST(TarHeader, HoldsEveryFieldInGnuLayoutWithAGnuStyleChecksum) {
    auto built = buildGnuHeader(sampleHeader());
    ASSERT_TRUE(built) << built.error().text;
    const TarBlock& b = *built;
    struct Expect {
        std::size_t offset;
        std::string bytes;
    };
    using namespace std::string_literals;
    // Octal fields are zero-padded and end in one NUL: uid 1000 is 1750 octal, gid 100 is 144,
    // size 1234 is 2322, and atime and ctime are 0100 and 0310 past mtime's 14524770400. The GNU
    // magic is "ustar", two blanks and a NUL. GNU keeps atime and ctime at 345 and 357, and the
    // last 143 bytes stay zero.
    const Expect fields[] = {
        {0, "manifest\0\0"s},
        {100, "0000640\0"s},            // mode
        {108, "0001750\0"s},            // uid 1000
        {116, "0000144\0"s},            // gid 100
        {124, "00000002322\0"s},        // size 1234
        {136, "14524770400\0"s},        // mtime
        {156, "0"s},                    // type flag
        {157, std::string(100, '\0')},  // link name
        {257, "ustar  \0"s},            // GNU magic and version
        {265, "builder\0"s},
        {297, "users\0"s},
        {329,
         "0000000\0"
         "0000000\0"s},                 // device numbers
        {345, "14524770544\0"s},        // atime
        {357, "14524770710\0"s},        // ctime
        {369, std::string(143, '\0')},  // the rest of the block
    };
    for (const auto& f : fields) {
        EXPECT_EQ(field(b, f.offset, f.bytes.size()), f.bytes) << "offset " << f.offset;
    }
    // The checksum is the sum of all 512 bytes taken as unsigned values, with the checksum field
    // itself counted as eight blanks.
    unsigned sum = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
    }
    char expected[9];
    // The field holds six octal digits, then a NUL, then a blank.
    std::snprintf(expected, sizeof expected, "%06o", sum);
    EXPECT_EQ(field(b, 148, 8), std::string(expected, 6) + std::string("\0 ", 2));
}

TEST(TarHeader, WritesNumbersTooLargeForOctalInBase256) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        void (*set)(TarHeader&);
        std::size_t offset;
        std::string bytes;
    };
    // An 8-byte field holds at most 7 octal digits, so 07777777 is the largest octal uid; 2^21 is
    // one more and switches to base 256, a 0x80 flag byte followed by the value big-endian, so
    // 0x20 lands in byte 5. The 12-byte fields switch above 077777777777, and -1 becomes all 0xff
    // bytes in two's complement.
    const Case cases[] = {
        {"largest octal uid", [](TarHeader& h) { h.uid = 07777777; }, 108, "7777777\0"s},
        {"uid 2^21", [](TarHeader& h) { h.uid = 1 << 21; }, 108, "\x80\0\0\0\0\x20\0\0"s},
        {"gid 4294967294", [](TarHeader& h) { h.gid = 4294967294; }, 116,
         "\x80\0\0\0\xff\xff\xff\xfe"s},
        {"largest octal size", [](TarHeader& h) { h.size = 077777777777; }, 124, "77777777777\0"s},
        {"size 8 GiB", [](TarHeader& h) { h.size = std::int64_t{1} << 33; }, 124,
         "\x80\0\0\0\0\0\0\x02\0\0\0\0"s},
        {"mtime in 2300", [](TarHeader& h) { h.mtime = 10413792000; }, 136,
         "\x80\0\0\0\0\0\0\x02\x6c\xb5\xdb\x00"s},
        {"mtime before 1970", [](TarHeader& h) { h.mtime = -1; }, 136, std::string(12, '\xff')},
        {"atime far ahead", [](TarHeader& h) { h.atime = std::int64_t{1} << 40; }, 345,
         "\x80\0\0\0\0\0\x01\0\0\0\0\0"s},
    };
    for (const auto& c : cases) {
        TarHeader h = sampleHeader();
        c.set(h);
        auto b = buildGnuHeader(h);
        ASSERT_TRUE(b) << c.what;
        EXPECT_EQ(field(*b, c.offset, c.bytes.size()), c.bytes) << c.what;
    }
    TarHeader h = sampleHeader();
    h.uid = std::int64_t{1} << 56;
    // 2^56 needs eight bytes, but base 256 leaves seven after the flag byte, so the whole header
    // is refused.
    EXPECT_FALSE(buildGnuHeader(h)) << "a uid beyond seven bytes cannot be written";
}

TEST(TarHeader, Base256NumbersReadBackInGnuTarAndBsdtar) {
    testsupport::ScratchDir dir;
    MemorySink sink;
    TarWriter tar(sink);
    TarHeader h = sampleHeader();
    h.name = "big-ids";
    h.uid = 3000000;
    h.gid = 4294967294;
    h.mtime = 10413792000;  // 2300-01-01 00:00:00 UTC
    h.size = 2;
    ASSERT_TRUE(tar.writeHeader(h));
    ASSERT_TRUE(tar.writeData("ok"));
    ASSERT_TRUE(tar.finishMember());
    ASSERT_TRUE(tar.close());
    testsupport::writeFile(dir / "big.tar", sink.data);
    testsupport::ProcessOptions utc;
    // With TZ=UTC, --full-time prints the mtime in UTC, so the string match does not depend on the
    // host's zone.
    utc.env["TZ"] = "UTC";
    auto gnu =
        run({"tar", "--numeric-owner", "--full-time", "-tvf", (dir / "big.tar").string()}, utc);
    EXPECT_EQ(gnu.status, 0) << gnu.err;
    EXPECT_NE(gnu.out.find("3000000/4294967294"), std::string::npos) << gnu.out;
    EXPECT_NE(gnu.out.find("2300-01-01 00:00:00 big-ids"), std::string::npos) << gnu.out;
    // Only the ids are checked in the bsdtar listing.
    auto bsd = run({"bsdtar", "--numeric-owner", "-tvf", (dir / "big.tar").string()}, utc);
    EXPECT_EQ(bsd.status, 0) << bsd.err;
    EXPECT_NE(bsd.out.find("3000000"), std::string::npos) << bsd.out;
    EXPECT_NE(bsd.out.find("4294967294"), std::string::npos) << bsd.out;
}

TEST(TarHeader, TakesIdsTimesAndNamesFromTheFileStatusButAlwaysMode0640) {
    struct stat st {};
    st.st_mode = S_IFREG | 0600;
    st.st_uid = getuid();
    st.st_gid = getgid();
    st.st_size = 77;
    // The mtime nanoseconds are just below a whole second, so a rounding conversion would give
    // 1600000001 instead of 1600000000.
    st.st_mtim = {1600000000, 999999999};
    st.st_atim = {1600000001, 5};
    st.st_ctim = {1600000002, 0};
    TarHeader h = tarHeaderFromStat(st, "a.rpm");
    EXPECT_EQ(h.name, "a.rpm");
    EXPECT_EQ(h.mode, 0640);
    EXPECT_EQ(h.size, 77);
    EXPECT_EQ(h.mtime, 1600000000) << "whole seconds, not rounded";
    EXPECT_EQ(h.atime, 1600000001);
    EXPECT_EQ(h.ctime, 1600000002);
    EXPECT_EQ(h.uname, std::string(getpwuid(getuid())->pw_name));
    EXPECT_FALSE(h.gname.empty());

    // Ids that have no passwd or group entry are still stored as numbers, with empty user and
    // group names.
    st.st_uid = 3999999999u;
    st.st_gid = 3999999999u;
    TarHeader unknown = tarHeaderFromStat(st, "a.rpm");
    EXPECT_EQ(unknown.uid, 3999999999);
    EXPECT_EQ(unknown.uname, "");
    EXPECT_EQ(unknown.gname, "");
}

TEST(TarWriter, PrecedesNamesLongerThan100BytesWithALongLinkMember) {
    // Exactly 100 bytes fills the name field without a terminating NUL and needs no long-name
    // member; the 124-byte name does.
    const std::string exact(100, 'n');
    const std::string longer = std::string(120, 'L') + ".rpm";
    MemorySink sink;
    TarWriter tar(sink);
    for (const auto& name : {exact, longer}) {
        TarHeader h = sampleHeader();
        h.name = name;
        h.size = 3;
        ASSERT_TRUE(tar.writeHeader(h));
        ASSERT_TRUE(tar.writeData("abc"));
        ASSERT_TRUE(tar.finishMember());
    }
    ASSERT_TRUE(tar.close());
    const std::string& a = sink.data;
    // exact: header + one data block; longer: long-name header + name block + header + data;
    // then two zero blocks.
    ASSERT_EQ(a.size(), 8 * 512u);
    // There are eight blocks: the header and data of exact, the @LongLink header and its name
    // block, the real header and its data, and the two zero end blocks.
    EXPECT_EQ(a.substr(0, 100), exact) << "a 100-byte name fits its field";
    EXPECT_EQ(a[156], '0');
    const std::string link = a.substr(1024, 512);
    EXPECT_EQ(link.substr(0, 14), std::string("././@LongLink\0", 14));
    EXPECT_EQ(link[156], 'L');
    // 175 octal is 125, the 124-byte name plus its NUL.
    EXPECT_EQ(link.substr(124, 12), std::string("00000000175\0", 12)) << "125 bytes: name + NUL";
    EXPECT_EQ(a.substr(1536, 125), longer + std::string(1, '\0'));
    EXPECT_EQ(a.substr(1536 + 125, 512 - 125), std::string(512 - 125, '\0'));
    // The real header still carries the first 100 bytes of the long name.
    EXPECT_EQ(a.substr(2048, 100), longer.substr(0, 100));
    EXPECT_EQ(a[2048 + 156], '0');
    EXPECT_EQ(a.substr(2560, 3), "abc");
    EXPECT_EQ(a.substr(3072), std::string(1024, '\0'));
}

TEST(TarWriter, RefusesMemberContentThatDoesNotMatchTheDeclaredSize) {
    MemorySink sink;
    TarWriter tar(sink);
    TarHeader h = sampleHeader();
    h.size = 4;
    ASSERT_TRUE(tar.writeHeader(h));
    ASSERT_TRUE(tar.writeData("abc"));
    // A write that would pass the declared size is refused whole, so 3 of the 4 bytes stay written
    // and the later "d" still fits.
    EXPECT_FALSE(tar.writeData("de")) << "one byte too many";
    EXPECT_FALSE(tar.finishMember()) << "one byte still missing";
    // While a member is open, writeHeader and close fail without changing the writer's state, and
    // the member can be completed afterwards.
    EXPECT_FALSE(tar.writeHeader(h)) << "previous member unfinished";
    EXPECT_FALSE(tar.close());
    ASSERT_TRUE(tar.writeData("d"));
    EXPECT_TRUE(tar.finishMember());
}

TEST(TarWriter, ArchiveReadsLikeGnuTarsOwnInGnuTarAndBsdtar) {
    testsupport::ScratchDir dir;
    const std::string longName = std::string(150, 'x') + ".rpm";
    // a.rpm appears twice, the empty file has no data block, and 512 bytes fill one block exactly
    // while 513 bytes spill into a second.
    const std::vector<std::string> names = {"a.rpm", "manifest", "empty", longName, "a.rpm"};
    testsupport::writeFile(dir / "a.rpm", std::string(1000, 'A'));
    testsupport::writeFile(dir / "manifest", std::string(512, 'M'));
    testsupport::writeFile(dir / "empty", "");
    testsupport::writeFile(dir / longName, std::string(513, 'z'));
    // The 0600 file must still come out as 0640, which is what --mode=0640 makes the reference tar
    // write.
    fs::permissions(dir / "a.rpm", fs::perms::owner_read | fs::perms::owner_write);
    testsupport::writeFile(dir / "ours.tar", writeArchive(dir.path(), names));

    // The reference is GNU tar's own archive of the same names in the same order, with the mode
    // fixed to 0640.
    std::vector<std::string> ref = {"tar",         "--format=gnu",
                                    "--mode=0640", "--hard-dereference",
                                    "-cf",         (dir / "ref.tar").string(),
                                    "-C",          dir.path().string()};
    ref.insert(ref.end(), names.begin(), names.end());
    auto made = run(ref);
    ASSERT_EQ(made.status, 0) << made.err;

    auto list = [&](std::vector<std::string> argv, const std::string& archive) {
        argv.push_back((dir / archive).string());
        auto r = run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    const std::string gnuOurs = list({"tar", "--full-time", "-tvf"}, "ours.tar");
    EXPECT_EQ(gnuOurs, list({"tar", "--full-time", "-tvf"}, "ref.tar"));
    EXPECT_NE(gnuOurs.find("-rw-r----- "), std::string::npos);
    EXPECT_NE(gnuOurs.find(longName), std::string::npos);
    EXPECT_EQ(list({"bsdtar", "-tvf"}, "ours.tar"), list({"bsdtar", "-tvf"}, "ref.tar"));
    // bsdtar -tf lists names only, in archive order, with the long name and the duplicate
    // included.
    EXPECT_EQ(list({"bsdtar", "-tf"}, "ours.tar"),
              "a.rpm\nmanifest\nempty\n" + longName + "\na.rpm\n");

    fs::create_directory(dir / "out");
    auto x = run({"tar", "-xf", (dir / "ours.tar").string(), "-C", (dir / "out").string()});
    ASSERT_EQ(x.status, 0) << x.err;
    // On extraction the later a.rpm overwrites the earlier one; both hold the same bytes, so every
    // name still matches.
    for (const auto& name : names) {
        EXPECT_EQ(testsupport::readFile(dir / "out" / name), testsupport::readFile(dir / name))
            << name;
    }

    // Python's tarfile reads the GNU time fields as a name prefix, so only the member
    // contents are compared, in order.
    const std::string script =
        "import hashlib, sys, tarfile\n"
        "t = tarfile.open(sys.argv[1])\n"
        "for m in t.getmembers():\n"
        "    print(m.type, m.size, oct(m.mode), "
        "hashlib.sha256(t.extractfile(m).read()).hexdigest())\n";
    const std::string pyOurs = list({"python3", "-c", script}, "ours.tar");
    EXPECT_EQ(pyOurs, list({"python3", "-c", script}, "ref.tar"));
    // Five members, printed one per line.
    EXPECT_EQ(std::count(pyOurs.begin(), pyOurs.end(), '\n'), 5);
}
