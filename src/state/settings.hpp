// The run's settings: what the command line asked for, fixed once it is read and passed as
// const to whatever needs it. The field names are the ones the options are known by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Retries after a failed download attempt: the default, and the most the user may ask for.
inline constexpr std::int64_t kDefaultRetryCount = 5;
inline constexpr std::int64_t kMaxRetryCount = 10;
// Files fetched at once: the default, and the most the user may ask for.
inline constexpr std::int64_t kDefaultJobs = 1;
inline constexpr std::int64_t kMaxJobs = 16;

// How much a run tells: quiet drops the run header and the download tables; verbose (also set
// by debug) adds progress, file lists and the digest column; debug adds diagnostic lines and
// keeps the temporary directory. quiet does not clear the other two.
struct Verbosity {
    bool debug = false;
    bool verbose = false;
    bool quiet = false;
};

struct Settings {
    bool uber = false;
    bool useDevRepo = false;
    bool useVerifyRepo = false;
    Verbosity level;
    std::int64_t downloadRetryCount = kDefaultRetryCount;
    bool json = false;  // ls, inspect, config, dl, rp, mirror: one JSON document on standard output
    bool dryRun = false;  // dl, rp: print the plan; fetch no package, write no installer
    bool sha256 = false;  // dl, rp: SHA256SUMS beside MD5SUMS
    // dl, rp: the SOURCE_DATE_EPOCH of a reproducible build, the one time every installer's
    // bundle, members and name carry.
    std::optional<std::int64_t> sourceDate;
    int jobs = static_cast<int>(kDefaultJobs);
    // dl, rp: a CycloneDX bill of materials beside each installer; inspect: the document of the
    // installer on standard output.
    bool sbom = false;
    // check: the public keyring that SHA256SUMS.gpg beside the installer must be signed by;
    // empty: the signature is not judged.
    std::string keyring;
    std::int64_t cacheMax = -1;  // bytes the cache may keep after the run; -1: no limit
    bool deleteStale = false;    // mirror: remove the files no list names any more
};
