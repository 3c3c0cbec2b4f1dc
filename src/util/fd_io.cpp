// Owning descriptors and EINTR-safe open, read and write.
#include "util/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// A self-move is skipped because reset would close the very descriptor that release then hands
// back, leaving this object holding a closed number.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// release runs first, so the object holds -1 whatever close reports. With no descriptor held,
// close(-1) fails with EBADF.
int UniqueFd::close(CloseEintr eintr) noexcept {
    if (::close(release()) == 0) return 0;
    return errno == EINTR && eintr == CloseEintr::Ignored ? 0 : errno;
}

int openRetrying(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t readSome(int fd, void* buf, std::size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, buf, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t readSomeAt(int fd, void* buf, std::size_t size, off_t offset) {
    ssize_t n;
    do {
        n = ::pread(fd, buf, size, offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Each pass writes what is still left, and p and size advance by the count taken until size is 0.
// A write that takes nothing would never advance, so it ends the loop as EIO.
int writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}
