// Gzip writer: one RFC 1952 member (file-name flag, Unix, no extra flags) whose deflate data
// is compressed on every core. Blocks of the input are deflated in parallel, each primed with
// the 32 KiB before it and ended with a sync flush, and joined in order into one stream;
// memory stays bounded: a fixed number of blocks is in flight.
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
    unsigned threads = 0;                // 0: one per core; 1: a plain single stream
    std::size_t blockSize = 256 * 1024;  // input per parallel block; at least 32 KiB
};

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
