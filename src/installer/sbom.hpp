// The bill of materials of one installer: the CycloneDX 1.5 JSON document naming what the
// installer holds (its stub, its packages, its management files) with their digests, and the
// package URLs and name-based serial numbers it is built from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

// The package format, the type of a package URL.
enum class PackageType { Rpm, Deb };

// One bundled package as the repository index lists it, with the digests of its file.
struct SbomPackage {
    std::string name;
    std::string version;
    std::string architecture;
    std::string fileName;
    PackageType type = PackageType::Rpm;
    std::string platform;  // the platform directory name, the package URL's "distro"
    std::string md5;       // 32 hex digits, or empty when unknown
    std::string sha256;    // 64 hex digits, or empty when unknown
    std::string url;       // the address it was downloaded from, or empty
};

// A file of the installer known by name and digests: the installer itself (version: the
// release), the stub (no version), a management file (SHA-256 only).
struct SbomFile {
    std::string name;
    std::string version;
    std::string sha256;
    std::string md5;
};

struct SbomInput {
    SbomFile installer;  // name: the installer's file name; sha256 required
    std::string toolName = "veqlpkg";
    std::string toolVersion;
    std::int64_t buildTime = 0;              // seconds since the epoch
    std::optional<std::int64_t> sourceDate;  // SOURCE_DATE_EPOCH: reproducible when set
    std::optional<SbomFile> stub;
    std::vector<SbomPackage> packages;
    std::vector<SbomFile> managementFiles;  // name and sha256 are written, nothing else
};

// Fills the bytes with random ones, or returns why it cannot.
using RandomBytes = std::function<Status(std::span<unsigned char> out)>;

// Fills out from OpenSSL's random generator; returns an error when it has no entropy.
[[nodiscard]] Status systemRandomBytes(std::span<unsigned char> out);

// The namespace of the serial numbers of reproducible documents: their serial is
// uuid5(kSbomSerialNamespace, the installer's SHA-256 as 64 lower-case hex digits).
inline constexpr std::string_view kSbomSerialNamespace = "8ef74043-c328-4c77-a5f4-d7489248999c";

// Returns the name-based (version 5, SHA-1) UUID of name in the namespace, in lower case;
// an error when the namespace is not a UUID in its text form.
[[nodiscard]] Result<std::string> nameBasedUuid(std::string_view nameSpace, std::string_view name);

// Returns a random (version 4) UUID in lower case made from random's 16 bytes, or its error.
[[nodiscard]] Result<std::string> randomUuid(const RandomBytes& random);

// Returns the package URL "pkg:rpm/<name>@<version>?arch=<arch>&distro=<platform>" (deb
// alike, the name in lower case as Debian's are), each part percent-encoded; an empty version
// drops "@", an empty qualifier value drops the qualifier.
[[nodiscard]] std::string packageUrl(const SbomPackage& pkg);

// Returns the time as "YYYY-MM-DDThh:mm:ssZ" (UTC), or an error outside the years 1970-9999.
[[nodiscard]] Result<std::string> isoUtcTime(std::int64_t seconds);

// Returns the CycloneDX 1.5 JSON text (indented by two, ending in a line feed) of the input.
// metadata.component is the installer (file name, release, MD5, SHA-256), metadata.tools this
// program, metadata.timestamp the source date when set, else the build time. The components
// are the stub, the packages sorted by name, version, architecture, platform and file name
// (type "library", purl, MD5 and SHA-256, the address as a "distribution" reference without
// its user information and with the bytes a URI cannot carry percent-encoded, and "veqlpkg:"
// properties for architecture, file name and platform), then the management files sorted by name
// ("file", SHA-256 only). One dependency entry ties the installer to every component. With a source
// date the text is a function of the input (serial: nameBasedUuid of the installer's SHA-256);
// without, the serial is a random UUID taken from random. Digests are written in lower case.
// Returns an error naming the text when a name, version, architecture, platform or file name is not
// valid UTF-8 (JSON cannot carry it; the address keeps any bytes, percent-encoded), a digest
// is not hex of its length (an empty one is left out, but the installer's SHA-256 is
// required), a package has no name, or the time is out of range.
[[nodiscard]] Result<std::string> sbomDocument(const SbomInput& input,
                                               const RandomBytes& random = systemRandomBytes);
