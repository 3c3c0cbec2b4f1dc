// The customer's management files: unpacking a management server's installer, picking its
// management files by name, and copying them into the temporary directory with the manifest's
// product version set to this run's product.
#pragma once

#include <string>
#include <vector>

#include "repack/tar_extract.hpp"
#include "util/error.hpp"

// The customer's management files as collected: their names in the temporary directory, and
// the credential kind they make ("ZUV" for one file, "ZAVI" for four, else "Unknown").
struct CustomerFiles {
    std::vector<std::string> names;
    std::string credentialKind = "Unknown";
};

// What collecting the customer's files works with.
struct CustomerSource {
    std::string installerPath;  // the copy to unpack
    std::string reportedPath;   // the installer the user gave, named in a damage error
    std::string tempDir;        // where the files go (and the unpacked installer, in customer/)
    std::string productName;    // the manifest's product version comes from it
};

// Unpacks the installer at source.installerPath into tempDir/customer and copies the entries
// there named like a management file into tempDir (the manifest rewritten). Returns their names
// in the directory's listing order, possibly none (a warning line then), with their credential
// kind. Returns extract's error ("No payloads found", a damaged payload of the reported path
// among others), an error naming an entry that is a symbolic link, or the first copy error;
// files copied before a failure stay.
[[nodiscard]] Result<CustomerFiles> getCustomerFiles(const ExtractReport& report,
                                                     const CustomerSource& source);

// Copies src to dst (created or truncated); when src's last element is "manifest", the first
// line containing "product_version=" is replaced as a whole by the run's product version
// (one leading "VEQ" of productName removed) and every other byte stays. Returns the read or
// write error (reading a directory fails); a manifest that is a symbolic link is not followed.
[[nodiscard]] Status copyAndUpdateManifestFiles(const std::string& productName,
                                                const std::string& src, const std::string& dst);

// Returns true when name (a directory entry's name) is one of the management file names.
bool isManagementFileName(const std::string& name);

// Returns the credential kind that count management files make: "ZUV" for one, "ZAVI" for
// four, empty otherwise.
std::string credentialKindOf(std::size_t count);
