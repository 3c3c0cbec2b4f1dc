// Digests of whole files (MD5, SHA-256), streamed through OpenSSL's digest interface, as
// lower-case hex, read by themselves or taken on a thread from the reads of another walk over
// the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/error.hpp"

// Returns the MD5 of the file at path as 32 lower-case hex digits, or the system's error of the
// open or a read ("md5 <path>: digest failed" when the library refuses).
[[nodiscard]] Result<std::string> md5OfFile(const std::string& path);

// Returns the SHA-256 of the file at path as 64 lower-case hex digits, with errors as md5OfFile.
[[nodiscard]] Result<std::string> sha256OfFile(const std::string& path);

// Which whole-file digests a FileDigestTap takes.
struct FileDigestKinds {
    bool md5 = false;
    bool sha256 = false;
    bool any() const { return md5 || sha256; }
};

// The digests a FileDigestTap took as lower-case hex; empty for a kind it did not take.
struct FileDigests {
    std::string md5;
    std::string sha256;
};

// Takes whole-file digests from the reads that others make of an open file, on a thread of its
// own, so that the reads go on while the bytes are digested: every byte is digested once and in
// file order, however the reads overlap. A read is copied to the thread while one of its chunks
// is free; the bytes it cannot take that way (and a gap before a read) the thread reads from the
// file itself, never past what the reads have reached until finish. Holds at most 16 chunks of
// 64 KiB.
class FileDigestTap {
  public:
    FileDigestTap(int fd, FileDigestKinds kinds);
    // Stops the thread without waiting for the bytes it has not digested.
    ~FileDigestTap();
    FileDigestTap(const FileDigestTap&) = delete;
    FileDigestTap& operator=(const FileDigestTap&) = delete;

    // Takes the bytes [data, data + size) read from the file at offset; returns without waiting
    // for the thread.
    void observe(std::int64_t offset, const void* data, std::size_t size);

    // Waits until the file is digested from its start to size (reading what no read reached) and
    // returns the digests; an error when a read of the file failed, the file holds more than
    // size bytes, or the library refused the digest.
    [[nodiscard]] Result<FileDigests> finish(std::int64_t size);

  private:
    struct State;
    void run();
    [[nodiscard]] bool update(const void* data, std::size_t size);

    int fd_;
    std::unique_ptr<State> state_;
};
