// Copying a byte source to a file, and reading one to its end.
#include "util/byte_source.hpp"

#include "util/fd_io.hpp"

Result<std::int64_t> copyToFd(ByteSource& source, int fd, const std::string& target,
                              std::vector<char>& buffer) {
    // Counts only the bytes this call copies, read by read until the source returns 0.
    std::int64_t written = 0;
    for (;;) {
        Result<std::size_t> n = source.read(buffer.data(), buffer.size());
        // The source's error is passed on unchanged, and bytes already written stay in fd.
        if (!n) return tl::unexpected(n.error());
        if (*n == 0) return written;
        if (const int err = writeAll(fd, buffer.data(), *n); err != 0)
            return fail(sysError("write", target, err));
        written += static_cast<std::int64_t>(*n);
    }
}

Status drain(ByteSource& source) {
    // Fixed 64 KiB chunks are read and thrown away; only the source's error or its end matters.
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        Result<std::size_t> n = source.read(buffer.data(), buffer.size());
        if (!n) return fail(n.error());
        if (*n == 0) return {};
    }
}
