// The read-only map of an installer: the stub, the payloads that extract's scan finds, the
// entries of tar payloads with their digests, the management files and the manifest. Making it
// writes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "repack/tar_extract.hpp"
#include "util/error.hpp"
#include "util/file_digest.hpp"

// What a map keeps across the whole installer, so that its memory has a bound whatever the
// file holds: entries and payloads beyond are read, checked and counted, not listed.
inline constexpr std::size_t kMapMaxEntries = 65536;              // entries listed
inline constexpr std::size_t kMapMaxName = 4096;                  // bytes kept of one name
inline constexpr std::size_t kMapMaxNameBytes = 8 << 20;          // bytes of names listed
inline constexpr std::size_t kMapMaxPayloads = 256;               // payloads listed
inline constexpr std::size_t kMapMaxDigestIndexBytes = 16 << 20;  // see MapLimits

// The bounds of a map. digestIndexBytes bounds the names and digests one tar payload keeps to
// compare with its md5sum.txt; a payload beyond it is read a second time with the list in hand.
struct MapLimits {
    std::size_t entries = kMapMaxEntries;
    std::size_t nameBytes = kMapMaxNameBytes;
    std::size_t payloads = kMapMaxPayloads;
    std::size_t digestIndexBytes = kMapMaxDigestIndexBytes;
};

struct MapEntry {
    std::string name;  // cut at kMapMaxName bytes
    char type = '0';
    std::int64_t size = 0;
    std::int64_t mode = 0;
    std::int64_t mtime = 0;
    std::string md5;     // of the content, for regular files only (when digests are asked for)
    std::string sha256;  // likewise, with EntryDigests::WithSha256 only
};

// The outcome of comparing a digest list with the archive: the digests listed, and what differs
// (empty when all holds).
struct ListCheck {
    std::size_t count = 0;
    std::optional<std::string> failure;
};

struct MapPayload {
    std::int64_t offset = 0;
    std::int64_t compressedSize = 0;
    std::int64_t inflatedSize = 0;  // up to the error for the damaged payload
    std::string storedName;         // the first member's stored name, empty when none
    bool tar = false;
    std::string fileName;                  // the name extract gives a plain payload
    std::vector<MapEntry> entries;         // in archive order, up to the map's bounds
    std::int64_t entryCount = 0;           // every entry read, also those not listed
    std::optional<Error> tarError;         // what stopped the walk of a tar payload's entries
    std::optional<ListCheck> md5sumCheck;  // the check of md5sum.txt when the archive holds one
    std::optional<Error> error;            // set on the damaged payload only
};

// The payloads read and checked beyond MapLimits::payloads, counted instead of listed.
struct UnlistedPayloads {
    std::int64_t count = 0;
    std::int64_t firstOffset = 0;
    std::int64_t inflatedSize = 0;
    std::int64_t entryCount = 0;
    std::int64_t checks = 0;                  // the check lines they would have had each
    std::int64_t failed = 0;                  // of which failed
    std::optional<std::string> firstFailure;  // "<check>: <cause>" of the first failed one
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
    std::int64_t payloadCount = 0;     // every payload read whole, listed or not
    UnlistedPayloads unlisted;
    bool truncated = false;                    // entries or payloads were left out of the lists
    MapLimits limits;                          // the bounds the map was made with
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
// read) and md5sum.txt is not compared; with WithSha256 they also get their SHA-256. Keeps
// within limits: what lies beyond is counted (truncated is then set) and still checked. The
// whole-file digests of wholeFile are taken from the scan's reads into fileDigests (left empty
// after a read error or when the scan stopped before the payloads).
InstallerMap mapInstaller(const ExtractReport& report, const std::string& path,
                          EntryDigests digests = EntryDigests::Taken, const MapLimits& limits = {},
                          FileDigestKinds wholeFile = {});

// Splits a checksum line "<digest> <name>", also md5sum's "<digest>  <name>" and
// "<digest> *<name>"; returns whether it is one, with a hex digest of digestLength characters.
bool splitChecksumLine(std::string_view line, std::string_view& digest, std::string_view& name,
                       std::size_t digestLength = 32);

// Returns the check of a md5sum.txt text against the digests of an archive's regular entries
// (by name without leading "./"): every line must name an entry with the listed digest.
ListCheck compareDigestList(std::string_view list,
                            const std::map<std::string, std::string, std::less<>>& digests);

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
