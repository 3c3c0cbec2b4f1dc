#include "installer/gzip_writer.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

constexpr std::size_t kBlock = 32 * 1024;

struct MemorySink : ByteSink {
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
        if (accepted + bytes.size() > room)
            return fail("write /x/packages.tgz: no space left on device");
        accepted += bytes.size();
        return {};
    }
};

// Half random bytes, half text-like runs, so that both stored-like and matched data occur.
std::string mixedData(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string s;
    s.reserve(n);
    while (s.size() < n) {
        if (rng() % 2 == 0) {
            for (int i = 0; i < 3000 && s.size() < n; ++i) s.push_back(static_cast<char>(rng()));
        } else {
            std::string line = "package-" + std::to_string(rng() % 50) + ".rpm installed\n";
            for (int i = 0; i < 60 && s.size() < n; ++i)
                s.append(line, 0, std::min(line.size(), n - s.size()));
        }
    }
    return s;
}

// Inflates exactly one gzip member that must fill `gz` to its last byte; zlib checks the
// CRC-32 and length trailer.
std::string inflateOneMember(const std::string& gz) {
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    char buf[65536];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END) << (zs.msg ? zs.msg : "");
    EXPECT_EQ(zs.avail_in, 0u) << "bytes after the member";
    inflateEnd(&zs);
    return out;
}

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
        const std::string expected = std::string("\x1f\x8b\x08\x08", 4) +
                                     std::string("\x00\xf1\x53\x65", 4) +  // 1700000000 LE
                                     std::string("\x00\x03", 2) + std::string("package.tar\0", 12);
        ASSERT_GE(gz.size(), expected.size());
        EXPECT_EQ(gz.substr(0, expected.size()), expected) << "threads " << threads;
    }
}

TEST(GzipWriter, SerialAndParallelOutputsInflateToTheSameBytesAroundBlockBoundaries) {
    struct Case {
        std::size_t size;
        std::size_t chunk;
    };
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
        for (unsigned threads : {1u, 2u, 5u}) {
            const std::string gz = compress(data, threads, c.chunk);
            EXPECT_EQ(inflateOneMember(gz), data) << "size " << c.size << " threads " << threads;
        }
    }
}

TEST(GzipWriter, LargeParallelMemberPassesGzipTestAndDecompressesWithGzip) {
    testsupport::ScratchDir dir;
    const std::string data = mixedData(6 * 1024 * 1024 + 333, 42);
    const std::string gz = compress(data, 2, 256 * 1024, 256 * 1024);
    testsupport::writeFile(dir / "b.gz", gz);
    auto t = testsupport::run({"gzip", "-t", (dir / "b.gz").string()});
    EXPECT_EQ(t.status, 0) << t.err;
    auto d = testsupport::run({"gzip", "-dc", (dir / "b.gz").string()});
    EXPECT_EQ(d.status, 0) << d.err;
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
            for (std::size_t off = 0; off < data.size() && !first; off += 8192) {
                if (auto st = gz.write(std::string_view(data).substr(off, 8192)); !st)
                    first = st.error();
            }
            if (first) {
                auto again = gz.write("x");
                ASSERT_FALSE(again);
                EXPECT_EQ(again.error().text, first->text);
            }
            auto closed = gz.close();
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
        ASSERT_TRUE(gz.write(data));
    }
    SUCCEED();
}

TEST(GzipWriter, RefusesWritesAfterClose) {
    MemorySink sink;
    GzipWriter gz(sink, GzipOptions{});
    ASSERT_TRUE(gz.write("abc"));
    ASSERT_TRUE(gz.close());
    EXPECT_FALSE(gz.write("more"));
    EXPECT_FALSE(gz.close());
    EXPECT_EQ(inflateOneMember(sink.data), "abc");
}
