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

// An MD5 that also takes the SHA-256 of the same bytes: a file's two digests in the one pass
// that writes it. Passes wherever an Md5 is taken.
class Md5WithSha256 final : public Md5 {
  public:
    // Returns false when either digest could not be set up.
    bool bothOk() const { return ok() && sha256_.ok(); }
    bool update(std::string_view bytes) override {
        const bool md5 = Md5::update(bytes);
        return sha256_.update(bytes) && md5;
    }
    // Returns the SHA-256 of everything added, empty on failure; call it once.
    std::string sha256Hex() { return sha256_.hex(); }

  private:
    Sha256 sha256_;
};
