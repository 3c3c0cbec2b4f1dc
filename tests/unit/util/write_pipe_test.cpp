// Copies whose writes are made on the pipe's thread against what a copy in place leaves.
#include "util/write_pipe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/process.hpp"
#include "support/test_server.hpp"
#include "util/fd_io.hpp"

using testsupport::randomBytes;
using testsupport::readFile;
using testsupport::ScratchDir;

namespace {

// Hands out its bytes in pieces of a given size, then an error instead of its end when told to.
class PieceSource : public ByteSource {
  public:
    PieceSource(std::string bytes, std::size_t piece, bool failsAtEnd)
        : bytes_(std::move(bytes)), piece_(piece), failsAtEnd_(failsAtEnd) {}
    Result<std::size_t> read(char* buf, std::size_t size) override {
        const std::size_t n = std::min({size, piece_, bytes_.size() - pos_});
        if (n == 0 && failsAtEnd_) return fail("gzip: invalid checksum");
        std::memcpy(buf, bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

  private:
    std::string bytes_;
    std::size_t piece_;
    std::size_t pos_ = 0;
    bool failsAtEnd_;
};

}  // namespace

// Files one after another through one pipe, read in pieces smaller and larger than its chunks
// and more than its chunks hold at once: each file holds its own bytes, and a source's error
// comes back once the bytes before it are in the file, as a copy in place leaves it.
TEST(WritePipe, LeavesEachFileAsACopyInPlaceWould) {
    ScratchDir dir;
    WritePipe pipe;
    const struct {
        std::size_t size;
        std::size_t piece;
        bool failsAtEnd;
    } cases[] = {{3 * 1024 * 1024 + 17, 100000, false},
                 {5, 1, false},
                 {0, 1, false},
                 {2 * 1024 * 1024 + 3, 1 << 20, true}};
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i);
        const std::string bytes = randomBytes(c.size, static_cast<std::uint32_t>(i + 1));
        const std::string path = (dir / std::to_string(i++)).string();
        UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(out.ok());
        PieceSource source(bytes, c.piece, c.failsAtEnd);
        const Result<std::int64_t> copied = copyToFdThrough(pipe, source, out.get(), path);
        if (c.failsAtEnd) {
            ASSERT_FALSE(copied);
            EXPECT_EQ(copied.error().text, "gzip: invalid checksum");
        } else {
            ASSERT_TRUE(copied) << copied.error().text;
            EXPECT_EQ(*copied, static_cast<std::int64_t>(c.size));
        }
        EXPECT_EQ(readFile(dir / std::to_string(i - 1)), bytes);
    }
}

// A full disk: the write's error names the target, also when the source fails after it, since
// its bytes came first; the next file through the same pipe is written again.
TEST(WritePipe, ReportsTheFirstFailedWriteBeforeALaterSourceError) {
    ScratchDir dir;
    WritePipe pipe;
    for (const bool failsAtEnd : {false, true}) {
        SCOPED_TRACE(failsAtEnd);
        UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(full.ok());
        PieceSource source(randomBytes(2 * 1024 * 1024, 3), 64 * 1024, failsAtEnd);
        const Result<std::int64_t> copied =
            copyToFdThrough(pipe, source, full.get(), "/out/agent.rpm");
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().text, "write /out/agent.rpm: " + errnoText(ENOSPC));
    }
    const std::string path = (dir / "after").string();
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    PieceSource source("after a failure", 4, false);
    ASSERT_TRUE(copyToFdThrough(pipe, source, out.get(), path));
    EXPECT_EQ(readFile(dir / "after"), "after a failure");
}
