// The member checks of the range reader and the member walk: each member's CRC-32 and length
// against its trailer wherever the read buffers split it, and the header of every later member.
#include "repack/gzip_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gzip_fixture.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"
#include "util/fd_io.hpp"

using testsupport::gzipMember;
using testsupport::randomBytes;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

constexpr std::size_t kReadBuffer = 128 * 1024;  // the readers' input buffer
constexpr std::size_t kStart = 1000;             // where the members start in the file

struct Member {
    std::string bytes;
    std::string content;
};

// A stored member of random bytes that is exactly size bytes long.
Member memberOfSize(std::size_t size, std::uint32_t seed) {
    std::size_t length = size - 18;
    for (;;) {
        Member m;
        m.content = randomBytes(length, seed);
        m.bytes = gzipMember(m.content, "", 0);
        if (m.bytes.size() == size) return m;
        length += size - m.bytes.size();
    }
}

struct Read {
    std::string bytes;
    std::string error;  // empty when the range read to its end
};

Read readRange(const std::string& path, std::size_t size) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    GzipRangeReader gz(path);
    Read r;
    if (Status st = gz.open(fd.get(), kStart, static_cast<std::int64_t>(size)); !st) {
        r.error = st.error().text;
        return r;
    }
    std::vector<char> buf(50000);
    for (;;) {
        Result<std::size_t> n = gz.read(buf.data(), buf.size());
        if (!n) {
            r.error = n.error().text;
            return r;
        }
        if (*n == 0) return r;
        r.bytes.append(buf.data(), *n);
    }
}

// The member ends the walk reports from kStart, then its error.
std::pair<std::vector<std::int64_t>, std::string> walkRange(const std::string& path,
                                                            std::size_t size) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    GzipMemberWalk walk(path);
    walk.start(fd.get(), kStart, static_cast<std::int64_t>(kStart + size));
    std::vector<std::int64_t> ends;
    for (;;) {
        Result<std::int64_t> end = walk.next();
        if (!end) return {ends, end.error().text};
        ends.push_back(*end);
    }
}

}  // namespace

// A member whose trailer begins up to eight bytes before a read buffer ends, then a member with
// a header CRC, small or so large that the next read fills the whole buffer: both readers take
// every member whole, wherever the buffers split it.
TEST(GzipMembers, ChecksEachTrailerWhereverTheReadBuffersSplitIt) {
    ScratchDir dir;
    for (const std::string& secondContent :
         {std::string("second member"), randomBytes(3 * kReadBuffer, 8)}) {
        const std::string second = gzipMember(secondContent, "", 0, true);
        for (std::size_t behind = 0; behind <= 9; ++behind) {
            SCOPED_TRACE(behind);
            SCOPED_TRACE(secondContent.size());
            const Member m = memberOfSize(kReadBuffer + behind, 7);
            const std::string& first = m.bytes;
            const std::string path = (dir / ("f" + std::to_string(behind))).string();
            writeFile(path, std::string(kStart, 'x') + first + second);
            const Read whole = readRange(path, first.size() + second.size());
            EXPECT_EQ(whole.error, "");
            EXPECT_TRUE(whole.bytes == m.content + secondContent);
            const auto [ends, error] = walkRange(path, first.size() + second.size());
            EXPECT_EQ(ends, (std::vector<std::int64_t>{
                                static_cast<std::int64_t>(kStart + first.size()),
                                static_cast<std::int64_t>(kStart + first.size() + second.size())}));
            EXPECT_EQ(error, "EOF");
        }
    }
}

// A later member whose data, length or header does not match its checks stops both readers
// with the error zlib's own checks give, after the bytes before it.
TEST(GzipMembers, RefusesALaterMemberThatFailsAnyCheck) {
    ScratchDir dir;
    const std::string first = gzipMember("first", "", 6);
    const std::string good = gzipMember("later bytes", "", 0, true);
    const auto altered = [&](std::size_t at) {
        std::string m = good;
        m[at] = static_cast<char>(m[at] ^ 1);
        return m;
    };
    const struct {
        const char* label;
        std::string later;
        const char* error;
    } cases[] = {
        {"data changed after the trailer was made", altered(good.find("later")),
         "gzip: invalid checksum"},
        {"CRC-32 in the trailer", altered(good.size() - 8), "gzip: invalid checksum"},
        {"length in the trailer", altered(good.size() - 1), "gzip: invalid checksum"},
        {"header CRC", altered(10), "gzip: invalid header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = (dir / "f").string();
        writeFile(path, std::string(kStart, 'x') + first + c.later);
        const Read r = readRange(path, first.size() + c.later.size());
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.bytes.substr(0, 5), "first");
        const auto [ends, error] = walkRange(path, first.size() + c.later.size());
        EXPECT_EQ(ends,
                  std::vector<std::int64_t>{static_cast<std::int64_t>(kStart + first.size())});
        EXPECT_EQ(error, c.error);
    }
}
