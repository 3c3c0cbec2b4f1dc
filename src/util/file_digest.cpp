// Whole-file digests through OpenSSL's digest interface.
#include "util/file_digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "util/fd_io.hpp"

namespace {

// Buffer size for both the whole-file reads and the gap-filling reads; readUpTo asks pread for at
// most this much per call.
constexpr std::size_t kReadBuffer = 256 * 1024;

struct FreeContext {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Returns the bytes [digest, digest + length) as lower-case hex.
std::string hexDigits(const unsigned char* digest, unsigned int length) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // Each byte gives two digits, high nibble first, so byte 0x3f becomes "3f".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}

// Streams the file at path through the digest kind; label names it in errors.
Result<std::string> digestOfFile(const std::string& path, const EVP_MD* kind,
                                 std::string_view label) {
    UniqueFd file(openRetrying(path, O_RDONLY));
    if (!file.ok()) return fail(sysError("open", path, errno));
    (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // Library refusals carry the label and path, as in "sha256 <path>: digest failed". Open and
    // read failures go through sysError instead.
    const auto failed = [&](std::string_view what) {
        std::string text(label);
        return fail(text.append(" ").append(path).append(": ").append(what));
    };
    std::unique_ptr<EVP_MD_CTX, FreeContext> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), kind, nullptr) != 1)
        return failed("digest unavailable");
    auto buf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
    for (;;) {
        const ssize_t n = readSome(file.get(), buf.get(), kReadBuffer);
        if (n < 0) return fail(sysError("read", path, errno));
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n)) != 1)
            return failed("digest failed");
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The library sets length to the kind's size, 16 bytes for MD5 and 32 for SHA-256, which gives
    // 32 or 64 hex digits.
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return failed("digest failed");
    return hexDigits(digest, length);
}

}  // namespace

Result<std::string> md5OfFile(const std::string& path) {
    return digestOfFile(path, EVP_md5(), "md5");
}

Result<std::string> sha256OfFile(const std::string& path) {
    return digestOfFile(path, EVP_sha256(), "sha256");
}

// A pipe is begun only for a kind that was asked for. update and finish test the same flags, so a
// pipe that was never begun is never fed or ended.
FileDigestTap::FileDigestTap(int fd, FileDigestKinds kinds) : fd_(fd), kinds_(kinds) {
    if (kinds.md5) md5_.begin(StreamDigestKinds::Md5);
    if (kinds.sha256) sha256_.begin(StreamDigestKinds::Sha256);
}

FileDigestTap::~FileDigestTap() = default;

void FileDigestTap::update(const void* data, std::size_t size) {
    const std::string_view bytes(static_cast<const char*>(data), size);
    if (kinds_.md5) md5_.update(bytes);
    if (kinds_.sha256) sha256_.update(bytes);
    // taken_ advances by exactly the bytes handed over, so [0, taken_) stays the digested prefix.
    taken_ += static_cast<std::int64_t>(size);
}

// Fills the gap from taken_ to offset with pread, which leaves the file position of the other
// walk's reads untouched. Example: with taken_ 100 and offset 300000, it reads 262144 bytes at 100
// and then 37756 at 262244. A read that returns 0 or fails gives false.
bool FileDigestTap::readUpTo(std::int64_t offset) {
    auto buf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
    while (taken_ < offset) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(offset - taken_, static_cast<std::int64_t>(kReadBuffer)));
        const ssize_t n = readSomeAt(fd_, buf.get(), want, taken_);
        if (n <= 0) return false;
        update(buf.get(), static_cast<std::size_t>(n));
    }
    return true;
}

void FileDigestTap::observe(std::int64_t offset, const void* data, std::size_t size) {
    // A read wholly inside [0, taken_) adds nothing. After a failure every later read is ignored,
    // because the digests can no longer cover the whole file.
    if (failed_ || offset + static_cast<std::int64_t>(size) <= taken_) return;
    // A read that starts past taken_ needs the gap digested first, so that bytes reach the pipes
    // in file order.
    if (offset > taken_ && !readUpTo(offset)) {
        failed_ = true;
        return;
    }
    // skip is the part of this read that is already digested, and it lies in [0, size). Example:
    // with taken_ 1000, a 500-byte read at 800 gives skip 200, the last 300 bytes are added, and
    // taken_ becomes 1300.
    const std::int64_t skip = taken_ - offset;
    update(static_cast<const char*>(data) + skip, size - static_cast<std::size_t>(skip));
}

Result<FileDigests> FileDigestTap::finish(std::int64_t size) {
    // Digests up to the size the caller expects; a file shorter than that size fails here.
    if (!failed_ && !readUpTo(size)) failed_ = true;
    // A file that grew past size while it was read is no longer the file the reads saw.
    char extra = 0;
    if (!failed_ && readSomeAt(fd_, &extra, 1, taken_) != 0) failed_ = true;
    // The pipes are ended either way, so that their threads hold no stream.
    const StreamDigests md5 = kinds_.md5 ? md5_.end() : StreamDigests{};
    const StreamDigests sha256 = kinds_.sha256 ? sha256_.end() : StreamDigests{};
    // An empty hex from a kind that was asked for means the library refused that digest. It gets
    // the same message as a failed read.
    if (failed_ || (kinds_.md5 && md5.md5.empty()) || (kinds_.sha256 && sha256.sha256.empty()))
        return fail("the file's digest could not be taken in the same read");
    return FileDigests{md5.md5, sha256.sha256};
}
