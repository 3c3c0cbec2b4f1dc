// The installer stub download: the family's stub from the release tree's "/misc/" directory,
// checked against its line in the repository checksum list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "repo/repo_context.hpp"
#include "util/error.hpp"

// The installer stub's file name, in the repository and in installers' names.
inline constexpr const char* kStubName = "LinuxInstaller";

// Returns the stub's path below the release address: "/misc/LinuxInstaller", with ".ARM64"
// appended for the arm family.
std::string stubRepoPath(const std::string& archFamily);

// Returns the digest the checksum list gives the stub at stubPath: that of the first line that,
// cut at every "  .", has the stub path as its second piece; nullopt when none has.
std::optional<std::string> stubDigest(const std::vector<std::string>& md5Lines,
                                      const std::string& stubPath);

// Fetches the stub into localPath and checks it against the first line of md5Lines of the form
// "<digest>  .<stub path>"; announces the address whatever quiet says. Returns the fetch's
// error, "MD5 not found on Repo for : <stub path>" or "MD5 mismatch for stub : <local path>".
[[nodiscard]] Status downloadStub(const RepoContext& repo, const std::vector<std::string>& md5Lines,
                                  const std::string& localPath);
