// The mirror of a release tree: copies every file that the listing, the download and the
// repackaging of a selection read into a directory, at the same paths below the base address,
// verified, and publishes the catalog and the lists only after the files they name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "repo/repo_context.hpp"
#include "util/error.hpp"

class Signer;

// The fixed names of a mirror directory.
inline constexpr const char* kMirrorLockName = ".veqlpkg-mirror.lock";
inline constexpr const char* kMirrorPartSuffix = ".veqlpkg-part";

// What happens to files of the release that no list names any more.
enum class StaleFiles { Kept, Removed };

// What a mirror run is asked to do.
struct MirrorRequest {
    std::string dir;              // the mirror directory, made when missing
    std::string releasePath;      // the release's path below the base address ("/QAB/1.4")
    std::string catalogDocument;  // the catalog this run loaded, byte for byte
    int jobs = 1;
    bool dryRun = false;  // tell what would be fetched, kept and removed; write nothing
    StaleFiles stale = StaleFiles::Kept;
    // --sign: signs the catalog and each list with a detached signature beside it
    // ("releaseinfo.json.gpg", "latest.txt.gpg", "md5.txt.gpg"); null: nothing is signed.
    const Signer* signer = nullptr;
};

// What a mirror run did (or, in a dry run, would do) with one file.
enum class MirrorAction { Fetched, Kept, Removed };

struct MirrorFile {
    std::string path;  // below the mirror directory
    MirrorAction action;
};

struct MirrorSummary {
    std::int64_t fetched = 0;
    std::int64_t kept = 0;
    std::int64_t removed = 0;
    std::int64_t bytes = 0;         // fetched (or, in a dry run, to fetch; -1 when unknown)
    std::vector<MirrorFile> files;  // each file counted above, in the order they were taken
};

// Returns the summary line of a run: "Mirror <dir>: N fetched, N kept, N removed, <size>
// fetched", or in a dry run "Dry run, mirror <dir>: N to fetch, N kept, N to remove, <size> to
// fetch".
std::string mirrorSummaryLine(const std::string& dir, const MirrorSummary& summary, bool dryRun);

// Mirrors the selection of repo into request.dir: reads the lists, keeps every package and the
// stub already there whose MD5 matches the checksum list, fetches the others to a temporary
// name in their folder, checks them as the download does and renames them into place (one
// that replaces a file of the same name only right before the lists, so that a failed run
// leaves the published lists true); then
// publishes md5.txt, latest.txt and the catalog the same way, in that order, and last removes
// what request.stale asks. With a signer the three are signed before any of them goes up, and
// each signature goes up with its file; a signature that would no longer match its file is
// removed, signed or not. A failed signature publishes no list and leaves the lists and
// signatures in DIR as they were. Holds the lock file DIR/.veqlpkg-mirror.lock while it writes.
// Tells each file it fetches (and, when verbose, keeps and removes) on the fetcher's console.
// A list naming a path with a ".." element or an absolute path is refused; nothing is removed
// after a failure.
[[nodiscard]] Result<MirrorSummary> mirror(const RepoContext& repo, const MirrorRequest& request);
