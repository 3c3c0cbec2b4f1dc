// Detached OpenPGP signatures through GPGME: signing a file with a secret key of a GnuPG home,
// verifying a signature against one given public keyring, and the passphrase file check.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "util/error.hpp"

// What a detached signature's name adds to its file's ("md5.txt.gpg" beside "md5.txt").
inline constexpr const char* kSignatureSuffix = ".gpg";

// The longest signature file verifyDetached reads; a detached signature is a few hundred bytes.
inline constexpr std::size_t kMaxSignatureBytes = 64 * 1024;

// The longest passphrase file line signDetached reads.
inline constexpr std::size_t kMaxPassphraseBytes = 4096;

struct SignRequest {
    std::string key;            // anything GnuPG accepts: fingerprint, key id, e-mail, name
    std::string dataPath;       // the file to sign
    std::string signaturePath;  // where the detached binary signature goes
    std::optional<std::string> passphraseFile;  // first line is the key's passphrase
    std::string gnupgHome;  // empty: the user's home, as GNUPGHOME and GnuPG decide
};

struct VerifyRequest {
    std::string keyringPath;    // a public keyring: binary or ASCII-armored export
    std::string dataPath;       // the signed file
    std::string signaturePath;  // its detached signature
    // The directory in which the private GnuPG home of the check is made and removed; empty:
    // the system's directory for temporary files.
    std::string scratchDir;
};

// What a signature check found; only Ok is a good signature.
enum class SignatureCheck {
    Ok,
    MissingSignature,   // no signature file
    NotASignature,      // the file holds no OpenPGP signature (garbage, empty, not detached)
    SignatureTooLarge,  // longer than kMaxSignatureBytes
    BadSignature,       // the data does not match: changed after signing
    UnknownKey,         // made by a key that is not in the keyring
    KeyExpired,         // made by a key (or subkey) that has expired
    KeyRevoked,         // made by a key (or subkey) that is revoked
    SignatureExpired,   // the signature carries an expiry that has passed
    NotAKeyring,        // the keyring file holds no OpenPGP public key
    CannotCheck,        // GnuPG could not judge the signature (detail says why)
};

struct SignatureVerdict {
    SignatureCheck check = SignatureCheck::NotASignature;
    std::string fingerprint;  // the primary key's; for UnknownKey the issuer as the signature
                              // names it; empty when no signature was read
    std::string userId;       // the key's first valid user id (Ok, expired, revoked)
    std::string detail;       // GnuPG's own words where they add something, else empty

    bool ok() const { return check == SignatureCheck::Ok; }
};

// Returns an error unless path is a regular file (symbolic links followed) that neither group
// nor others can read: "passphrase file <path> is readable by group or others (mode 0644)",
// "passphrase file <path> is not a regular file", or the system's error for opening it.
[[nodiscard]] Status checkPassphraseFile(const std::string& path);

// Writes a detached binary signature of dataPath by the key to signaturePath, through a
// temporary file beside it that is synced and renamed over an older signature. The key must
// name exactly one usable key of the GnuPG home. With a passphrase file its first line (without
// the line break) is given to GnuPG in loopback mode; without one the agent asks as it always
// does. Every failure removes the temporary file and an older signaturePath (it no longer
// matches) and reads "signing <dataPath> with key <key>: <reason>"; the passphrase appears in
// no error and no file.
[[nodiscard]] Status signDetached(const SignRequest& request);

// Checks the detached signature against the keys of keyringPath alone (never the user's), in a
// private GnuPG home below scratchDir that is removed before it returns. A signature by a subkey
// of a key in the keyring is good; one by an expired or revoked key or subkey is not. With
// several signatures in the file, one good signature is enough unless another one is bad. The
// error is for what stops the check itself: an unreadable data or keyring file, a GnuPG that
// cannot be run, a private home that cannot be made.
[[nodiscard]] Result<SignatureVerdict> verifyDetached(const VerifyRequest& request);

// Returns the verdict as a check line ends: "ok (key <fingerprint>, <user id>)" or what failed,
// e.g. "key not in the keyring (key <fingerprint>)".
std::string describeVerdict(const SignatureVerdict& verdict);
