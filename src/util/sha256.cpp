// SHA-256 of a file through OpenSSL's digest interface.
#include "util/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <memory>

#include "util/fd_io.hpp"

namespace {

// The file is hashed in reads of up to this many bytes.
constexpr std::size_t kReadBuffer = 256 * 1024;

// Frees the digest context on every return, including the early error returns.
struct FreeContext {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<std::string> sha256OfFile(const std::string& path) {
    UniqueFd file(openRetrying(path, O_RDONLY));
    if (!file.ok()) return fail(sysError("open", path, errno));
    std::unique_ptr<EVP_MD_CTX, FreeContext> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail("sha256 " + path + ": digest unavailable");
    // Left uninitialized, since only the n bytes each read fills are hashed.
    auto buf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
    for (;;) {
        const ssize_t n = readSome(file.get(), buf.get(), kReadBuffer);
        if (n < 0) return fail(sysError("read", path, errno));
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n)) != 1)
            return fail("sha256 " + path + ": digest failed");
    }
    // EVP_MAX_MD_SIZE bounds any digest; SHA-256 sets length to 32, giving 64 hex digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return fail("sha256 " + path + ": digest failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first, so the byte 0xA7 becomes "a7".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}
