// inspect --sbom: the bill of materials of an existing installer, made from what the installer
// holds; the packages' names and versions are read from their file names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "installer/sbom.hpp"
#include "repack/installer_map.hpp"
#include "util/error.hpp"

class Clock;

// The digests of an installer file and of its stub (the bytes before the first payload).
struct InstallerDigests {
    std::string sha256;
    std::string md5;
    std::string stubSha256;
    std::string stubMd5;
};

// Returns the digests of the file at path and of its first stubSize bytes, read once, or the
// system's error.
[[nodiscard]] Result<InstallerDigests> digestInstaller(const std::string& path,
                                                       std::int64_t stubSize);

// Returns the document input of a map taken with EntryDigests::WithSha256: the installer (its
// file name, the release its manifest names), its stub, every regular entry of its tar
// payloads but md5sum.txt as a package (name and version from the file name, the architecture
// and type from its ending, no platform and no address: the installer does not hold them) or,
// for the management file names, as a file with its SHA-256. Plain payloads are left out.
SbomInput sbomInputOf(const InstallerMap& map, const InstallerDigests& digests);

// Maps the installer at path and writes its CycloneDX document to the report's console (as
// standard output), timed by the source date when there is one, else by the clock. A damaged
// installer gives the error "cannot describe <path>: <what the map found>" and no document.
[[nodiscard]] Status inspectSbom(const ExtractReport& report, const std::string& path,
                                 const std::optional<std::int64_t>& sourceDate, const Clock& clock);
