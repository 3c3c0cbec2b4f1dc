// The signer seam: what signs a finished checksum list with a detached signature. The program
// signs through GnuPG (openpgp.hpp); tests pass one that records or fails.
#pragma once

#include <optional>
#include <string>

#include "util/error.hpp"

class Signer {
  public:
    virtual ~Signer() = default;
    // Writes a detached signature of dataPath to signaturePath, replacing an older one only
    // when the new one is complete; on failure leaves no signaturePath at all (an older one no
    // longer matches the data) and returns an error naming the key.
    [[nodiscard]] virtual Status sign(const std::string& dataPath,
                                      const std::string& signaturePath) const = 0;
    // Returns the key as the user named it, for messages.
    virtual const std::string& key() const = 0;
};

// Signs with a secret key of the user's GnuPG home (GNUPGHOME as GnuPG reads it) through
// GPGME, with the passphrase from the file's first line when one is given.
class OpenpgpSigner final : public Signer {
  public:
    OpenpgpSigner(std::string key, std::optional<std::string> passphraseFile)
        : key_(std::move(key)), passphraseFile_(std::move(passphraseFile)) {}
    [[nodiscard]] Status sign(const std::string& dataPath,
                              const std::string& signaturePath) const override;
    const std::string& key() const override { return key_; }

  private:
    std::string key_;
    std::optional<std::string> passphraseFile_;
};
