// Gzip over a byte range of an open file: a reader that decompresses one member after another
// (each with its CRC-32 and length checked) as one continuous stream, and a walk that only
// learns where the members that lie back to back end. Both work in constant memory.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/byte_source.hpp"

// The check of each member's data taken beside zlib, which is told not to take it: the CRC-32
// of the decompressed bytes (with a faster CRC than zlib's) and the length, compared with the
// member's trailer once zlib reports its end. Every member's header (and its own CRC, when it
// has one) is still read and checked by zlib. One per gzip stream of a reader; make a new one
// for a new stream.
class MemberCheck {
  public:
    // Has zlib read the header of the member that zs starts next, with its own checks; the
    // member's data is checked here from inflateStep's end of the header on.
    [[nodiscard]] int expectHeader(z_stream& zs);
    // Takes over the check of the data of the member whose header zlib has just read.
    [[nodiscard]] int startData(z_stream& zs);
    // Runs inflate once (stopping behind a header that expectHeader asked for) and takes the
    // bytes it wrote; returns inflate's code, or zlib's refusal to leave its check.
    [[nodiscard]] int inflateStep(z_stream& zs);
    // Keeps the last bytes of the input buffer that zlib has used up, before the buffer is read
    // into again: a trailer can begin there.
    void keepTail(const unsigned char* data, std::size_t size);
    // Whether the member that zlib just reported at its end has the trailer its bytes call for;
    // input is the buffer zlib reads from (next_in lies within it).
    bool trailerMatches(const z_stream& zs, const unsigned char* input) const;

  private:
    gz_header head_{};  // a later member's header, read only to know where it ends
    bool inHeader_ = false;
    std::uint32_t crc_ = 0;
    unsigned char tail_[8] = {};
    std::size_t tailSize_ = 0;
};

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
    // checksum mismatch are errors; the bytes decompressed before an error are delivered
    // first, and the error answers the next read and every one after it.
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
    std::optional<Error> error_;  // the error that ended the reading, returned by every read
    std::vector<unsigned char> in_;
    std::size_t inSize_ = 0;  // the bytes of in_ the last fill read
    gz_header head_{};
    std::vector<unsigned char> nameBuf_;
    std::string name_;
    MemberCheck check_;
};

// Follows the gzip members that lie back to back from an offset, decompressing and checking
// each one without keeping its output. A range [offset, e) reads without error through
// GzipRangeReader exactly when e is one of the member ends this walk reports before its error.
class GzipMemberWalk {
  public:
    // path only names the file in error texts.
    explicit GzipMemberWalk(std::string path);
    ~GzipMemberWalk();
    GzipMemberWalk(const GzipMemberWalk&) = delete;
    GzipMemberWalk& operator=(const GzipMemberWalk&) = delete;

    // Starts the walk at offset of fd; the members may reach up to end.
    void start(int fd, std::int64_t offset, std::int64_t end);

    // Returns the offset just behind the next member (its trailer checked), or the error that
    // stops the walk: a damaged or cut member, bytes that do not start a member, a read error,
    // or "EOF" once the last member ended at the end. Every call after an error returns it
    // again.
    [[nodiscard]] Result<std::int64_t> next();

    // The input offset at which the walk met its error; the end offset before that.
    std::int64_t errorOffset() const { return errorAt_; }

  private:
    std::string path_;
    z_stream zs_{};
    bool initialised_ = false;
    int fd_ = -1;
    std::int64_t pos_ = 0;  // the file offset of the next byte to read
    std::int64_t end_ = 0;
    std::optional<Error> error_;
    std::int64_t errorAt_ = 0;
    std::vector<unsigned char> in_;
    std::size_t inSize_ = 0;
    std::vector<unsigned char> out_;
    MemberCheck check_;
};
