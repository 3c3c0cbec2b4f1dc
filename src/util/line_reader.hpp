// Line-by-line reading of the repository's text files (the package index and the checksum
// list) through one fixed buffer, under the line-length limit those files are read with.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

// The longest line accepted, its terminator ("\n" or "\r\n") included.
inline constexpr std::size_t kMaxLineBytes = 65536;

// Reads lines from an open file descriptor that it does not own. A line ends at "\n"; a "\r"
// just before the "\n" (or before the end of the file) is dropped; the last line needs no
// terminator. Reading stops for good at the end of the file, at a read error, or at a line
// that with its terminator is longer than kMaxLineBytes; only a read error is told (error()).
class LineReader {
  public:
    explicit LineReader(int fd);

    // Returns the next line without its terminator, valid until the next call; nullopt once
    // reading has stopped.
    std::optional<std::string_view> next();

    // Returns the errno of the read that stopped the reading; 0 while reading goes on and when
    // the end of the file or a long line stopped it.
    int error() const { return error_; }

  private:
    // Moves the unread bytes to the front and reads more after them; false when nothing
    // more can be read.
    bool fill();

    int fd_;
    std::vector<char> buf_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool atEof_ = false;
    bool stopped_ = false;
    int error_ = 0;
};
