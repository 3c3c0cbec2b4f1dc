// A streaming tar reader for the v7, ustar, pax and GNU formats: pax extended headers and GNU
// long-name and long-link records are merged into the entry they describe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/byte_source.hpp"
#include "util/error.hpp"

struct TarEntry {
    std::string name;
    std::string linkName;
    char type = '0';  // an old-style type byte 0 is already turned into '0' or '5'
    std::int64_t mode = 0;
    std::int64_t size = 0;   // content bytes that follow; 0 for links, directories and devices
    std::int64_t mtime = 0;  // the header's modification time in seconds, 0 when unreadable
};

class TarReader : public ByteSource {
  public:
    explicit TarReader(ByteSource& source) : source_(source) {}

    // Returns the next entry, std::nullopt at the end of the archive (an empty stream or
    // zero blocks), or the error that stops the reading: a damaged or cut header, or an
    // entry this reader cannot represent. A pax global header comes back as an entry of type
    // 'g' so that the caller decides about it.
    [[nodiscard]] Result<std::optional<TarEntry>> next();

    // Reads the current entry's content; returns 0 at its end and "unexpected EOF" when the
    // stream ends before it.
    [[nodiscard]] Result<std::size_t> read(char* buf, std::size_t size) override;

  private:
    // Reads exactly size bytes; got tells how many arrived when the stream ended early.
    [[nodiscard]] Status readFull(char* buf, std::size_t size, std::size_t& got);
    [[nodiscard]] Status skip(std::int64_t count);
    [[nodiscard]] Result<std::string> readSpecial(std::int64_t size);

    ByteSource& source_;
    std::int64_t remaining_ = 0;  // content bytes of the current entry not yet read
    std::int64_t padding_ = 0;    // bytes up to the next block boundary
};
