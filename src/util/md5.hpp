// MD5 and SHA-256 digests over streamed data, as lower-case hex.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

class Md5 {
  public:
    Md5();
    // For the digests that share this interface.
    explicit Md5(const EVP_MD* kind);
    virtual ~Md5() = default;
    Md5(Md5&&) = default;
    Md5& operator=(Md5&&) = default;
    // Returns false when the digest could not be set up; update and hex then do nothing useful.
    bool ok() const { return ok_; }
    // Adds bytes to the digest; returns false when the library refuses them.
    virtual bool update(std::string_view bytes);
    // Returns the digest of everything added as 32 lower-case hex digits, empty on failure.
    // Ends the digest: call it once.
    std::string hex();

  private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
    bool ok_ = false;
};

// The same interface for SHA-256 (64 hex digits).
class Sha256 : public Md5 {
  public:
    Sha256() : Md5(EVP_sha256()) {}
};
