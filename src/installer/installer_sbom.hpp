// The bill of materials of a built installer: what goes into it from the build (the packages
// with their repository records, the stub, the management files) and the file beside the
// installer that holds it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/build_context.hpp"
#include "installer/installer.hpp"
#include "installer/platform_builds.hpp"
#include "installer/sbom.hpp"
#include "util/error.hpp"

// The ending of the file that holds an installer's bill of materials, beside the installer.
inline constexpr std::string_view kSbomSuffix = ".cdx.json";

// Returns the package type of a file name: Deb for a name ending in ".deb", else Rpm.
PackageType packageTypeOf(std::string_view fileName);

// Returns the architecture a package file name carries: the field after the last "_" of a
// ".deb" name, the part between the last two dots of another one ("x86_64" of
// "a-1.0.0.1-1.el8.x86_64.rpm"); empty when there is none.
std::string architectureOfFileName(std::string_view fileName);

// Returns the release an installer's manifest names (product_version "14.3RU9" gives
// "VEQ14.3RU9", the name the build takes it from), empty for an empty version.
std::string releaseOfManifestVersion(std::string_view productVersion);

// Writes text to path through a temporary file beside it (mode 0644: it holds no secret) that is
// renamed over an older file; returns the system's error, leaving no temporary file.
[[nodiscard]] Status writeSbomFile(const std::string& path, const std::string& text);

// What the bill of materials of one built installer is made of besides the build's parts.
struct BuiltInstaller {
    const InstallerContents& contents;
    const std::string& path;                          // the installer
    const InstallerFileDigests& digests;              // its MD5 and SHA-256, taken as written
    const std::string& stubPath;                      // the stub it starts with
    const std::vector<std::string>& managementFiles;  // names in the temporary directory
};

// Writes "<installer>.cdx.json" beside the installer: the CycloneDX document (sbomDocument) of
// the installer (the release as its version, the digests taken while it was written), its
// stub, its packages as the repository index lists them (MD5 from the index, the SHA-256 taken
// as the file was bundled, the address it was fetched from) and its management files (name
// and SHA-256 only). A file whose SHA-256 the build did not take is digested from the
// temporary directory. The time is the source date when the run has one, else the build's
// clock. Returns the first digest, document or write error.
[[nodiscard]] Status writeInstallerSbom(const BuildContext& build, const BuiltInstaller& built);
