// Digests of whole files (MD5, SHA-256), streamed through OpenSSL's digest interface, as
// lower-case hex, read by themselves or taken on threads of their own from the reads of another
// walk over the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/digest_pipe.hpp"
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

// Takes whole-file digests from the reads that others make of an open file, so that the file is
// read once: every byte is digested once and in file order, however the reads overlap. A gap
// before a read is read from the file at once; finish reads what no read reached. The bytes are
// digested on a thread for each kind (see DigestPipe), so that a read waits only while the
// threads are more than 1 MiB behind.
class FileDigestTap {
  public:
    FileDigestTap(int fd, FileDigestKinds kinds);
    ~FileDigestTap();
    FileDigestTap(const FileDigestTap&) = delete;
    FileDigestTap& operator=(const FileDigestTap&) = delete;

    // Takes the bytes [data, data + size) read from the file at offset.
    void observe(std::int64_t offset, const void* data, std::size_t size);

    // Reads the file from the last byte taken to size and returns the digests; an error when a
    // read of the file failed or the library refused the digest.
    [[nodiscard]] Result<FileDigests> finish(std::int64_t size);

  private:
    void update(const void* data, std::size_t size);
    bool readUpTo(std::int64_t offset);

    int fd_;
    FileDigestKinds kinds_;
    DigestPipe md5_;
    DigestPipe sha256_;
    std::int64_t taken_ = 0;  // the bytes [0, taken_) are handed to the pipes
    bool failed_ = false;
};
