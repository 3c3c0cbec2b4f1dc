// Repository addresses: the three fixed repository base addresses, the check of an address
// given by the user, and the path of a release's tree below the base address.
#pragma once

#include <string>

#include "state/run_state.hpp"
#include "util/error.hpp"

// The fixed base addresses (https, no trailing "/"); the hosts are build settings.
std::string productionRepoBase();
std::string verificationRepoBase();
std::string developmentRepoBase();

// Returns success when text parses as an HTTP request target (an absolute address, or an
// absolute path) whose host part (port included) is an IPv4/IPv6 address or holds a ".".
// A text the parser rejects prints `parse "<text>": <reason>` as a line on standard output
// and fails with that text; an unusable host part fails quietly.
[[nodiscard]] Status IsUrl(const std::string& text);

// Returns text unchanged when it is a usable address, or the base address chosen by
// useDevRepo / useVerifyRepo when text is empty. A rejected text gives
// "Invalid repo URL: <quoted text>".
[[nodiscard]] Result<std::string> verifyRepo(RunState& state, const std::string& text);

// Returns the repository path of the named release with a leading "/" (the latest release's
// path when the name is unknown); an empty path is the error "Invalid repo path in input json
// file..".
[[nodiscard]] Result<std::string> getProductRepoPath(const RunState& state,
                                                     const std::string& name);
