// A gzip reader over a byte range of an open file: it decompresses one member after another
// (each with its CRC-32 and length checked) as one continuous stream, in constant memory.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/byte_source.hpp"

class GzipRangeReader : public ByteSource {
  public:
    // path only names the file in error texts.
    explicit GzipRangeReader(std::string path);
    ~GzipRangeReader() override;
    GzipRangeReader(const GzipRangeReader&) = delete;
    GzipRangeReader& operator=(const GzipRangeReader&) = delete;

    // Starts (or restarts) decompressing bytes [offset, offset + size) of fd and checks the
    // first member's header at once; returns the header's or the read's error.
    [[nodiscard]] Status open(int fd, std::int64_t offset, std::int64_t size);

    // Returns the file name stored in the first member's header (converted from ISO 8859-1 to
    // UTF-8), empty when it stores none.
    const std::string& storedName() const { return name_; }

    // Reads decompressed bytes; 0 once the range ends exactly at the end of a member. Bytes
    // after a member that do not form a gzip member, a range that ends inside a member and a
    // checksum mismatch are errors.
    [[nodiscard]] Result<std::size_t> read(char* buf, std::size_t size) override;

  private:
    [[nodiscard]] Status fill();
    [[nodiscard]] Error zlibError(int ret) const;
    bool inputLeft() const { return zs_.avail_in > 0 || pos_ < end_; }

    std::string path_;
    z_stream zs_{};
    bool initialised_ = false;
    int fd_ = -1;
    std::int64_t pos_ = 0;
    std::int64_t end_ = 0;
    bool done_ = false;
    std::vector<unsigned char> in_;
    gz_header head_{};
    std::vector<unsigned char> nameBuf_;
    std::string name_;
};
