// Throwaway OpenPGP keys for a test, made by gpg in batch mode.
#include "support/throwaway_keys.hpp"

#include <stdexcept>

namespace testsupport {

ThrowawayKeys::ThrowawayKeys()
    : dir_(std::make_unique<ScratchDir>()), home_(dir_->path() / "home") {
    // The home is restricted to its owner, as gpg expects of its home directory.
    std::filesystem::create_directory(home_);
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all);
    // Zero cache lifetimes and a pinentry that always fails keep the agent from holding or asking
    // for any passphrase.
    writeFile(home_ / "gpg-agent.conf",
              "default-cache-ttl 0\nmax-cache-ttl 0\npinentry-program /bin/false\n");
}

// Stops the agent and any other daemons started for this home, so none outlives the test.
ThrowawayKeys::~ThrowawayKeys() { run({"gpgconf", "--homedir", home_.string(), "--kill", "all"}); }

ProcessResult ThrowawayKeys::gpg(std::vector<std::string> args) const {
    // Every call uses this home, runs without prompts, answers yes to questions such as
    // overwriting a file, and prints less.
    args.insert(args.begin(), {"gpg", "--homedir", home_.string(), "--batch", "--yes", "--quiet"});
    return run(args);
}

std::string ThrowawayKeys::makeKey(const std::string& uid) const {
    // An empty passphrase through loopback pinentry gives an unprotected ed25519 signing key that
    // never expires.
    if (ProcessResult r = gpg({"--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key",
                               uid, "ed25519", "sign", "never"});
        r.status != 0)
        throw std::runtime_error("gpg --quick-gen-key failed: " + r.err);
    ProcessResult listed = gpg({"--with-colons", "--list-keys", uid});
    // The first "fpr:" line of the colon listing belongs to the primary key; the trailing colon is
    // dropped, leaving the fingerprint after the last remaining colon.
    for (const auto& line : splitLines(listed.out))
        if (line.rfind("fpr:", 0) == 0) {
            const std::string fields = line.substr(0, line.size() - 1);
            return fields.substr(fields.rfind(':') + 1);
        }
    throw std::runtime_error("no key " + uid + ": " + listed.err);
}

std::filesystem::path ThrowawayKeys::exportKeyring(
    const std::string& name, const std::vector<std::string>& fingerprints) const {
    const std::filesystem::path path = dir() / name;
    // Without --armor the keyring is written in binary form, and every given fingerprint goes into
    // the one file.
    std::vector<std::string> args{"--output", path.string(), "--export"};
    args.insert(args.end(), fingerprints.begin(), fingerprints.end());
    if (ProcessResult r = gpg(args); r.status != 0)
        throw std::runtime_error("gpg --export failed: " + r.err);
    return path;
}

}  // namespace testsupport
