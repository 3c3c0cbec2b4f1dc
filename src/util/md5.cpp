// MD5 and SHA-256 digests over streamed data, as lower-case hex.
#include "util/md5.hpp"

Md5::Md5() : Md5(EVP_md5()) {}

Md5::Md5(const EVP_MD* kind) : ctx_(EVP_MD_CTX_new()) {
    // ok_ stays false when the context cannot be allocated or the kind cannot be set up. update
    // and hex test it before touching the context, so a null context is never used.
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), kind, nullptr) == 1;
}

bool Md5::update(std::string_view bytes) {
    return ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
}

std::string Md5::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &len) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xf];
    }
    return out;
}
