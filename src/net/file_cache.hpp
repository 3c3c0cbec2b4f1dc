// The download cache: a directory of verified files named by their MD5 digest
// (md5/<first two digits>/<digest>), shared by any number of runs, and its partial/ area where a
// transfer that broke off keeps what it received and what the server said about the file, so
// that a later attempt asks only for the rest. Entries appear by rename only; a partial file
// belongs to the one run that holds its lock. Nothing here ends a run: a cache that cannot be
// used gives a warning and a miss.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/fd_io.hpp"

// What the server said about the file whose first bytes a partial file holds.
struct PartialMeta {
    std::string validator;     // a strong ETag or, failing that, the Last-Modified value
    std::int64_t length = -1;  // the whole file's length; -1 when unknown

    // Returns true when a transfer can go on from this record (If-Range needs both).
    bool resumable() const { return !validator.empty() && length >= 0; }
};

class FileCache;

// One claimed partial file: locked for this process until the object goes away, which keeps
// the file (with its bytes and record) for a later resume.
class PartialFile {
  public:
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // Returns the number of bytes the file holds.
    std::int64_t size() const { return size_; }
    const PartialMeta& meta() const { return meta_; }

    // Empties the file and records meta for the response that starts over; a meta that is not
    // resumable removes the record, so the file is never resumed.
    [[nodiscard]] Status restart(const PartialMeta& meta);
    // Appends bytes at the end.
    [[nodiscard]] Status append(std::string_view bytes);
    // Streams the bytes the file holds into sink, in order.
    [[nodiscard]] Status readAll(const std::function<Status(std::string_view)>& sink);
    // Moves the file into the cache as the entry of its digest (the caller has checked that the
    // whole file has that digest) and removes its record; a failure is a warning.
    void commit();
    // Removes the file and its record.
    void discard();

  private:
    friend class FileCache;
    PartialFile(FileCache& cache, std::string digest, UniqueFd fd, std::int64_t size,
                PartialMeta meta);

    FileCache& cache_;
    std::string digest_;
    UniqueFd fd_;
    std::int64_t size_ = 0;
    PartialMeta meta_;
    bool gone_ = false;
};

class FileCache {
  public:
    using Warn = std::function<void(const std::string& text)>;

    // Opens the cache at dir, creating it (and its parents) when missing. Returns the system's
    // error when it cannot be made, entered or written. warn receives every later warning; it
    // must be safe to call from several threads.
    [[nodiscard]] static Result<std::shared_ptr<FileCache>> open(const std::string& dir, Warn warn);
    ~FileCache();
    FileCache(const FileCache&) = delete;
    FileCache& operator=(const FileCache&) = delete;

    const std::string& dir() const { return dir_; }

    // Copies the entry of digest to localPath (created or truncated), hashing as it goes, and
    // returns true when the copy has that digest. Returns false when there is no usable entry:
    // none, one that is not a regular file, one whose size is not expectedSize (when that is
    // not negative; with a warning), or one that does not match (removed, with a warning; the
    // copy is removed too). Any failure to write localPath is a miss too (a warning, the copy
    // removed): the caller fetches the file instead. progress receives the bytes copied. With
    // an empty localPath the entry is neither read nor copied: true says that entryPath(digest)
    // is a regular file of the expected size, whose digest the caller checks as it reads it.
    [[nodiscard]] Result<bool> copyOut(const std::string& digest, const std::string& localPath,
                                       const std::function<void(std::int64_t)>& progress,
                                       std::int64_t expectedSize = -1);

    // Returns the path of the entry of digest (whether it exists or not).
    std::string entryPath(const std::string& digest) const;

    // Returns the partial file of digest, locked for this process, or nullptr when another run
    // holds it or the partial area cannot be used (a warning then). A file there with more
    // than one link or of another owner loses its name and a fresh file takes its place.
    std::unique_ptr<PartialFile> claimPartial(const std::string& digest);

    // What awaitPartial got: the partial file (nullptr when the partial area cannot be used or
    // cancelled said stop), and whether another run held it first.
    struct Claim {
        std::unique_ptr<PartialFile> file;
        bool waited = false;
    };
    // Claims the partial file of digest as claimPartial does; while another run (or another
    // fetch of this run) holds it, calls waiting once and waits, polling, until the holder lets
    // go (its fetch ended, or it died) or cancelled says stop. After a wait the entry of digest
    // may be in the cache: the caller looks there first.
    [[nodiscard]] Claim awaitPartial(const std::string& digest,
                                     const std::function<bool()>& cancelled,
                                     const std::function<void()>& waiting);

    // Returns true when the cache has a file under the entry name of digest (not yet checked).
    bool hasEntry(const std::string& digest);

    // Removes partial files (with their records) that no run holds and that were last written
    // more than a day ago, records without their file and temporary files as old; returns
    // the paths removed. Nothing else in the partial area is touched.
    std::vector<std::string> removeStalePartials();

    // Removes entries, least recently used first, and partial files that no run holds, until
    // the cache holds at most maxBytes; also removes temporary files left by runs that died
    // more than a day ago.
    void trim(std::int64_t maxBytes);

    // Returns true for 32 lower-case hex digits: the only names the cache stores.
    static bool isDigest(std::string_view text);

  private:
    friend class PartialFile;
    FileCache(std::string dir, UniqueFd root, UniqueFd md5, UniqueFd partial, Warn warn);
    // Returns the directory md5/<first two digits of digest>, made when missing, or -1.
    UniqueFd entryDir(const std::string& digest, bool create);
    // claimPartial's one attempt; held says another open file holds the lock.
    std::unique_ptr<PartialFile> tryClaim(const std::string& digest, bool& held);
    void warn(const std::string& text) const;

    std::string dir_;
    UniqueFd root_;
    UniqueFd md5_;
    UniqueFd partial_;
    Warn warn_;
};

// Returns the byte count of a size such as "20G", "512M" or "1000000": decimal digits and an
// optional suffix K, M, G or T (powers of 1024, letter case ignored), or the error "invalid
// size".
[[nodiscard]] Result<std::int64_t> parseByteSize(std::string_view text);
