// The read-only map of an installer: the stub, the payloads that extract's scan finds, the
// entries of tar payloads with their digests, the management files and the manifest. Making it
// writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "repack/tar_extract.hpp"
#include "util/error.hpp"
#include "util/file_digest.hpp"

// The most entries listed per payload and the longest name kept; entries beyond are counted.
inline constexpr std::size_t kMapMaxEntries = 65536;
inline constexpr std::size_t kMapMaxName = 4096;

struct MapEntry {
    std::string name;  // cut at kMapMaxName bytes
    char type = '0';
    std::int64_t size = 0;
    std::int64_t mode = 0;
    std::int64_t mtime = 0;
    std::string md5;     // of the content, for regular files only (when digests are asked for)
    std::string sha256;  // likewise, with EntryDigests::WithSha256 only
};

struct MapPayload {
    std::int64_t offset = 0;
    std::int64_t compressedSize = 0;
    std::int64_t inflatedSize = 0;  // up to the error for the damaged payload
    std::string storedName;         // the first member's stored name, empty when none
    bool tar = false;
    std::string fileName;  // the name extract gives a plain payload
    std::vector<MapEntry> entries;
    std::int64_t entryCount = 0;            // every entry read, also those not listed
    std::optional<Error> tarError;          // what stopped the walk of a tar payload's entries
    std::optional<std::string> md5sumList;  // md5sum.txt's text when the archive holds one
    std::optional<Error> md5sumListError;   // md5sum.txt that could not be kept
    std::optional<Error> error;             // set on the damaged payload only
};

struct ManifestKey {
    std::string key;
    std::string value;  // kMask when masked
    bool masked = false;
};

inline constexpr const char* kMask = "********";

struct InstallerMap {
    std::string path;
    std::int64_t fileSize = 0;
    std::int64_t stubSize = 0;         // the offset of the first payload; the file size without one
    std::string stubKind;              // "ELF executable", "shell script" or "other"
    std::vector<MapPayload> payloads;  // the damaged payload last, with its error set
    std::vector<std::string> managementFiles;  // in the order of manifestFileNames
    std::string credentialKind;                // "ZUV", "ZAVI" or empty
    std::vector<ManifestKey> manifest;
    std::optional<Error> failure;  // the open or read error, "No payloads found", the damage
    std::optional<FileDigests> fileDigests;  // the whole-file digests asked for, when taken
};

// Whether a map takes the digests of tar entries.
enum class EntryDigests { Taken, Skipped, WithSha256 };

// Maps the installer at path with the scan that extract runs (reporting as it does), reading
// each payload as extract unpacks it; writes nothing. What could not be read is in failure,
// beside what could. Without digests the entries' md5 stay empty (their contents are still
// read); with WithSha256 they also get their SHA-256. The whole-file digests of wholeFile are
// taken from the scan's reads into fileDigests (left empty after a read error or when the scan
// stopped before the payloads).
InstallerMap mapInstaller(const ExtractReport& report, const std::string& path,
                          EntryDigests digests = EntryDigests::Taken,
                          FileDigestKinds wholeFile = {});

// Returns the kind of a stub judged by its first bytes: "ELF executable" for the ELF magic,
// "shell script" for "#!", else "other".
std::string stubKindOf(std::string_view head);

// Returns text with the user-info ("user:password@") of every URL in it replaced by kMask, the
// '@' and all else kept.
std::string maskUrlUserInfo(std::string_view text);

// Returns the manifest's "key=value" lines in order, the values of keys whose names contain
// "pass", "secret", "token", "key", "pwd", "auth" or "credential" (any letter case) replaced
// by kMask, and in other values the user-info of URLs (masked is then set too); other lines
// are skipped.
std::vector<ManifestKey> manifestKeys(std::string_view text);
