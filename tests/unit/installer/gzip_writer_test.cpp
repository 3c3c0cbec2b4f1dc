/*
 * Tests GzipWriter, which turns bytes written to it into one gzip member on a ByteSink, either
 * serially or spread over threads in blocks of blockSize. MemorySink collects the output, and
 * compress feeds data through a writer in chunks of a chosen size. inflateOneMember, zlib's crc32
 * and the system gzip tool check that output against the input. The tests check the header, round
 * trips around block edges and the stored-block layout of random data. They also check dictionary
 * use across parallel blocks, identical output for any thread count, size against gzip -6, and how
 * a failing sink, close and destruction behave.
 */
#include "installer/gzip_writer.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "support/corpus_fixture.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"

namespace {

// Parallel block size for most tests; the boundary cases are sizes one short of, equal to and one
// past its multiples.
constexpr std::size_t kBlock = 32 * 1024;

struct MemorySink : ByteSink {
    // Every byte the writer emitted, in order, so the whole member can be read back after close.
    std::string data;
    Status write(std::string_view bytes) override {
        data.append(bytes);
        return {};
    }
};

// Accepts `room` bytes, then fails every write like a full disk.
struct FullDiskSink : ByteSink {
    explicit FullDiskSink(std::size_t r) : room(r) {}
    std::size_t room;
    std::size_t accepted = 0;
    Status write(std::string_view bytes) override {
        // A write that would pass room is refused whole, so accepted never exceeds room; with room
        // 0 the first non-empty write already fails.
        if (accepted + bytes.size() > room)
            return fail("write /x/packages.tgz: no space left on device");
        accepted += bytes.size();
        return {};
    }
};

// Half random bytes, half text-like runs, so that both stored-like and matched data occur.
std::string mixedData(std::size_t n, unsigned seed) {
    // Seeded, so a seed always gives the same bytes; callers pass the size or a fixed number as
    // seed.
    std::mt19937_64 rng(seed);
    std::string s;
    s.reserve(n);
    while (s.size() < n) {
        // Each turn flips a random bit: up to 3000 random bytes, or up to 60 copies of a line
        // naming one of 50 packages.
        if (rng() % 2 == 0) {
            for (int i = 0; i < 3000 && s.size() < n; ++i) s.push_back(static_cast<char>(rng()));
        } else {
            std::string line = "package-" + std::to_string(rng() % 50) + ".rpm installed\n";
            // The last copy is cut to n - s.size() bytes, so the result is exactly n bytes long.
            for (int i = 0; i < 60 && s.size() < n; ++i)
                s.append(line, 0, std::min(line.size(), n - s.size()));
        }
    }
    return s;
}

// Inflates exactly one gzip member that must fill `gz` to its last byte; zlib checks the
// CRC-32 and length trailer.
std::string inflateOneMember(const std::string& gz) {
    // Zeroed so zalloc, zfree and opaque are null and zlib uses its own allocator.
    z_stream zs{};
    // 15 selects a 32 KiB window; adding 16 makes zlib expect a gzip header and trailer instead of
    // a zlib wrapper.
    EXPECT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
    // zlib's next_in is not const, but inflate only reads through it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    char buf[65536];
    int rc;
    // Drains into a 64 KiB buffer per call; Z_STREAM_END comes only after the trailer checks out,
    // and any other code ends the loop and fails below.
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END) << (zs.msg ? zs.msg : "");
    // inflate stops at the end of the first member, so input left over means a second member or
    // trailing junk.
    EXPECT_EQ(zs.avail_in, 0u) << "bytes after the member";
    inflateEnd(&zs);
    return out;
}

// Reads four bytes little-endian, e.g. bytes 01 02 03 04 give 0x04030201; at + 4 must not pass the
// string's end.
std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// Writes data in pieces of chunk bytes (substr shortens the last one) under a fixed mtime, so the
// header is the same every run; empty data makes only the close call.
std::string compress(const std::string& data, unsigned threads, std::size_t chunk,
                     std::size_t block = kBlock) {
    MemorySink sink;
    GzipOptions o;
    o.mtime = 1700000000;
    o.threads = threads;
    o.blockSize = block;
    GzipWriter gz(sink, o);
    for (std::size_t off = 0; off < data.size(); off += chunk) {
        EXPECT_TRUE(gz.write(std::string_view(data).substr(off, chunk)));
    }
    EXPECT_TRUE(gz.close());
    return sink.data;
}

}  // namespace

TEST(GzipWriter, WritesTheHeaderWithNameFlagUnixAndNoExtraFlags) {
    for (unsigned threads : {1u, 2u}) {
        const std::string gz = compress("hello", threads, 5);
        // Magic 1f 8b, method 8 (deflate) and flag 8 (a file name follows), then the mtime, XFL 0
        // and OS 3, then the name ending in a NUL.
        const std::string expected = std::string("\x1f\x8b\x08\x08", 4) +
                                     std::string("\x00\xf1\x53\x65", 4) +  // 1700000000 LE
                                     std::string("\x00\x03", 2) + std::string("package.tar\0", 12);
        // Checked first, so a short output fails plainly instead of comparing a cut-off prefix.
        ASSERT_GE(gz.size(), expected.size());
        EXPECT_EQ(gz.substr(0, expected.size()), expected) << "threads " << threads;
    }
}

TEST(GzipWriter, SerialAndParallelOutputsInflateToTheSameBytesAroundBlockBoundaries) {
    struct Case {
        std::size_t size;
        std::size_t chunk;
    };
    // From empty and one byte through block edges; a chunk of 100000 bytes spans more than three
    // blocks in one write.
    const Case cases[] = {
        {0, 1},
        {1, 1},
        {kBlock - 1, 7000},
        {kBlock, kBlock},
        {kBlock + 1, 4096},
        {2 * kBlock, 512},
        {7 * kBlock + 13, 100000},
        {3 * 1024 * 1024 + 5, 65536},
    };
    for (const auto& c : cases) {
        const std::string data = mixedData(c.size, static_cast<unsigned>(c.size));
        // Five threads are more than the small cases have blocks.
        for (unsigned threads : {1u, 2u, 5u}) {
            const std::string gz = compress(data, threads, c.chunk);
            EXPECT_EQ(inflateOneMember(gz), data) << "size " << c.size << " threads " << threads;
        }
    }
}

TEST(GzipWriter, LargeParallelMemberPassesGzipTestAndDecompressesWithGzip) {
    testsupport::ScratchDir dir;
    const std::string data = mixedData(6 * 1024 * 1024 + 333, 42);
    // Blocks of 256 KiB: 24 full ones and a last one of 333 bytes.
    const std::string gz = compress(data, 2, 256 * 1024, 256 * 1024);
    testsupport::writeFile(dir / "b.gz", gz);
    // The system gzip checks the CRC-32 and length trailer without going through inflateOneMember.
    auto t = testsupport::run({"gzip", "-t", (dir / "b.gz").string()});
    EXPECT_EQ(t.status, 0) << t.err;
    auto d = testsupport::run({"gzip", "-dc", (dir / "b.gz").string()});
    EXPECT_EQ(d.status, 0) << d.err;
    // EXPECT_TRUE keeps a mismatch from printing 6 MiB of bytes.
    EXPECT_TRUE(d.out == data);
}

TEST(GzipWriter, ParallelBlocksUseThePreviousWindowAsDictionary) {
    // A random 20 KiB piece repeated: with the preceding 32 KiB as dictionary every block is
    // made of matches; without it each block would carry the piece again as literals.
    const std::string piece = mixedData(20 * 1024, 7);
    std::string data;
    while (data.size() < 2 * 1024 * 1024) data += piece;
    const std::size_t serial = compress(data, 1, 65536).size();
    const std::size_t parallel = compress(data, 4, 65536).size();
    // The data is 103 copies of the 20 KiB piece, 2,109,440 bytes, so 64 blocks and an allowance
    // of 12,800 bytes; carrying the piece as literals in every block would overshoot that many
    // times over.
    const std::size_t blocks = data.size() / kBlock;
    EXPECT_LT(parallel, serial + blocks * 200) << "serial " << serial;
}

TEST(GzipWriter, ReportsAFailingOutputAndKeepsReportingIt) {
    const std::string data = mixedData(2 * 1024 * 1024, 3);
    for (unsigned threads : {1u, 2u}) {
        for (std::size_t room : {std::size_t{0}, std::size_t{5000}, std::size_t{400000}}) {
            FullDiskSink sink(room);
            GzipOptions o;
            o.threads = threads;
            o.blockSize = kBlock;
            GzipWriter gz(sink, o);
            std::optional<Error> first;
            // Stops at the first failing write; with threads the failure may surface only at
            // close, so first can stay empty.
            for (std::size_t off = 0; off < data.size() && !first; off += 8192) {
                if (auto st = gz.write(std::string_view(data).substr(off, 8192)); !st)
                    first = st.error();
            }
            if (first) {
                // Once failed, the writer keeps returning the same error text instead of trying
                // the sink again.
                auto again = gz.write("x");
                ASSERT_FALSE(again);
                EXPECT_EQ(again.error().text, first->text);
            }
            auto closed = gz.close();
            // close fails in every case, with the sink's own text, whether or not a write already
            // failed.
            ASSERT_FALSE(closed) << "threads " << threads << " room " << room;
            EXPECT_EQ(closed.error().text, "write /x/packages.tgz: no space left on device");
        }
    }
}

TEST(GzipWriter, StopsItsThreadsWhenDestroyedWithoutClose) {
    MemorySink sink;
    GzipOptions o;
    o.threads = 3;
    o.blockSize = kBlock;
    {
        GzipWriter gz(sink, o);
        const std::string data = mixedData(1024 * 1024, 5);
        // A megabyte is 32 blocks spread over three threads; the test passes if destruction
        // returns without hanging or crashing.
        ASSERT_TRUE(gz.write(data));
    }
    SUCCEED();
}

TEST(GzipWriter, RefusesWritesAfterClose) {
    MemorySink sink;
    GzipWriter gz(sink, GzipOptions{});
    ASSERT_TRUE(gz.write("abc"));
    ASSERT_TRUE(gz.close());
    // After close both calls fail, and the sink still holds exactly one member of abc, so nothing
    // was appended after close.
    EXPECT_FALSE(gz.write("more"));
    EXPECT_FALSE(gz.close());
    EXPECT_EQ(inflateOneMember(sink.data), "abc");
}

TEST(GzipWriter, EveryKindOfDataInflatesToItselfAndComesOutTheSameForAnyThreadCount) {
    // Blocks of 96 KiB hold a whole and a part of a 64 KiB segment, so that stored and deflated
    // stretches meet inside blocks and at their edges; the default block size is taken too.
    struct Case {
        std::size_t size;
        std::size_t block;
    };
    // Sizes one byte either side of a 96 KiB block and a block count with a partial last block;
    // the last case takes the default block size.
    const Case cases[] = {
        {1, 96 * 1024},
        {96 * 1024 - 1, 96 * 1024},
        {96 * 1024 + 1, 96 * 1024},
        {5 * 96 * 1024 + 70000, 96 * 1024},
        {2 * 1024 * 1024 + 4099, GzipOptions{}.blockSize},
    };
    for (const auto kind : testsupport::allCorpora()) {
        for (const auto& c : cases) {
            const std::string data = testsupport::corpusBytes(kind, c.size, 5);
            std::string first;
            for (unsigned threads : {1u, 2u, 3u}) {
                SCOPED_TRACE(std::string(testsupport::corpusName(kind)) + ", " +
                             std::to_string(c.size) + " bytes, threads " + std::to_string(threads));
                // Odd 70001-byte writes never line up with block edges.
                const std::string gz = compress(data, threads, 70001, c.block);
                EXPECT_TRUE(inflateOneMember(gz) == data);
                // Output is never empty (it has at least a header), so the one-thread member
                // becomes the reference and every thread count must match it byte for byte.
                if (first.empty()) first = gz;
                EXPECT_TRUE(gz == first) << "output differs from that of one thread";
            }
        }
    }
    // Empty input with two threads still gives a member that inflates to nothing.
    const std::string empty = compress("", 2, 1);
    EXPECT_EQ(inflateOneMember(empty), "");
}

// Random data goes out as stored deflate blocks: per parallel block, as many full blocks of
// 65,535 bytes as fit and one with the rest, each with LEN and its complement NLEN, the last
// one marked final, then the CRC-32 and length trailer.
TEST(GzipWriter, StoresRandomDataInExactBlocksOfAtMost65535Bytes) {
    const std::size_t block = GzipOptions{}.blockSize;
    // Sizes around one and two stored blocks and around one and more default blocks.
    const std::size_t sizes[] = {65534,         65535, 65536,         2 * 65535,
                                 2 * 65535 + 1, block, block + 65535, 3 * block + 8192};
    for (std::size_t size : sizes) {
        const std::string data = testsupport::randomBytes(size, 11);
        std::vector<std::size_t> expected;
        // Each parallel block of min(left, block) bytes gives part / kMaxStoredBlock full stored
        // blocks and one with the remainder; e.g. 2 * 65535 + 1 bytes within one block give 65535,
        // 65535, 1.
        for (std::size_t left = size; left > 0;) {
            const std::size_t part = std::min(left, block);
            for (std::size_t i = 0; i < part / kMaxStoredBlock; ++i)
                expected.push_back(kMaxStoredBlock);
            if (part % kMaxStoredBlock != 0) expected.push_back(part % kMaxStoredBlock);
            left -= part;
        }
        for (unsigned threads : {1u, 2u}) {
            SCOPED_TRACE(std::to_string(size) + " bytes, threads " + std::to_string(threads));
            const std::string gz = compress(data, threads, 65536, block);
            // Skips the 10-byte fixed header and the NUL-ended name.
            std::size_t pos = 10 + std::string("package.tar").size() + 1;
            std::string stored;
            std::vector<std::size_t> lengths;
            bool final = false;
            while (!final && pos + 5 <= gz.size()) {
                const auto head = static_cast<unsigned char>(gz[pos]);
                // A stored block that starts byte-aligned has a head byte with BTYPE 00 and zero
                // padding, so only the BFINAL bit may be set.
                ASSERT_EQ(head & ~1u, 0u) << "not a stored block at " << pos;
                final = (head & 1u) != 0;
                // Low 16 bits are LEN and high 16 bits NLEN, both little-endian.
                const std::uint32_t lens = le32(gz, pos + 1);
                const std::size_t len = lens & 0xffff;
                ASSERT_EQ(lens >> 16, ~len & 0xffff) << "NLEN at " << pos;
                stored += gz.substr(pos + 5, len);
                lengths.push_back(len);
                pos += 5 + len;
            }
            EXPECT_TRUE(final);
            EXPECT_EQ(lengths, expected);
            EXPECT_TRUE(stored == data);
            // After the final block exactly eight bytes remain: the CRC-32, then the input length.
            ASSERT_EQ(pos + 8, gz.size());
            EXPECT_EQ(le32(gz, pos), crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                           static_cast<uInt>(data.size())));
            // The trailer holds the length modulo 2^32; these sizes fit, so it equals size.
            EXPECT_EQ(le32(gz, pos + 4), size);
        }
    }
}

// Storing must never cost real compression: on every kind of data the deflate data is at most
// 0.5 % larger than gzip -6 makes it, plus 128 bytes per MiB for the edges of parallel blocks.
TEST(GzipWriter, StaysWithinHalfAPercentOfGzipSixOnEveryKindOfData) {
    constexpr std::size_t kMiB = 1024 * 1024;
    constexpr std::size_t kSize = 4 * kMiB;
    // Header size of GzipWriter's output; gzip -n writes no name, so 10 bytes are taken from its
    // side instead.
    const std::size_t header = 10 + std::string("package.tar").size() + 1;
    for (const auto kind : testsupport::allCorpora()) {
        SCOPED_TRACE(testsupport::corpusName(kind));
        const std::string data = testsupport::corpusBytes(kind, kSize, 3);
        const std::size_t ours =
            compress(data, 2, 65536, GzipOptions{}.blockSize).size() - header - 8;
        testsupport::ProcessOptions feed;
        feed.input = data;
        auto gzip = testsupport::run({"gzip", "-6", "-n", "-c"}, feed);
        ASSERT_EQ(gzip.status, 0) << gzip.err;
        const std::size_t theirs = gzip.out.size() - 10 - 8;
        // For 4 MiB the edge allowance is 512 bytes; e.g. gzip at 1,000,000 bytes allows up to
        // 1,005,512.
        EXPECT_LE(ours, theirs + theirs / 200 + 128 * kSize / kMiB) << "gzip -6: " << theirs;
    }
}
