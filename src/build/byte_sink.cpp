// Byte sinks onto file descriptors.
#include "build/byte_sink.hpp"

#include <unistd.h>

#include <cerrno>

int writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            // An interrupted write is retried from the same position; any other error is returned
            // as its errno value.
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that takes no bytes yields EIO, so the loop cannot spin forever.
        if (n == 0) return EIO;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

Status FdSink::write(std::string_view bytes) {
    if (int err = writeAll(fd_, bytes.data(), bytes.size()); err != 0) {
        return fail(sysError("write", path_, err));
    }
    return {};
}
