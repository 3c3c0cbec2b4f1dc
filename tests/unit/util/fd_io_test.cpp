// The shared descriptor helpers: ownership and close results of UniqueFd, the close-on-exec
// open, and the write and read loops on real files.
#include "util/fd_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "support/process.hpp"
#include "support/test_server.hpp"

using testsupport::randomBytes;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

// F_GETFD fails on a descriptor that is not open, so -1 here means closed.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndReportsEbadfWhenNothingIsLeftToClose) {
    ScratchDir dir;
    writeFile(dir / "f", "x");
    UniqueFd fd(openRetrying((dir / "f").string(), O_RDONLY));
    ASSERT_TRUE(fd.ok());
    const int raw = fd.get();

    // The first close closes and empties the holder. The second finds nothing held and returns
    // EBADF instead of closing a number the process may have reused.
    EXPECT_EQ(fd.close(CloseEintr::Reported), 0);
    EXPECT_FALSE(fd.ok());
    EXPECT_FALSE(isOpen(raw));
    EXPECT_EQ(fd.close(CloseEintr::Ignored), EBADF);
}

TEST(UniqueFd, ReleaseKeepsTheDescriptorOpenAndMovesHandOwnershipOver) {
    ScratchDir dir;
    writeFile(dir / "f", "x");
    UniqueFd first(openRetrying((dir / "f").string(), O_RDONLY));
    UniqueFd second(openRetrying((dir / "f").string(), O_RDONLY));
    const int firstRaw = first.get();
    const int secondRaw = second.get();

    // Taking over another descriptor closes the one held before.
    second = std::move(first);
    EXPECT_FALSE(first.ok());
    EXPECT_EQ(second.get(), firstRaw);
    EXPECT_FALSE(isOpen(secondRaw));

    // release hands back the number and empties the holder. Destroying the moved-from holder in
    // the next block therefore closes nothing, and the test closes the descriptor itself.
    const int released = second.release();
    EXPECT_EQ(released, firstRaw);
    EXPECT_FALSE(second.ok());
    { UniqueFd gone(std::move(second)); }
    EXPECT_TRUE(isOpen(released));
    ::close(released);
}

TEST(OpenRetrying, AddsCloseOnExecAndKeepsErrnoOnFailure) {
    ScratchDir dir;
    UniqueFd created(openRetrying((dir / "new").string(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(created.ok());
    // Close-on-exec is set even though the flags did not ask for it.
    EXPECT_NE(::fcntl(created.get(), F_GETFD) & FD_CLOEXEC, 0);

    // errno is cleared first, so ENOENT afterwards can only have come from the failed open.
    errno = 0;
    EXPECT_EQ(openRetrying((dir / "missing").string(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(WriteAllAndReadSome, CarryALargeBodyWholeAndReportTheFailingErrno) {
    ScratchDir dir;
    const std::string body = randomBytes(3 * 1024 * 1024 + 17, 9);
    {
        UniqueFd out(openRetrying((dir / "body").string(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        ASSERT_TRUE(out.ok());
        // writeAll returns 0 on success or an errno value; a 3 MiB body makes it loop over partial
        // writes.
        ASSERT_EQ(writeAll(out.get(), body.data(), body.size()), 0);
        ASSERT_EQ(out.close(CloseEintr::Reported), 0);
    }
    EXPECT_EQ(readFile(dir / "body"), body);

    UniqueFd in(openRetrying((dir / "body").string(), O_RDONLY));
    ASSERT_TRUE(in.ok());
    std::string back;
    char buf[5000];
    for (;;) {
        // readSome returns the bytes read, 0 at end of file and a negative value on error. The
        // body of 3145745 bytes takes 629 full 5000-byte reads and one of 745.
        const ssize_t n = readSome(in.get(), buf, sizeof buf);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        back.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(back, body);

    // A descriptor opened for reading refuses the write with its errno.
    EXPECT_EQ(writeAll(in.get(), "x", 1), EBADF);
    // An empty write reports success even on a descriptor that refuses writes.
    EXPECT_EQ(writeAll(in.get(), "", 0), 0);
}

}  // namespace
