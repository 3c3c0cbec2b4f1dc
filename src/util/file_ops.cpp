// copyFile and appendToFile.
#include "util/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/fd_io.hpp"

namespace {

constexpr size_t kBufferSize = 4096;
constexpr size_t kKernelCopyChunk = size_t{1} << 30;

// Copies from in to out, both at their file positions, inside the kernel for as long as the
// file systems allow it; stops at the end of in or at the first refusal or error, and leaves
// the rest (and the report of an error) to the caller's read/write loop.
void copyInKernel(int in, int out) {
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kKernelCopyChunk, 0);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        return;
    }
}

}  // namespace

Result<std::int64_t> copyFile(const std::string& src, const std::string& dst, Md5* digest) {
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) return fail(sysError("stat", src, errno));
    if (!S_ISREG(st.st_mode)) return fail(src + " is not a regular file");
    UniqueFd in(openRetrying(src, O_RDONLY));
    if (!in.ok()) return fail(sysError("open", src, errno));
    // Truncating the destination would wipe the source when both name the same file.
    struct stat dstStat {};
    if (::stat(dst.c_str(), &dstStat) == 0 && dstStat.st_dev == st.st_dev &&
        dstStat.st_ino == st.st_ino) {
        return fail(src + " and " + dst + " are the same file");
    }
    UniqueFd out(openRetrying(dst, O_RDWR | O_CREAT | O_TRUNC, 0666));
    if (!out.ok()) return fail(sysError("open", dst, errno));

    std::int64_t copied = 0;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = readSome(in.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) return fail(sysError("read", src, errno));
        if (digest != nullptr && !digest->update(std::string_view(buf, static_cast<size_t>(n))))
            return fail("md5 " + src + ": digest failed");
        if (int err = writeAll(out.get(), buf, static_cast<size_t>(n)); err != 0) {
            return fail(sysError("write", dst, err));
        }
        copied += n;
    }
    // A failing close can mean the data never reached the disk: report it.
    if (int err = out.close(CloseEintr::Ignored); err != 0) {
        return fail(sysError("close", dst, err));
    }
    return copied;
}

Status appendToFile(const std::string& src, const std::string& target) {
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0 || ::stat(target.c_str(), &st) != 0) {
        return fail("Error opening files for append");
    }
    // Opened without O_APPEND, which the in-kernel copy refuses; a regular target is written
    // from its end instead.
    UniqueFd out(openRetrying(target, O_WRONLY));
    if (!out.ok()) return fail(sysError("open", target, errno));
    UniqueFd in(openRetrying(src, O_RDONLY));
    if (!in.ok()) return fail(sysError("open", src, errno));
    if (::fstat(out.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (::lseek(out.get(), 0, SEEK_END) < 0) return fail(sysError("lseek", target, errno));
        copyInKernel(in.get(), out.get());
    }

    // Whatever the kernel did not copy: reads of up to 4096 bytes gather in a 4096-byte write
    // buffer that goes out when full.
    char readBuf[kBufferSize];
    char writeBuf[kBufferSize];
    size_t pending = 0;
    for (;;) {
        ssize_t n = readSome(in.get(), readBuf, sizeof readBuf);
        if (n == 0) break;
        if (n < 0) return fail(sysError("read", src, errno));
        size_t got = static_cast<size_t>(n);
        size_t used = 0;
        while (used < got) {
            size_t take = std::min(got - used, kBufferSize - pending);
            std::copy_n(readBuf + used, take, writeBuf + pending);
            pending += take;
            used += take;
            if (pending == kBufferSize) {
                if (int err = writeAll(out.get(), writeBuf, pending); err != 0) {
                    return fail(sysError("write", target, err));
                }
                pending = 0;
            }
        }
    }
    if (int err = writeAll(out.get(), writeBuf, pending); err != 0) {
        return fail(sysError("write", target, err));
    }
    in.reset();
    if (int err = out.close(CloseEintr::Ignored); err != 0) {
        return fail(sysError("close", target, err));
    }
    return {};
}
