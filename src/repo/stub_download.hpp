// The installer stub download: the family's stub from the release tree's "/misc/" directory,
// checked against its line in the repository checksum list.
#pragma once

#include <string>

#include "state/run_state.hpp"
#include "util/error.hpp"

// Returns the stub's path below the release address: "/misc/LinuxInstaller", with ".ARM64"
// appended for the arm family.
std::string stubRepoPath(const RunState& state);

// Fetches the stub into localPath and checks it against the first checksum line of the form
// "<digest>  .<stub path>"; announces the address whatever quiet says. Returns the fetch's or
// the checksum list's error, "MD5 not found on Repo for : <stub path>" or "MD5 mismatch for
// stub : <local path>".
[[nodiscard]] Status downloadStub(RunState& state, const std::string& localPath);
