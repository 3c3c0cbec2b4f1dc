// GNU-format tar writer: builds member headers from plain values (or a file's status) and
// streams members, padding and the end-of-archive marker onto a byte sink.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/byte_sink.hpp"
#include "util/error.hpp"

inline constexpr std::size_t kTarBlockSize = 512;
using TarBlock = std::array<char, kTarBlockSize>;

// The values of one regular-file member's header.
struct TarHeader {
    std::string name;
    std::int64_t mode = 0640;
    std::int64_t uid = 0;
    std::int64_t gid = 0;
    std::string uname;
    std::string gname;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::int64_t atime = 0;
    std::int64_t ctime = 0;
};

// Returns the header values of a regular file from its status: ids, sizes and the three
// times in whole seconds, owner and group names from the user and group databases (empty
// when a lookup fails), mode 0640 whatever the file's permissions.
TarHeader tarHeaderFromStat(const struct stat& st, std::string name);

// Sets every time of h to `time` and the owner and group to 0 without names: the values a
// reproducible archive gives each member, whoever built it whenever.
void applySourceDate(TarHeader& h, std::int64_t time);

// Returns the 512-byte GNU header block for h: the name cut to its first 100 bytes, numbers
// in zero-padded octal, or in GNU base-256 when too large (or negative) for their field; an
// error when a number does not fit even that way.
[[nodiscard]] Result<TarBlock> buildGnuHeader(const TarHeader& h, char typeflag = '0');

// Streams members onto a sink. A name longer than 100 bytes gets a "././@LongLink" member
// before its header. The writer checks that each member gets exactly its declared size.
class TarWriter {
  public:
    explicit TarWriter(ByteSink& sink) : sink_(sink) {}

    // Writes the header(s) of the next member; an error when the previous one is unfinished.
    [[nodiscard]] Status writeHeader(const TarHeader& h);
    // Writes member content; an error when it would exceed the declared size.
    [[nodiscard]] Status writeData(std::string_view bytes);
    // Pads the member to the block boundary; an error when content is still missing.
    [[nodiscard]] Status finishMember();
    // Writes the end-of-archive marker (two zero blocks).
    [[nodiscard]] Status close();

  private:
    [[nodiscard]] Status writeBlock(const TarBlock& block);

    ByteSink& sink_;
    std::int64_t remaining_ = 0;  // content bytes the current member still expects
    std::int64_t written_ = 0;    // content bytes of the current member so far
    bool inMember_ = false;
};
