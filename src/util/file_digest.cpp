// Whole-file digests through OpenSSL's digest interface.
#include "util/file_digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "util/fd_io.hpp"

namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;

struct FreeContext {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Streams the file at path through the digest kind; label names it in errors.
Result<std::string> digestOfFile(const std::string& path, const EVP_MD* kind,
                                 std::string_view label) {
    UniqueFd file(openRetrying(path, O_RDONLY));
    if (!file.ok()) return fail(sysError("open", path, errno));
    (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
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
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return failed("digest failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}

}  // namespace

Result<std::string> md5OfFile(const std::string& path) {
    return digestOfFile(path, EVP_md5(), "md5");
}

Result<std::string> sha256OfFile(const std::string& path) {
    return digestOfFile(path, EVP_sha256(), "sha256");
}
