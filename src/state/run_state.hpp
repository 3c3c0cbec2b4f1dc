// RunState: the one record of run settings and results, created by the driver and passed by
// reference to every module above util/. Its initial values are the ones a run starts with.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "state/package.hpp"
#include "state/release_info.hpp"

class FileCache;
class HttpClient;
class ProgressLine;

// The command a run executes; the numbers are the ones the commands are known by.
enum class CommandKind {
    List = 0,
    Download = 1,
    Repackage = 2,
    Extract = 3,
    Check = 4,
    Inspect = 5
};

// The two architecture families.
inline constexpr const char* kArchX86 = "x86";
inline constexpr const char* kArchArm = "arm";

// Architecture family -> (platform name -> repository architecture directory).
using ArchDirMap = std::map<std::string, std::map<std::string, std::string>>;

struct RunState {
    // Options.
    bool uber = false;
    bool useDevRepo = false;
    bool useVerifyRepo = false;
    bool debug = false;
    bool verbose = false;
    bool quiet = false;
    std::int64_t downloadRetryCount = 5;
    bool json = false;    // ls: the tables as one JSON document
    bool dryRun = false;  // dl, rp: print the plan; fetch no package, write no installer
    bool sha256 = false;  // dl, rp: SHA256SUMS beside MD5SUMS
    // dl, rp: the SOURCE_DATE_EPOCH of a reproducible build, the one time every installer's
    // bundle, members and name carry.
    std::optional<std::int64_t> sourceDate;
    int jobs = 1;                // files fetched at once
    std::int64_t cacheMax = -1;  // bytes the cache may keep after the run; -1: no limit

    // The command.
    std::string commandName;
    CommandKind commandKind = CommandKind::List;
    bool needsRepo = true;
    bool needsProduct = true;
    bool needsPlatform = true;
    std::string installerPath;

    // The selection.
    std::string repoUrl;
    std::string productName;
    std::vector<std::string> platforms;
    std::string archFamily = kArchX86;

    // Directories.
    std::string workDir;
    std::string outDir;
    bool outDirGiven = false;
    std::string tempDir;
    std::string tempDirPrefix = "tmp";

    // What the run finds.
    Release_Info releaseInfo;
    PackageTable packageTable;
    ArchDirMap archDirMap;
    std::vector<std::string> md5Lines;
    std::string credentialKind = "Unknown";
    std::int64_t payloadCount = 0;

    // The raw command-line arguments after the program name (the catalog loader scans them).
    std::vector<std::string> args;

    // Seams: the pause used for retry waits and notices (a real sleep unless a test replaces
    // it), and the run's one HTTP client (made on first use so that its connections are reused
    // by every download).
    std::function<void(std::chrono::milliseconds)> sleepFor = [](std::chrono::milliseconds length) {
        std::this_thread::sleep_for(length);
    };
    std::shared_ptr<HttpClient> http;
    // The download cache (none unless the user names one) and the terminal status line (none
    // unless switched on and standard error is a terminal).
    std::shared_ptr<FileCache> cache;
    std::shared_ptr<ProgressLine> progress;
};
