// Gzip writer: one RFC 1952 member (file-name flag, Unix, no extra flags) whose deflate data
// is made on every core. Blocks of the input are compressed in parallel and joined in order
// into one stream: within a block, stretches that deflate would not shrink go out as stored
// blocks without the match search, the rest is deflated primed with the 32 KiB before it and
// ended with a sync flush. The output depends only on the input and the options, not on the
// number of threads; memory stays bounded: a fixed number of blocks is in flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/byte_sink.hpp"
#include "util/error.hpp"

struct GzipOptions {
    std::string name = "package.tar";  // the header's file name (FNAME)
    std::uint32_t mtime = 0;           // the header's modification time, seconds since 1970
    int level = 6;
    unsigned threads = 0;                 // 0: one per core; 1: all in the writing thread
    std::size_t blockSize = 1024 * 1024;  // input per parallel block; at least 32 KiB
};

// The most bytes one stored deflate block holds.
inline constexpr std::size_t kMaxStoredBlock = 65535;

class GzipWriter : public ByteSink {
  public:
    GzipWriter(ByteSink& out, GzipOptions options);
    // Stops and joins the compressing threads; writes nothing more when close() was not called.
    ~GzipWriter() override;
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    // Compresses bytes; returns the first error of the output (or of deflate), and keeps
    // returning it once one occurred.
    [[nodiscard]] Status write(std::string_view bytes) override;
    // Writes all remaining deflate data and the CRC-32 and length trailer, and stops the
    // threads; returns the first error, or an error when called twice.
    [[nodiscard]] Status close();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Returns the current time as a gzip header time (seconds since 1970, 32 bits).
std::uint32_t gzipTimeNow();
