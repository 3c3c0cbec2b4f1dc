// The customer's management files: unpacking a management server's installer, picking its
// management files by name, and copying them into the temporary directory with the manifest's
// product version set to this run's product.
#pragma once

#include <string>
#include <vector>

#include "state/run_state.hpp"
#include "util/error.hpp"

// Unpacks the installer at installerPath into state.tempDir/customer and copies the entries
// there named like a management file into state.tempDir (the manifest rewritten). Returns
// their names in the directory's listing order, possibly none (a warning line then), and sets
// state.credentialKind to "ZUV" for one file and "ZAVI" for four. Returns extract's error
// ("No payloads found", a damaged payload of state.installerPath among others), an error
// naming an entry that is a symbolic link, or the first copy error; files copied before a
// failure stay.
[[nodiscard]] Result<std::vector<std::string>> getCustomerFiles(RunState& state,
                                                                const std::string& installerPath);

// Copies src to dst (created or truncated); when src's last element is "manifest", the first
// line containing "product_version=" is replaced as a whole by the run's product version
// (one leading "VEQ" of state.productName removed) and every other byte stays. Returns the
// read or write error (reading a directory fails); a manifest that is a symbolic link is not
// followed.
[[nodiscard]] Status copyAndUpdateManifestFiles(const RunState& state, const std::string& src,
                                                const std::string& dst);

// Returns true when name (a directory entry's name) is one of the management file names.
bool isManagementFileName(const std::string& name);

// Returns the credential kind that count management files make: "ZUV" for one, "ZAVI" for
// four, empty otherwise.
std::string credentialKindOf(std::size_t count);
