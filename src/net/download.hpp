// Fetching one repository file into one local file, with retries on server errors and the MD5
// of what was written; with the run's cache, a file of known digest is taken from the cache or
// stored into it, and a transfer that broke off goes on from where it stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "util/error.hpp"

struct RunState;

// Fetches url into localPath and returns the lower-case hex MD5 of the bytes written. The file
// is created or truncated only when a 200 answer arrives; 5xx answers are retried
// (downloadRetryCount times, waiting 1 s, 2 s, ... after each) and no request is made when the
// count is negative. Transport failures and other statuses are not retried.
[[nodiscard]] Result<std::string> downloadFile(RunState& state, const std::string& localPath,
                                               const std::string& url);

// What fetchFile may do beyond downloadFile.
struct FetchOptions {
    // The repository's digest of the file. With state.cache set and a well-formed digest, a
    // cache entry that matches it is used instead of the network, a fetched file that matches
    // it is stored, and a transfer that breaks off keeps its bytes in the cache for a resume.
    std::string expectedDigest;
    // Receives the lines fetchFile prints (debug lines); unset, they are printed at once.
    std::function<void(std::FILE* stream, const std::string& text)> say;
    // Polled while fetching; true stops the fetch with the error "cancelled" and removes the
    // local file (the cache keeps what arrived).
    std::function<bool()> cancelled;
    // The pause between attempts; unset, state.sleepFor.
    std::function<void(std::chrono::milliseconds)> wait;
};

struct FetchOutcome {
    std::string digest;   // of the local file
    bool cached = false;  // it came from the cache
};

// Fetches url into localPath as downloadFile does, with what options add. A range answer (206)
// is taken only as the rest of the bytes the cache holds, under the validator they came with;
// a server that ignores the range or whose file changed sends the whole file (200), and an
// answer whose Content-Range does not fit, or a 416, makes the fetch start over from the first
// byte. The digest always covers the whole file.
[[nodiscard]] Result<FetchOutcome> fetchFile(RunState& state, const std::string& localPath,
                                             const std::string& url, const FetchOptions& options);
