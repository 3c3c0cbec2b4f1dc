// What building installers works with: the run's settings, the selection, the directories, the
// packages fetched for it, and the seams it writes and counts through. The parts are borrowed
// from the run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/package.hpp"
#include "state/release_info.hpp"
#include "state/run_dirs.hpp"
#include "state/selection.hpp"
#include "state/settings.hpp"

class Clock;
class Console;
class Fetcher;
class ProgressLine;
class Signer;

// One installer a build made, or in a dry run would make, as the run's JSON result shows it.
struct InstallerRecord {
    std::string path;
    std::vector<std::string> platforms;  // by name; every platform of a combined installer
    std::vector<std::shared_ptr<const Package>> packages;  // in bundle order
    std::optional<std::int64_t> size;                      // none in a dry run
    std::string md5;                                       // empty in a dry run
    std::string sha256;                                    // empty in a dry run
};

// Everything a command that builds installers starts from.
struct BuildRun {
    const Settings& settings;
    const Release_Info& releaseInfo;
    const Selection& selection;
    const RunDirs& dirs;
    const Fetcher& fetcher;  // its console and progress line are the build's too
    const Clock& clock;
    const Signer* signer = nullptr;  // optional: signs SHA256SUMS once every installer is built
    // Optional: gets each installer as it is announced (--json); the build then also takes
    // every installer's SHA-256.
    std::vector<InstallerRecord>* records = nullptr;
};

// What installer names are made of: where they go, the release and the architecture, and the
// time zone of their time stamp (UTC with a source date).
struct InstallerNaming {
    const std::string& outDir;
    const Selection& selection;
    const std::optional<std::int64_t>& sourceDate;
};

struct BuildContext {
    const Settings& settings;
    const Selection& selection;
    const RunDirs& dirs;
    const PackageTable& packageTable;
    Console& console;
    const Clock& clock;
    ProgressLine* progress = nullptr;
    const Signer* signer = nullptr;  // optional: signs SHA256SUMS once every installer is built
    std::vector<InstallerRecord>* records = nullptr;  // optional: as in BuildRun
    // Optional: fetches a package again whose cache entry failed while it was bundled; without
    // it that failure ends the build.
    const Fetcher* fetcher = nullptr;
};
