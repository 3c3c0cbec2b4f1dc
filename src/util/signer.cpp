// The GnuPG signer.
#include "util/signer.hpp"

#include "util/openpgp.hpp"

Status OpenpgpSigner::sign(const std::string& dataPath, const std::string& signaturePath) const {
    // Forwards the stored key and optional passphrase file to signDetached with the two paths.
    return signDetached(SignRequest{key_, dataPath, signaturePath, passphraseFile_, ""});
}
