// The fetcher: every read of a repository file goes through it. It joins the run's HTTP client,
// its download cache and progress line, the console and the clock under one retry policy:
// server errors (5xx) are retried downloadRetryCount times, waiting 1 s, 2 s, ... after each.
// Fetching one file into one local file gives the MD5 of what was written; with the cache, a
// file of known digest is taken from the cache or stored into it, and a transfer that broke off
// goes on from where it stopped. With a local tree (an air-gapped mirror) the files are read
// from its directory instead and no request is made. Safe to use from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "state/settings.hpp"
#include "util/error.hpp"

class BufferConsole;
class Clock;
class Console;
class FileCache;
class HttpClient;
class LocalTree;
class ProgressLine;

// How the fetcher retries and what it tells.
struct FetchPolicy {
    // Retries after a server error; no request is made when it is negative.
    std::int64_t downloadRetryCount = kDefaultRetryCount;
    // Tells each attempt ("Downloading <url> to <path> .. (attempt n)") on standard output.
    bool debug = false;
    // Tells a wait for another run's fetch of the same file ("Waiting for ...") on standard
    // output.
    bool verbose = false;
};

// --mirror-keyring: every file downloadFile reads from the mirror (the catalog and the lists)
// must come with a good detached signature by a key of the keyring.
struct MirrorTrust {
    std::string keyring;  // a public keyring: binary or armored export
    std::string base;     // the mirror's address: messages name the files below it
};

// What a fetch does with a cache entry that holds the file.
enum class CacheUse {
    Copy,  // copies it to the local path
    // names it in the outcome, unread, and leaves the local path untouched: the caller checks
    // its digest as it reads it (and fetches the file when that fails)
    InPlace,
};

// What one fetch may add to a plain download.
struct FetchOptions {
    // The repository's digest of the file. With a cache and a well-formed digest, a cache entry
    // that matches it is used instead of the network, a fetched file that matches it is stored,
    // and a transfer that breaks off keeps its bytes in the cache for a resume.
    std::string expectedDigest;
    // The repository's size of the file when known, else -1: a cache entry of another size is
    // not used.
    std::int64_t expectedSize = -1;
    // Receives this fetch's lines instead of the fetcher's console (to show them later).
    Console* console = nullptr;
    // Polled while fetching and while waiting between attempts; true stops the fetch with the
    // error "cancelled" and removes the local file (the cache keeps what arrived).
    std::function<bool()> cancelled;
    CacheUse cacheUse = CacheUse::Copy;
    // Whether a file fetched over the network has its SHA-256 taken too, as it arrives.
    bool sha256 = false;
};

// Returns the options of a fetch of a file with expectedDigest. With HeldLines::InOrder its lines
// go to messages (made here), to be shown later in table order, and cancelled can stop it: the
// form of a fetch that runs beside others.
enum class HeldLines { No, InOrder };
FetchOptions fetchOptionsFor(std::string expectedDigest, HeldLines held,
                             std::unique_ptr<BufferConsole>& messages,
                             const std::function<bool()>& cancelled);

struct FetchOutcome {
    std::string digest;   // of the local file
    bool cached = false;  // it came from the cache
    // With CacheUse::InPlace and a cache hit: the entry that holds the file, not yet checked
    // against its digest and not copied to the local path.
    std::string cacheEntry;
    // The local file's SHA-256 when asked for and the file came over the network, else empty.
    std::string sha256;
};

class Fetcher {
  public:
    // The parts are borrowed and must outlive the fetcher; cache, progress and local may be
    // null. With local, every address is read from that tree (one outside it is an error) and
    // the HTTP client and the cache are never used.
    Fetcher(HttpClient& http, Console& console, const Clock& clock, FetchPolicy policy,
            FileCache* cache = nullptr, ProgressLine* progress = nullptr,
            const LocalTree* local = nullptr);

    // Fetches url into localPath and returns the lower-case hex MD5 of the bytes written. The
    // file is created or truncated only when a 200 answer arrives. Transport failures and
    // statuses other than 5xx are not retried: "Response failed with status: <status>" (with
    // an empty line below), or after the last retry "Failed to download file after <count>
    // attempts" (likewise). Once requireMirrorSignatures was called, url + ".gpg" is fetched too
    // and must be a good signature over the file by a key of that keyring (not expired or revoked);
    // otherwise localPath is removed and the error reads "Untrusted <path below the mirror>:
    // <what failed>".
    [[nodiscard]] Result<std::string> downloadFile(const std::string& localPath,
                                                   const std::string& url) const;

    // Fetches url into localPath as downloadFile does, with what options add. A range answer
    // (206) is taken only as the rest of the bytes the cache holds, under the validator they
    // came with; a server that ignores the range or whose file changed sends the whole file
    // (200), and an answer whose Content-Range does not fit, or a 416, makes the fetch start
    // over from the first byte. The digest always covers the whole file. While another run (or
    // another fetch of this one) fetches the same file into the cache, the fetch waits for it
    // (telling so once with policy.verbose; cancelled ends the wait) and then takes the entry.
    [[nodiscard]] Result<FetchOutcome> fetchFile(const std::string& localPath,
                                                 const std::string& url,
                                                 const FetchOptions& options) const;

    // Returns the size that the answer to a HEAD request for url announces, -1 when it names
    // none, with the same retries; any other status than 200 is the error "Response failed
    // with status: <status> for <url>", running out of retries "No size for <url> after
    // <count> retries".
    [[nodiscard]] Result<std::int64_t> remoteFileSize(const std::string& url) const;

    // Makes downloadFile take a file only with a good signature by a key of trust.keyring.
    void requireMirrorSignatures(MirrorTrust trust) { trust_ = std::move(trust); }

    ProgressLine* progress() const { return progress_; }
    FileCache* cache() const { return cache_; }
    Console& console() const { return console_; }
    const FetchPolicy& policy() const { return policy_; }

    // What one attempt of the retry loop ends in: an outcome, a server error (retried after a
    // wait), or an answer that asks for the same attempt once more.
    enum class Attempt { Done, ServerError, Again };

  private:
    // Runs attempt(n) for n = 1, 2, ... until it is Done, waiting n seconds after a server
    // error, as long as the policy allows; returns false when the retries ran out or cancelled
    // said stop during a wait.
    [[nodiscard]] bool retrying(const std::function<Attempt(std::int64_t)>& attempt,
                                const std::function<bool()>& cancelled) const;

    HttpClient& http_;
    Console& console_;
    const Clock& clock_;
    FetchPolicy policy_;
    FileCache* cache_;
    ProgressLine* progress_;
    const LocalTree* local_;
    MirrorTrust trust_;  // no keyring: no signature asked for
};
