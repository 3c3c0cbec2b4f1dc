// The installer stub download: the family's stub from the release tree's "/misc/" directory,
// checked against its line in the repository checksum list.
#pragma once

#include <string>

#include "state/run_state.hpp"

// Returns the stub's path below the release address: "/misc/LinuxInstaller", with ".ARM64"
// appended for the arm family.
std::string stubRepoPath(const RunState& state);

// Fetches the stub into localPath and checks it against the first checksum line of the form
// "<digest>  .<stub path>"; announces the address whatever quiet says. A failed fetch, no
// usable line, or a different digest ends the run.
void downloadStub(RunState& state, const std::string& localPath);
