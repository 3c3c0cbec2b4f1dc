// Repository addresses: the three fixed repository base addresses, the check of an address
// given by the user, and the path of a release's tree below the base address.
#pragma once

#include <string>

#include "state/release_info.hpp"
#include "util/error.hpp"

// The fixed base addresses (https, no trailing "/"); the hosts are build settings.
std::string productionRepoBase();
std::string verificationRepoBase();
std::string developmentRepoBase();

// The repository whose base address a run uses when the user names none (--devrepo,
// --verifyrepo, else production).
enum class RepoHost { Production, Verification, Development };

// Returns success when text parses as an HTTP request target (an absolute address, or an
// absolute path) whose host part (port included) is an IPv4/IPv6 address or holds a ".".
// A text the parser rejects fails with `parse "<text>": <reason>`, which is also the error's
// trace line (shown on standard output when the run ends with it); an unusable host part fails
// without a trace.
[[nodiscard]] Status IsUrl(const std::string& text);

// Returns text unchanged when it is a usable address, or the base address of host when text
// is empty. A rejected text gives "Invalid repo URL: <quoted text>" with IsUrl's trace.
[[nodiscard]] Result<std::string> verifyRepo(RepoHost host, const std::string& text);

// Returns the repository path of the named release with a leading "/" (the latest release's
// path when the name is unknown); an empty path is the error "Invalid repo path in input json
// file..".
[[nodiscard]] Result<std::string> getProductRepoPath(const Release_Info& releaseInfo,
                                                     const std::string& name);
