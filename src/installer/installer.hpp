// An installer file (the stub's bytes followed directly by a package bundle, mode 0700, with
// its line in the output directory's MD5SUMS) and the management files an unmanaged installer
// carries: a manifest naming the product version and three empty placeholders.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/build_context.hpp"
#include "util/error.hpp"

// The four management file names, in the order installers list them. Read-only: copy it
// before appending to it.
inline const std::vector<std::string> manifestFileNames = {"manifest", "vantrel.xml", "veq.slf",
                                                           "serdef.dat"};

// Returns the manifest text for productName, with one leading "VEQ" removed from the product
// version ("VEQ14.3RU9" gives "14.3RU9"; a name without that prefix is written whole).
std::string manifestText(std::string_view productName);

// Returns the time that names an installer built now: sourceDate when the run has one, else the
// clock's.
std::time_t installerTime(const std::optional<std::int64_t>& sourceDate, const Clock& clock);

// Returns `when` as the twelve digits that end installer names: year, month, day, hour (00-23)
// and minute, as in "202403051742"; in local time, or in UTC when the run has a source date, so
// that a reproducible name does not depend on the time zone.
std::string installerTimestamp(const std::optional<std::int64_t>& sourceDate, std::time_t when);

// Creates path (permission 0640 before the umask) when absent; an existing file keeps its
// content. Its failure (the system's error text) ends the run with a dated log line, status 1
// and no clean-up.
[[nodiscard]] Status createEmptyFile(const std::string& path);

// Writes the manifest for productName into tempDir (rewritten from scratch) and creates the
// three empty management files beside it, and returns manifestFileNames. Returns the error of a
// manifest that cannot be created, written, flushed to disk or closed ("write <path>: <reason>" and
// the like), or of an empty file (see createEmptyFile).
[[nodiscard]] Result<std::vector<std::string>> createManifestFiles(const std::string& tempDir,
                                                                   const std::string& productName);

// Builds the installer at installerPath from the stub and a fresh bundle of files (names
// relative to the temporary directory), then puts its line into the output directory's MD5SUMS
// (and with sha256 into SHA256SUMS), one line per name (see ChecksumList::put), the lists
// locked from the installer's rename to its lines. The file is assembled in the temporary
// directory and appears under installerPath only complete and with mode 0700, replacing any
// earlier file there; when a list cannot be opened it never appears, and when its line cannot
// be written it is removed again. The bundle is written straight after the stub into that file
// (a failed write of it is "write <path>: <reason>"). Returns the first failure.
[[nodiscard]] Status buildInstaller(const BuildContext& build, const std::string& stubPath,
                                    const std::string& installerPath,
                                    const std::vector<std::string>& files);

// The digests of a built installer, as lower-case hex; sha256 is empty unless the build asked
// for SHA-256 (sha256, sbom, or records for the JSON result).
struct InstallerFileDigests {
    std::string md5;
    std::string sha256;
    std::int64_t size = 0;  // with records: the installer's size in bytes
    // With sbom: the SHA-256 of each bundled file's content as it was bundled, by its name in
    // the temporary directory.
    std::map<std::string, std::string> memberSha256;
};

// Builds the installer as buildInstaller does and returns its digests and size. With sha256,
// sbom or records the SHA-256 is taken in the same pass as the MD5, while the file is written, and
// SHA256SUMS gets its line from it; the installer is never read back (unless a digest cannot be set
// up).
[[nodiscard]] Result<InstallerFileDigests> buildInstallerWithDigests(
    const BuildContext& build, const std::string& stubPath, const std::string& installerPath,
    const std::vector<std::string>& files);
