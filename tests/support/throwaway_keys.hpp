// Throwaway OpenPGP keys for a test: a private GnuPG home made in batch mode, its keys and
// the public keyrings exported from it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace testsupport {

class ThrowawayKeys {
  public:
    // Makes the home (owner only, no pinentry, no cached passphrase).
    ThrowawayKeys();
    // Stops the agent the home started and removes the home.
    ~ThrowawayKeys();
    ThrowawayKeys(const ThrowawayKeys&) = delete;
    ThrowawayKeys& operator=(const ThrowawayKeys&) = delete;

    // Runs gpg on the home in batch mode.
    ProcessResult gpg(std::vector<std::string> args) const;
    // Makes a signing key of uid without passphrase that never expires; returns its fingerprint.
    std::string makeKey(const std::string& uid) const;
    // Writes the public keys of the fingerprints to the binary keyring dir()/name.
    std::filesystem::path exportKeyring(const std::string& name,
                                        const std::vector<std::string>& fingerprints) const;

    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& dir() const { return dir_->path(); }

  private:
    std::unique_ptr<ScratchDir> dir_;
    std::filesystem::path home_;
};

}  // namespace testsupport
